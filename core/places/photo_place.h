// Where a photo was taken, as the priors read it from `images`: the SQL
// condition that tells whether a photo has any place, the columns that hold
// it, and the place the priors use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "core/places/geo_prior.h"

namespace quillo_core::geo {
class GeoIndex;
class CityIndex;
}  // namespace quillo_core::geo

namespace quillo_core::photo_place {

// How a place was resolved: from coordinates, as the point of a city, or as
// the interior point of a country. Written as "point", "city", "country".
enum class Precision { point, city, country };
std::string_view precision_name(Precision p);

// A photo's own place as the priors use it, with how it was found.
struct PriorPlace : geo_prior::Place {
    Precision precision = Precision::point;
};

// The SQL condition, for a table alias including its dot ("i." or ""), that
// a photo has a place: both coordinates, or a non-blank country code, or a
// non-blank country.
std::string has_prior_place_sql(std::string_view alias);

// The six place columns in the order `PlaceFacts::from_row` reads them:
// lat, lon, location_accuracy_m, country_code, country, location.
std::string prior_place_columns(std::string_view alias);

// The place columns of one photo.
struct PlaceFacts {
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<std::int64_t> accuracy_m;
    std::optional<std::string> country_code;
    std::optional<std::string> country;
    std::optional<std::string> location;

    // Reads six consecutive columns from `first`; a column of the wrong type
    // makes the row unreadable.
    static Result<PlaceFacts> from_row(const db::Row& row, std::size_t first);
};

// The place the priors use: the photo's own valid coordinates with their
// accuracy (precision point); else the country its name designates (the
// code from the name wins over a stored code that disagrees) or, without a
// known name, its stored code, when the index knows it: the city its
// location text names in that country (25 km, precision city) or the
// country's interior point (500 km, precision country); else none.
std::optional<PriorPlace> prior_place(const PlaceFacts& facts, const geo::GeoIndex* countries,
                                      const geo::CityIndex& cities);

}  // namespace quillo_core::photo_place
