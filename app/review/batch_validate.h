// Validating, overriding or reopening many boxes in one request
// (POST /detections/batch-validate): the boxes of photos still awaiting
// review, those of one species card, a list of boxes, or the decisions
// already taken on photos (reopen). The decisions are stored in one
// transaction (box by box when it fails), the touched photos are journalled
// once each, and the keyword actions of the decisions the database holds are
// delivered on up to four threads. A dry run tells what would change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/review/decision_delivery.h"
#include "app/review/review_context.h"
#include "app/runtime/validate_progress.h"
#include "core/db/duckdb.h"
#include "core/stacks/stacks.h"
#include "core/store/batch_decisions.h"
#include "core/support/error.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server {

struct BatchValidateBody {
    std::vector<std::string> lr_ids;
    std::vector<std::int64_t> detection_ids;  // when not empty, the photos and every scope key are ignored
    std::string state = "validated";
    std::optional<std::string> species;
    std::optional<std::string> scope_species;
    std::optional<std::string> scope_breed;
    std::map<std::string, float, std::less<>> min_conf_by_photo;
    bool top_candidate = false;
    bool all_boxes = false;
    bool expand_stacks = true;
    bool reopen = false;
    bool scope_invert = false;
    bool dry_run = false;
    // Filled by the stack expansion, never read from JSON.
    std::map<std::string, quillo_core::stacks::StackFollow, std::less<>> follow;
};
quillo_core::Result<BatchValidateBody> decode_batch_validate_body(const nlohmann::json& body);

// The minimum detector confidence of a photo's boxes: the photo's own value
// less 0.0001, within 0..1, when it has a finite one; else `fallback`.
float photo_min_confidence(const BatchValidateBody& body, std::string_view lr_id, float fallback);

// What a batch validation reaches beyond the review area.
struct BatchValidateServices {
    // Keyword delivery on the batch workers, the held count, the file
    // write-back state and the conservation scores.
    DecisionDelivery deliver;
    // The record GET /validate-progress reports; batch delivery raises it too.
    std::shared_ptr<quillo_core::Guarded<ValidateProgress>> progress;
    // The statements that store decisions: many boxes at once, and one box
    // (the fallback). Tests replace them to make some fail.
    std::function<quillo_core::Result<std::int64_t>(quillo_core::db::Connection&,
                                                    const quillo_core::store::BoxDecision&,
                                                    std::span<const std::int64_t>)>
        decide_boxes = quillo_core::store::decide_boxes;
    std::function<quillo_core::Result<std::int64_t>(quillo_core::db::Connection&, std::int64_t,
                                                    const quillo_core::store::BoxDecision&)>
        decide_box = quillo_core::store::store_box_decision;
    // Widens the photos to the other frames of their burst stacks, in place,
    // and marks each frame it added; unset, nothing is widened. Set by the
    // composition root (the stacks area reaches review, not the reverse).
    std::function<std::map<std::string, quillo_core::stacks::StackFollow, std::less<>>(std::vector<std::string>&)>
        expand_stacks;
};

// The run: the reply object without "stackExpanded". `now` is the Unix
// second the request was accepted.
nlohmann::json batch_validate_blocking(const ReviewContext& ctx, const BatchValidateServices& services,
                                       BatchValidateBody body, std::uint64_t now);
// The empty reply when nothing is selected, else the run, whose failure
// answers {"ok": false, "error": "batch validation failed: ..."}. Blocking:
// callers run it on the blocking pool.
nlohmann::json batch_validate_core(const ReviewContext& ctx, const BatchValidateServices& services,
                                   BatchValidateBody body);

// Expands the photos to their burst stacks when asked, runs the core and
// adds "stackExpanded". Blocking.
Response handle_batch_validate(const ReviewContext& ctx, const BatchValidateServices& services,
                               BatchValidateBody body);

void register_batch_validate_routes(Router& router, const ReviewContext& ctx, BatchValidateServices services);

}  // namespace quillo_tauri::server
