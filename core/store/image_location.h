// The location columns of one photo as the user edits them: placed by hand,
// cleared, or put back as they were (undo). Every write queues the photo's
// place label again (geo_city NULL). Runs on the connection the caller holds
// (the writer); failures are returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// The photo's row id; none for an unknown photo.
Result<std::optional<std::int64_t>> image_id_by_lr_id(db::Connection& conn, std::string_view lr_id);

// Every location column, written back exactly (the point as stored, in
// single precision).
struct StoredLocation {
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<std::string> location;
    std::optional<std::string> country;
    std::optional<std::string> country_code;
    std::optional<std::int64_t> accuracy_m;
    bool manual = false;
    std::optional<std::int64_t> trip_id;
    std::optional<std::string> pre_trip_location;
    std::optional<std::string> pre_trip_country;
    std::optional<std::string> pre_trip_country_code;
    bool operator==(const StoredLocation&) const = default;
};
// The photo's location columns; the empty value for an unknown photo.
Result<StoredLocation> read_location(db::Connection& conn, std::int64_t image_id);
Result<> restore_location(db::Connection& conn, std::int64_t image_id, const StoredLocation& s);

// Removes the place. A photo a trip had placed stays "manual" (its empty
// place then counts as set by hand); one placed by hand does not.
Result<> clear_location(db::Connection& conn, std::int64_t image_id);

// A place set by hand: the trip and the place it replaced are forgotten.
Result<> place_by_hand(db::Connection& conn, std::int64_t image_id, float lat, float lon,
                       const std::optional<std::string>& label, const std::optional<std::string>& country,
                       const std::optional<std::string>& code, std::int64_t accuracy_m);

// Drops the geographic verdicts of the photo's boxes.
Result<> clear_geo_candidates(db::Connection& conn, std::string_view lr_id);

}  // namespace quillo_core::store
