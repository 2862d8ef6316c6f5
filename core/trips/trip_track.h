// The map of one trip: the points it went through (the photos with a
// position of their own, else those the trip placed, else the places of
// the trip and its stages), grouped into stops in time order.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/browse/photo_facts.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "core/trips/trips.h"

namespace quillo_core::geo {
class GeoIndex;
}

namespace quillo_core::trips {

// A photo (its lr_id), or "trip" / "stage:<n>" for a place of the trip.
struct TrackPoint {
    std::string id;
    std::string time;  // the capture time as the database writes it, or "<date> 12:00:00"
    std::optional<std::string> country_code;
    double lat = 0;
    double lon = 0;
    bool operator==(const TrackPoint&) const = default;
};

// True for "trip" and "stage:…" points.
bool is_place_point(std::string_view id);

struct Stop {
    std::string first_time;
    std::string last_time;
    std::string first_point;
    std::vector<std::string> points;
    std::optional<std::string> country_code;
    double lat = 0;  // the mean of its points
    double lon = 0;
    std::size_t count = 0;
    bool flight = false;  // begins more than 600 km from the stop before
};

struct Track {
    std::vector<Stop> stops;
    std::vector<std::string> countries;  // distinct, in stop order
    double km = 0;
};

// Points that stay within 20 km of their stop's mean join it.
inline constexpr double kStopRadiusKm = 20.0;
inline constexpr double kFlightKm = 600.0;

// The points of `trip` (see the header comment); `catalog` restricts the
// photos to one source; `geo` gives each photo its country.
Result<std::vector<TrackPoint>> track_points(db::Connection& conn, const Trip& trip,
                                             const std::optional<std::string>& catalog, const geo::GeoIndex* geo);

// The points sorted by time then id, walked into stops.
Track build_track(std::vector<TrackPoint> points);

// The stop's most frequent place (smallest text on a tie) and its species,
// most photographed first.
struct StageFacts {
    std::optional<std::string> place;
    nlohmann::json species = nlohmann::json::array();
};
StageFacts stage_facts(const std::vector<std::string>& points,
                       const std::unordered_map<std::string, browse::PhotoFacts>& facts,
                       const collections::SectionMap& sections);

// One stop as the interface reads it.
nlohmann::json stop_json(const Stop& stop, const StageFacts& facts);

}  // namespace quillo_core::trips
