// Deleting a box that holds no animal, and putting it back (undo):
//   POST /detections/{id}/delete   the row goes, its zone is remembered so
//                                  a later analysis does not propose it
//                                  again, and the keywords it brought are
//                                  withdrawn unless another box needs them
//   POST /detections/restore       the box comes back as a new row, the
//                                  zones over it are lifted, and a decided
//                                  box gets its keywords back
// Keywords reach the photo's source only for what the database holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/http/http.h"
#include "app/http/router.h"
#include "app/review/decision_delivery.h"
#include "app/review/review_context.h"
#include "core/db/duckdb.h"
#include "core/keywords/kw_action.h"
#include "core/review/box_geometry.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

struct RestoreBody {
    std::string lr_id;
    quillo_core::review::BoxGeometry box;
    std::string animal_class = "manual";
    std::string state = "to_review";
    std::optional<std::string> validated_species;
    std::string candidates = "[]";
    bool manual = false;
    std::optional<float> rtdetr_confidence;
};
quillo_core::Result<RestoreBody> decode_restore_body(const nlohmann::json& body);

// Removes every refused zone of the photo that covers `box`. A failed
// statement leaves zones in place; inside the caller's transaction it also
// aborts that transaction, whose commit then reports the failure.
void lift_detection_refusals(quillo_core::db::Connection& conn, std::string_view lr_id,
                             const quillo_core::review::BoxGeometry& box);

// Blocking.
Response handle_delete_detection(const ReviewContext& ctx, std::int64_t detection_id,
                                 const DecisionDelivery& deliver);
Response handle_restore_detection(const ReviewContext& ctx, const RestoreBody& body,
                                  const DecisionDelivery& deliver);

void register_box_removal_routes(Router& router, const ReviewContext& ctx, DecisionDelivery deliver);

namespace detail {
// Test seam: called at the named steps of a deletion's and a restore's
// write ("delete_before_commit" / "restore_before_commit", inside the
// transaction once every row is written; "delete_committed" /
// "restore_committed", right after the commit); unset, nothing happens.
void set_box_removal_probe(std::function<void(std::string_view step)> probe);
void box_removal_step(std::string_view step);
}  // namespace detail

}  // namespace quillo_tauri::server
