// Where the user has photographed animals: one entry per country with its
// species and threatened species and a position on the map, the number of
// countries and of distinct places, and the place furthest from the
// country photographed most.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/places/country_index.h"
#include "core/support/error.h"

namespace quillo_core::share {

// The place label of the photo row `i`: its location text unless that is
// empty, a bare coordinate pair or a road without a name, else its city.
// NULL when neither.
std::string place_label_sql();

namespace travel {

// One group of boxes the query returns: the boxes of one country text and
// code that name their species alike (decided or not, validated text,
// candidates), with the highest rarity score among them.
struct Row {
    std::optional<std::string> country, country_code;
    std::string state;  // "validated" for a decided box, else empty
    std::optional<std::string> validated_species;
    std::string candidates;
    std::optional<float> rarity;
};

// The running aggregate of one country.
struct Agg {
    std::string name, country, code;
    // Photos with a valid position, each counted and summed once.
    std::int64_t located = 0;
    double lat_sum = 0, lon_sum = 0;
    std::int64_t photos = 0;
    std::set<std::string> species;
    std::unordered_map<std::string, float> rarity_by_name;
};

}  // namespace travel

struct TravelPlace {
    std::string name, country, cc;
    double lat = 0, lon = 0;
    std::int64_t species = 0, cr = 0, en = 0, vu = 0;
};

struct TravelStats {
    std::vector<TravelPlace> places;  // at most 20, ranked
    std::string furthest_place;
    std::int64_t furthest_km = 0;
    std::int64_t countries = 0;
    std::int64_t hotspots = 0;
};

inline constexpr std::size_t kTravelMaxPlaces = 20;

// Over the boxes at or above `floor` (or without a confidence), of one
// catalog when given. Nothing when no place has a species; an error when
// the query fails.
Result<std::optional<TravelStats>> travel_stats(db::Connection& conn, const geo::GeoIndex* geo,
                                                const std::optional<std::string>& catalog, float floor);

// {"name", "country", "cc", "lat", "lon", "species", "cr", "en", "vu"}; a
// coordinate that is not finite is null.
nlohmann::json travel_place_json(const TravelPlace& place);

// The reply body; with no statistics "furthest" is null and the rest empty.
nlohmann::json travel_json(const std::optional<TravelStats>& stats);

// Great-circle distance in kilometres between two points in degrees.
double great_circle_km(double lat1, double lon1, double lat2, double lon2);

}  // namespace quillo_core::share
