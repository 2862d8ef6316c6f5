// The writes of a box edited by hand in the review view: a redrawn box, a
// box the detector missed drawn by the user, and the box's new candidates.
// Every function runs on the connection the caller holds (the writer);
// failures are returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The box about to be deleted: its photo, zone and whether it was drawn by
// hand; none for an unknown box.
struct BoxToDelete {
    std::string lr_id;
    BoxGeometry zone;
    bool manual = false;
};
Result<std::optional<BoxToDelete>> box_to_delete(db::Connection& conn, std::int64_t detection_id);

// Deletes the box; the rows deleted.
Result<std::int64_t> delete_box(db::Connection& conn, std::int64_t detection_id);

// Remembers a zone of the photo the user said holds no animal, so a later
// analysis of the photo does not propose it again.
Result<> insert_refusal(db::Connection& conn, std::string_view lr_id, const BoxGeometry& zone);
// The photo's refused zones.
Result<std::vector<BoxGeometry>> refusals_of(db::Connection& conn, std::string_view lr_id);
// Removes every refused zone of the photo equal to `zone`.
Result<> delete_refusal(db::Connection& conn, std::string_view lr_id, const BoxGeometry& zone);

// A deleted box put back as the review view kept it; its new id.
struct RestoredBox {
    std::int64_t image_id = 0;
    std::optional<std::int64_t> session_id;
    BoxGeometry box;
    std::string animal_class;
    std::string state;
    std::optional<std::string> validated_species;
    std::string candidates;
    bool manual = false;
    bool keywords_written = false;
    std::optional<float> rtdetr_confidence;
};
Result<std::int64_t> insert_restored_box(db::Connection& conn, const RestoredBox& b);

}  // namespace quillo_core::store
