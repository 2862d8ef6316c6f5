// The writes of a box edited by hand in the review view: a redrawn box, a
// box the detector missed drawn by the user, and the box's new candidates.
// Every function runs on the connection the caller holds (the writer);
// failures are returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/review/box_geometry.h"
#include "core/support/error.h"

namespace quillo_core::store {

using review::BoxGeometry;

// The photo (images.id) a box belongs to and the box's review state; none
// for an unknown box.
struct BoxOwner {
    std::int64_t image_id = 0;
    std::string state;
};
Result<std::optional<BoxOwner>> box_owner(db::Connection& conn, std::int64_t detection_id);

Result<> set_box_geometry(db::Connection& conn, std::int64_t detection_id, const BoxGeometry& g);

// The photo's identifier and stored thumbnail path; none for an unknown photo.
struct PhotoThumb {
    std::string lr_id;
    std::optional<std::string> thumbnail_path;
};
Result<std::optional<PhotoThumb>> photo_thumb(db::Connection& conn, std::int64_t image_id);

// Forgets the box's aesthetics and focus scores, so the scorers that fill
// missing scores compute them again for its new crop.
Result<> reset_box_scores(db::Connection& conn, std::int64_t detection_id);

// New candidates for the box; its geographic verdict goes with the old ones.
Result<> set_box_candidates(db::Connection& conn, std::int64_t detection_id, std::string_view candidates);

// The embedding kept for the box's old crop.
Result<> drop_box_embedding(db::Connection& conn, std::int64_t detection_id);

// The session a box drawn on photo `image_id` belongs to: the photo's own,
// else that of another of its boxes; none when neither has one.
Result<std::optional<std::int64_t>> session_of_photo(db::Connection& conn, std::int64_t image_id);

// A box drawn by hand, undecided and unnamed, at full detector confidence;
// its new id.
Result<std::int64_t> insert_manual_box(db::Connection& conn, std::int64_t image_id,
                                       std::optional<std::int64_t> session_id, const BoxGeometry& g);

}  // namespace quillo_core::store
