// The place that best names a photo's point among the places around it, and
// the label and country deduced for a point.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "core/places/city.h"
#include "core/places/country_index.h"

namespace quillo_core::geo {

// The best place for a point among `candidates` (the places near it), or
// null. Outside the urban radius of every large place a small place within
// 3 km wins by proximity; otherwise places are weighed by distance and
// population: large places within 15 km, then any place within 15 km, then
// large places within 40 km.
const City* pick_place(std::span<const City> candidates, double lat, double lon);

// The place's name, followed by ", " and the trimmed country when that is
// not blank.
std::string place_label(const City& place, std::optional<std::string_view> country);

// (label, country, code) for a country lookup and an optional location text:
// the code unless empty or "XX", the country unless empty, and the label the
// trimmed location text when not empty, else the country.
std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>
label_and_country_for_point(const GeoResult& result, std::optional<std::string_view> location);

}  // namespace quillo_core::geo
