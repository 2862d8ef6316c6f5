// A populated place, as the place queries return it.
#pragma once

#include <cstdint>
#include <string>

namespace quillo_core::geo {

struct City {
    std::string name;
    std::string country_code;  // ISO 3166-1 alpha-2, empty when unknown
    double lat = 0;
    double lon = 0;
    std::uint32_t population = 0;
    bool section = false;  // a section of a populated place (feature code PPLX)
};

}  // namespace quillo_core::geo
