// The `images` rows: creating a photo's row, and the writes of the analysis
// road that store what a frame says of the photo. Every function runs on
// the connection the caller holds (the writer), inside the caller's
// transaction when it opened one; none opens a transaction of its own. A
// failed statement is returned, and inside a transaction the caller must
// roll back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::database_migrations {

// The `images.id` of the photo `lr_id`, creating its row when missing with
// the given values (an empty catalog is stored as NULL). On a row that
// already exists, `thumbnail_path` is filled only where it is NULL and
// `lr_path` only where it is NULL or empty; nothing else changes. A failure
// to create the row is an error.
Result<std::int64_t> insert_image(db::Connection& conn, std::int64_t session_id, std::string_view lr_id,
                                  std::optional<float> lat, std::optional<float> lon, std::string_view catalog,
                                  std::optional<std::string_view> lr_path,
                                  std::optional<std::string_view> thumbnail_path);

}  // namespace quillo_core::database_migrations

namespace quillo_core::store {

// What the analysis road needs of a stored photo before storing a frame.
struct StoredImage {
    std::int64_t id = 0;
    bool on_trip = false;            // placed by a trip (`trip_id` set)
    bool location_manual = false;    // placed by hand
    bool thumbnail_missing = false;  // `thumbnail_path` is NULL
    bool path_missing = false;       // `lr_path` is NULL or empty
};

// The stored photo `lr_id`; none when it has no row.
Result<std::optional<StoredImage>> find_stored_image(db::Connection& conn, std::string_view lr_id);

// The id of the stored photo `lr_id` and whether it was placed by hand;
// none when it has no row.
struct ImagePlacement {
    std::int64_t id = 0;
    bool location_manual = false;
};
Result<std::optional<ImagePlacement>> find_image_placement(db::Connection& conn, std::string_view lr_id);

// The session the stored photo `lr_id` is filed under; none when the photo
// has no row (or no session).
Result<std::optional<std::int64_t>> image_session_id(db::Connection& conn, std::string_view lr_id);

// Undoes the trip placement of photo `id` (its pre-trip place comes back,
// the pre-trip columns are emptied) and stores the coordinates. The number
// of rows changed: 0 when the photo is on no trip.
Result<std::int64_t> release_trip_placement(db::Connection& conn, std::int64_t id, float lat, float lon);

// Stores the country name and code of photo `id`, unless it was placed by hand.
Result<> set_country_unless_manual(db::Connection& conn, std::int64_t id, const std::optional<std::string>& name,
                                   const std::optional<std::string>& code);
// Stores only the country name, or only the code, of photo `id`.
Result<> set_country_name(db::Connection& conn, std::int64_t id, std::string_view name);
Result<> set_country_code(db::Connection& conn, std::int64_t id, std::string_view code);

// Forgets the city of photo `id` unless its stored coordinates are within
// 0.00001 degree of (lat, lon).
Result<> clear_geo_city_if_moved(db::Connection& conn, std::int64_t id, float lat, float lon);

// Columns of a photo's row set from what a frame says; each is written only
// when present. The texts are stored as given (the gear already in its
// canonical form); `captured_at` is a text DuckDB casts to a TIMESTAMP.
struct ImageFacts {
    std::optional<float> lat{};
    std::optional<float> lon{};
    std::optional<std::int32_t> rating{};
    std::optional<std::string> color_label{};
    std::optional<bool> edited{};
    std::optional<std::string> captured_at{};
    std::optional<std::string> camera_make{};
    std::optional<std::string> camera_model{};
    std::optional<std::string> camera_serial{};
    std::optional<std::string> lens{};
    std::optional<std::string> iso{};
    std::optional<std::string> aperture{};
    std::optional<std::string> shutter_speed{};
    std::optional<double> focal_mm{};
    bool analyzed_now = false;  // stamps `analyzed_at` with the current time
    std::optional<std::string> thumbnail_path{};
    std::optional<std::string> lr_path{};
    std::optional<std::string> preview_digest{};

    // True when no column would be written.
    bool empty() const;
};

// Writes the present facts on photo `id` in one statement; nothing when
// `facts` is empty.
Result<> update_image_facts(db::Connection& conn, std::int64_t id, const ImageFacts& facts);

}  // namespace quillo_core::store
