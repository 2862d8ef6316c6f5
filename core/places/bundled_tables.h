// The geography tables compiled into the program (UTF-8 text). A build made
// without the generated tables carries empty texts.
#pragma once

#include <string_view>

namespace quillo_core::geo {

// Natural Earth 1:10m admin-0 rings, simplified and delta-encoded.
std::string_view country_polygons_10m();
// GeoNames populated places of 15,000 inhabitants or more (CC BY 4.0).
std::string_view cities15000();
// Country code, canonical English name, alias (six languages).
std::string_view country_aliases_table();

}  // namespace quillo_core::geo
