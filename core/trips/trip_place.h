// Turns the place a user typed for a trip (a city, a country, a place with
// its country, or coordinates with an optional radius) into a point with an
// uncertainty radius, its country and how it was found.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "core/places/city_index.h"
#include "core/places/country_index.h"
#include "core/trips/trips.h"

namespace quillo_core::trips {

// The place, or missing_place, bad_coordinates, bad_radius or
// unknown_place. A radius (km) replaces the default accuracy: 25 km for a
// point or a city, 500 km for a country.
std::expected<ResolvedPlace, TripError> resolve_place(std::string_view text, std::optional<double> lat,
                                                      std::optional<double> lon, std::optional<double> radius_km,
                                                      const geo::GeoIndex& countries, const geo::CityIndex& cities);

// The country a text names: a name or alias in any language, else an
// ISO-2 code written in capitals.
std::optional<geo::CountryPoint> country_by_text(std::string_view text, const geo::GeoIndex& countries);

}  // namespace quillo_core::trips
