// The planners that only take keywords off a photo: a detection is
// deleted, or several detections of one photo lose their decision at once
// (sent back to review, or the photo reset for a new analysis).
//
// Both plan from the state before the change: the caller plans, then
// deletes or updates the rows, then hands the action to delivery. Neither
// ever removes a name or a path another counted detection of the photo
// still carries; when the photo's other detections cannot be read, they
// return the error instead of an action.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/db/duckdb.h"
#include "core/keywords/kw_action.h"
#include "core/keywords/lineage.h"
#include "core/keywords/naming.h"
#include "core/support/error.h"

namespace quillo_core::keywords {

// The removals for deleting detection `detection_id`; none when its
// keywords were never written or nothing is left to remove.
Result<std::optional<KwAction>> plan_delete_detail(db::Connection& conn, std::int64_t detection_id, TaxonomyDb* db,
                                                   std::string_view spec, KeywordDetail detail);

// The removals for taking the decisions of `detection_ids` (all on one
// photo) back; the second member, the detections' new `keywords_written`,
// is always false.
Result<std::pair<std::optional<KwAction>, bool>> plan_revert_boxes(db::Connection& conn,
                                                                   std::span<const std::int64_t> detection_ids,
                                                                   TaxonomyDb* db, std::string_view spec,
                                                                   KeywordDetail detail);

}  // namespace quillo_core::keywords
