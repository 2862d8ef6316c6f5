// Trips: calendar periods with an optional name and an optional place that
// photos without a position of their own take, and stages (trips attached
// under a top-level trip, within its dates). Their storage, the calendar
// date they are written in, the free-form dates users type, and the
// great-circle distance the detection of trips measures with.
#pragma once

#include <compare>
#include <expected>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/places/photo_place.h"
#include "core/support/error.h"

namespace quillo_core::trips {

using photo_place::Precision;

// A calendar date of the years 1900 to 2100.
struct Ymd {
    std::int32_t year = 1900;
    std::uint32_t month = 1;
    std::uint32_t day = 1;

    // The date when the year lies in 1900..2100 and the day exists in that
    // month (leap years counted); else none.
    static std::optional<Ymd> make(std::int32_t year, std::uint32_t month, std::uint32_t day);
    // "year-month-day" with blanks around it; 2025-1-5 is read, 2025-01-05T08:00 is not.
    static std::optional<Ymd> parse_iso(std::string_view text);
    // YYYY-MM-DD.
    std::string iso() const;

    auto operator<=>(const Ymd&) const = default;
};

// Why a trip body, a CSV line or a parent link is refused.
enum class TripError {
    too_few_columns,
    bad_start,
    bad_end,
    end_before_start,
    missing_place,
    bad_coordinates,
    bad_radius,
    unknown_place,
    unknown_trip,
    stage_outside_trip,
};
// The text the interface receives, such as "bad_start".
std::string_view code(TripError e);

// A place ready to be stored on a trip.
struct ResolvedPlace {
    std::string place;
    double lat = 0;
    double lon = 0;
    std::int64_t accuracy_m = 0;
    std::optional<std::string> country;
    std::optional<std::string> country_code;
    Precision precision = Precision::point;

    nlohmann::ordered_json to_json() const;
};

// One stored trip as the interface sees it.
struct Trip {
    std::int64_t id = 0;
    std::string start;  // ISO date
    std::string end;
    std::optional<std::string> name;
    std::optional<std::string> place;
    std::optional<double> lat;  // stored as 32-bit floats
    std::optional<double> lon;
    std::optional<std::int64_t> accuracy_m;
    std::optional<std::string> country;
    std::optional<std::string> country_code;
    std::int64_t placed = 0;              // photos placed by the trip or its stages
    std::vector<std::int64_t> overlaps;  // trips of other families sharing a day
    std::optional<std::int64_t> parent_id;

    nlohmann::ordered_json to_json() const;
};

// Every trip, by start date, end date and id, with its "placed" count and
// the trips of other families whose dates intersect it.
Result<std::vector<Trip>> list(db::Connection& conn);

// Inserts a trip (no id) or rewrites trip `id`; returns its id. Without a
// place the six place columns are cleared. Refuses, storing nothing, an end
// before the start (code "end_before_start"), a missing id ("trip not
// found", code "not_found") and dates that would leave a stage outside its
// trip, whether the stage or the trip moves (code "stage_outside_trip").
// The parent link is never changed here.
Result<std::int64_t> save(db::Connection& conn, std::optional<std::int64_t> id, Ymd start, Ymd end,
                          std::optional<std::string> name, const std::optional<ResolvedPlace>& place);

// Removes trip `id` and its stages together; false when no such trip existed.
Result<bool> delete_trip(db::Connection& conn, std::int64_t id);

// Makes trip `id` a stage of `parent`, or top-level without one. Refused
// with unknown_trip (no such parent, the parent is a stage or the trip
// itself, or any database failure) or stage_outside_trip; a refusal
// changes nothing.
std::expected<void, TripError> set_parent(db::Connection& conn, std::int64_t id, std::optional<std::int64_t> parent);

// Great-circle distance in kilometres on the sphere of mean Earth radius.
double haversine_km(double lat1, double lon1, double lat2, double lon2);

// A numeric date "a/b/c" (also with '.' or '-') whose first part is not
// four digits: the three numbers and the digit count of the third.
struct NumericParts {
    std::uint32_t a = 0, b = 0, c = 0;
    std::size_t c_digits = 0;
};
std::optional<NumericParts> numeric_parts(std::string_view text);

// A date typed by a person or read from a file: ISO (also with '/' or
// '.', a time after it ignored), numeric in the order given, or with a
// month name in English, French, German, Spanish or Italian.
std::optional<Ymd> parse_date(std::string_view text, bool month_first);

}  // namespace quillo_core::trips
