// Storing one analysed photo: its `images` row with the photo facts and its
// fresh detector boxes, without losing any box the user decided on (the
// replaceable ones are `store::kReplaceableBox`); and moving the user's boxes
// when the photo's frame changes. The rows are written through core/store.
//
// Everything runs on the writer connection the caller holds, inside the
// caller's transaction. A failed statement aborts a DuckDB transaction, so
// any failure here is returned and the caller must roll back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/analysis/ingest_types.h"
#include "core/quality/aesthetics.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "core/inference/detector.h"
#include "core/sources/vantor_link.h"
#include "core/store/detections.h"
#include "core/store/images.h"
#include "core/sync/signal.h"

namespace quillo_tauri::server {

// The quality scores of a photo's boxes, by position.
using BoxScoreList = std::vector<std::optional<quillo_core::aesthetics::AestheticsScore>>;

// Stores the photo `lr_id` and its boxes (with their quality scores, matched
// by position). Coordinates and country are applied only when present, so a
// frame that arrives without them keeps the place the photo already has; a
// photo placed by hand keeps its place whatever arrives. The analysis is
// journaled, raising `journal_writes`.
quillo_core::Result<> persist_identify_txn_scored(
    quillo_core::db::Connection& conn, quillo_core::sync::Signal& journal_writes, std::int64_t session_id,
    std::string_view catalog, std::string_view lr_id,
    std::optional<float> lat, std::optional<float> lon, std::optional<std::string> country,
    std::optional<std::string> country_code, std::optional<std::int32_t> rating,
    std::optional<std::string> color_label, std::optional<bool> edited, std::optional<std::string> lr_path,
    std::optional<std::string> captured_at, const Gear& gear,
    const std::vector<quillo_core::inference::Detection>& boxes, std::optional<std::string> thumbnail_path,
    const BoxScoreList& scores);

// A photo analysed for the first time: everything the road learnt of it.
struct NewPhoto {
    std::int64_t session_id = 0;
    std::string_view catalog{};
    std::string_view lr_id{};
    std::optional<float> lat{};
    std::optional<float> lon{};
    std::optional<std::string> country{};
    std::optional<std::string> country_code{};
    std::optional<std::int32_t> rating{};
    std::optional<std::string> color_label{};
    std::optional<std::string> lr_path{};
    std::optional<std::string> captured_at{};
    Gear gear{};
    std::optional<std::string> thumbnail_path{};
    quillo_core::store::FileFacts file{};
    // The row's first revision, and the frame facts it is created with.
    std::int64_t rev = 1;
    const quillo_core::store::FrameFacts* frame = nullptr;
    // What a photo the Lightroom Classic plug-in sent also stores: its
    // edited flag, preview digest and place text, the country code that
    // stands where the country gives none, and its frame and signatures.
    std::optional<bool> edited{};
    std::optional<std::string> preview_digest{};
    std::optional<std::string> location{};
    std::optional<std::string> country_code_if_missing{};
    const quillo_core::store::PluginSend* plugin = nullptr;
};

// The ids a new photo was stored under: its row, and each box by position
// (none for a box not stored), given only when its boxes came named.
struct StoredNewPhoto {
    std::int64_t id = 0;
    std::vector<std::optional<std::int64_t>> box_ids;
};

// Stores a photo the caller found without a row in this transaction, as
// `persist_identify_txn_scored` followed by the coordinates and file facts
// would, but with its row written by one statement: its boxes (less those
// over a refused zone) appended, and the analysis journaled at revision 1.
// With `namings` (one per box, by position), each box is inserted with what
// species identification made of it, and a box without one is not stored.
quillo_core::Result<StoredNewPhoto> persist_new_photo(
    quillo_core::db::Connection& conn, quillo_core::sync::Signal& journal_writes, const NewPhoto& photo,
    const std::vector<quillo_core::inference::Detection>& boxes, const BoxScoreList& scores,
    std::span<const std::optional<quillo_core::store::BoxNaming>> namings = {});

// One photo of `persist_new_photos`.
struct NewPhotoWrite {
    const NewPhoto* photo = nullptr;
    const std::vector<quillo_core::inference::Detection>* boxes = nullptr;
    const BoxScoreList* scores = nullptr;
    std::span<const std::optional<quillo_core::store::BoxNaming>> namings{};
};
// Several new photos, each stored as `persist_new_photo` stores it (the
// same rows), with one statement per table for all of them. Their ids come
// back in their order. Any failure aborts the transaction: the caller
// writes the photos again one by one.
quillo_core::Result<std::vector<StoredNewPhoto>> persist_new_photos(quillo_core::db::Connection& conn,
                                                                    quillo_core::sync::Signal& journal_writes,
                                                                    std::span<const NewPhotoWrite> photos);

// Refreshes a stored photo's row from the metadata that came with a frame
// that is not analysed again: each value given replaces its column, a value
// not given leaves it as it is. Coordinates and country are left alone for
// a photo placed by hand. Runs statement by statement outside any
// transaction, so one failed statement loses only its own columns; the
// first failure is returned after the others ran. A photo not stored is
// left alone.
quillo_core::Result<> refresh_image_metadata(
    quillo_core::db::Connection& conn, std::string_view lr_id, std::optional<float> lat, std::optional<float> lon,
    std::optional<std::string> country, std::optional<std::string> country_code, std::optional<std::int32_t> rating,
    std::optional<std::string> color_label, std::optional<bool> edited, std::optional<std::string> captured_at,
    const Gear& gear, std::optional<std::string> preview_digest);

// A photo placed by a trip gets its own coordinates back when a frame
// carries usable ones: the trip placement is undone (its pre-trip place
// restored), the coordinates stored and the geographic verdicts cleared.
// True when the photo was released.
quillo_core::Result<bool> release_trip_for_gps(quillo_core::db::Connection& conn, std::int64_t image_id,
                                               std::optional<float> lat, std::optional<float> lon);

// The boxes (in their order) that overlap no preserved box and no refused
// zone of the photo `image_id`. An unreadable obstacle list counts as none.
std::vector<std::reference_wrapper<const quillo_core::inference::Detection>> fresh_boxes_not_over_preserved(
    quillo_core::db::Connection& conn, std::int64_t image_id,
    const std::vector<quillo_core::inference::Detection>& boxes);
// The same for a photo without boxes yet: only the zones refused on `lr_id`.
std::vector<std::reference_wrapper<const quillo_core::inference::Detection>> fresh_boxes_not_over_refused(
    quillo_core::db::Connection& conn, std::string_view lr_id,
    const std::vector<quillo_core::inference::Detection>& boxes);

// Whether a fresh box (corners) overlaps an obstacle (corners) enough to be
// dropped: IoU > 0.5, or either one covered more than 90 % by the other.
bool overlaps_obstacle(float ax1, float ay1, float ax2, float ay2, float bx1, float by1, float bx2, float by2);

// Moves the decided and hand-drawn boxes of `lr_id` from the old frame to the
// new one, marking `out_of_frame` those less than a quarter visible, and
// journals the move (raising `journal_writes`); the number of boxes moved (0
// when the geometries are equal).
quillo_core::Result<std::int64_t> reproject_preserved_boxes(quillo_core::db::Connection& conn,
                                                            quillo_core::sync::Signal& journal_writes,
                                                            std::string_view lr_id,
                                                            const quillo_core::vantor_link::Geometry& old_geometry,
                                                            const quillo_core::vantor_link::Geometry& new_geometry);

}  // namespace quillo_tauri::server
