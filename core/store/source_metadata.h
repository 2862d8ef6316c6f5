// Many photos of one catalog brought in line, in a few statements, with the
// values a refresh computed from their source's facts (camera, lens,
// exposure, capture time, rating, colour label, position, place): the rows
// go through a temporary table filled by an appender, and the update joins
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// One photo's facts as they are to be stored: texts already in their stored
// form, an absent value leaving the column as it is (rating and label
// excepted, see `write_refreshed_photos`).
struct SourceFactsRow {
    std::string lr_id{};
    std::optional<std::string> camera_make{};
    std::optional<std::string> camera_model{};
    std::optional<std::string> lens{};
    std::optional<double> focal_mm{};
    std::optional<std::string> iso{};
    std::optional<std::string> aperture{};
    std::optional<std::string> shutter_speed{};
    std::optional<std::string> captured_at{};  // cast by the database; an uncastable text is no time
    // Both or neither, already checked to be a point on the globe.
    std::optional<float> lat{};
    std::optional<float> lon{};
    std::optional<std::string> camera_serial{};
    std::optional<std::int32_t> rating{};
    std::optional<std::string> color_label{};
};

struct SourceFactsOutcome {
    std::int64_t updated = 0;  // photos of the catalog whose row the facts reached
    std::int64_t moved = 0;    // photos whose point changed (their geographic verdicts cleared)
};

// What a refresh that computes each photo's new values itself reads of a
// photo of the catalog first: its stored position and the facts the
// position rules depend on.
struct StoredPlace {
    std::int64_t id = 0;
    std::string lr_id{};
    std::optional<float> lat{};
    std::optional<float> lon{};
    bool location_manual = false;
    bool on_trip = false;
    std::optional<std::string> country{};
    std::optional<std::string> country_code{};
    std::optional<std::string> pre_trip_location{};
    std::optional<std::string> pre_trip_country{};
    std::optional<std::string> pre_trip_country_code{};
};

// Every photo of `catalog` that has an lr_id, in one read.
Result<std::vector<StoredPlace>> read_catalog_places(db::Connection& conn, std::string_view catalog);

// The photos of `catalog` whose lr_id is among `lr_ids`.
Result<std::vector<StoredPlace>> read_places_by_lr_id(db::Connection& conn, std::string_view catalog,
                                                      const std::vector<std::string>& lr_ids);

// The photos of `catalog` among `ids` (distinct; photos since removed are
// missing).
Result<std::vector<StoredPlace>> read_stored_places(db::Connection& conn, std::string_view catalog,
                                                    const std::vector<std::int64_t>& ids);

// The photos of `catalog` with at least one box holding a geographic
// verdict.
Result<std::unordered_set<std::int64_t>> photos_with_geo_verdicts(db::Connection& conn, std::string_view catalog);

// One photo's values once refreshed: the source's facts (the facts stored
// only where the source has one; rating and label as
// `write_refreshed_photos` is told), and the position, country and code as
// they are to be stored.
struct RefreshedPhoto {
    std::int64_t id = 0;
    SourceFactsRow facts{};
    std::optional<float> lat{};
    std::optional<float> lon{};
    std::optional<std::string> country{};
    std::optional<std::string> country_code{};
    bool set_location = false;  // `location` replaces the stored place text
    std::optional<std::string> location{};
    bool leave_trip = false;    // the trip placement is undone (see trip_placement)
    bool clear_city = false;    // the city label is derived again
    bool clear_verdicts = false;  // the boxes' geographic verdicts go
};

// Writes `photos` by their id in one UPDATE (and one more for the boxes'
// verdicts when some go), through a temporary table filled by an appender.
// With `overwrite_labels` the photos' rating and label replace the stored
// ones (an absent one clears it); without, an absent one keeps the stored.
// Runs on the caller's connection and transaction; the first failing
// statement ends it with its error. The temporary table stays on the
// connection for the next call (each call empties it first): a caller
// writing many batches drops it with `drop_refresh_table` once done.
Result<> write_refreshed_photos(db::Connection& conn, std::span<const RefreshedPhoto> photos,
                                bool overwrite_labels = true);
// Drops the temporary table `write_refreshed_photos` leaves; an error is
// only logged (the table lives as long as the connection at most).
void drop_refresh_table(db::Connection& conn);

}  // namespace quillo_core::store
