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
// Natural Earth 1:110m admin-0 countries, a GeoJSON FeatureCollection with
// ADMIN, NAME, ISO_A2_EH and ISO_A2: the map's outlines, and the coarse
// index the one-time country repair compares stored countries with.
std::string_view ne_110m_admin_0_countries();
// Natural Earth 1:110m land outlines, a GeoJSON FeatureCollection without
// properties.
std::string_view land_outline_geojson();

}  // namespace quillo_core::geo
