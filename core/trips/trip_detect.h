// Trips the user has not entered yet, found in the dated photos that belong
// to no trip: the place where most days are spent is home, days far from it
// form runs, runs are cut where the user jumped far into another country,
// and the legs long and rich enough are suggested. Pure computation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/trips/trips.h"

namespace quillo_core::geo {
class GeoIndex;
}

namespace quillo_core::trip_detect {

using trips::Ymd;

struct DetectParams {
    double far_km = 100.0;           // a day strictly farther than this from home is far
    std::uint64_t max_gap_days = 3;  // days without positions that may separate two far days of a run
    double leg_km = 600.0;           // a jump farther than this into another country starts a leg
    std::uint64_t min_days = 2;
    std::uint64_t min_photos = 10;
    bool flights = false;  // single-day hops widen the dates of the leg they are attached to
};

// One dated photo; `derived` marks a position read from its country text.
struct Observation {
    std::optional<std::pair<double, double>> position;
    Ymd date;
    bool derived = false;
};

struct SuggestionStop {
    double lat = 0;
    double lon = 0;
    Ymd start;
    Ymd end;
    bool operator==(const SuggestionStop&) const = default;
};

struct Suggestion {
    std::vector<std::string> countries;  // ISO-2 codes, most days first
    std::vector<SuggestionStop> stops;   // empty when the leg stayed in one place
    std::uint64_t photos = 0;
    double lat = 0;
    double lon = 0;
    double radius_km = 10;
    std::uint64_t flight_days = 0;
    Ymd start;
    Ymd end;
};

// Days since 1970-01-01 (proleptic Gregorian; negative before), and back.
std::int64_t day_number(const Ymd& d);
Ymd from_day_number(std::int64_t n);

// Each coordinate sorted on its own, the element at n / 2. `points` is not empty.
std::pair<double, double> median(std::vector<std::pair<double, double>> points);

// The days a and b share over the days of a (at least 1), both inclusive.
double covered_share(const std::pair<Ymd, Ymd>& a, const std::pair<Ymd, Ymd>& b);

// The suggestions, in chronological order. `countries` names far days.
std::vector<Suggestion> detect(const std::vector<Observation>& observations, const DetectParams& params,
                               const geo::GeoIndex* countries);

// Drops the suggestions half covered by a known range, or half covering one.
std::vector<Suggestion> without_known(std::vector<Suggestion> suggestions,
                                      const std::vector<std::pair<Ymd, Ymd>>& known);

}  // namespace quillo_core::trip_detect
