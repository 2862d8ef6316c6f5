// Boxes corrected by hand in the review view:
//   POST /detections/{id}/bbox   a box redrawn: stored inside the picture,
//                                scored again, and named again while it
//                                still waits for review
//   POST /detections/manual      a box the detector missed, drawn by the
//                                user: stored undecided, scored and named
// Both answer once the model work is done; neither waits for it to succeed.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <string>

#include <nlohmann/json.hpp>

#include "app/classify/classify_context.h"
#include "app/http/http.h"
#include "app/http/router.h"
#include "core/review/box_geometry.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

struct BboxUpdateBody {
    quillo_core::review::BoxGeometry box;
};
quillo_core::Result<BboxUpdateBody> decode_bbox_update_body(const nlohmann::json& body);

struct ManualDetectionBody {
    std::string lr_id;
    quillo_core::review::BoxGeometry box;
};
quillo_core::Result<ManualDetectionBody> decode_manual_detection_body(const nlohmann::json& body);

// Blocking.
Response handle_update_bbox(const ClassifyContext& state, std::int64_t detection_id, const BboxUpdateBody& body);
Response handle_manual_detection(const ClassifyContext& state, const ManualDetectionBody& body);

void register_box_edit_routes(Router& router, const ClassifyContext& state);

namespace detail {
// Test seam: called at the named steps of a redraw's and a hand-drawn box's
// write ("redraw_before_commit" / "manual_before_commit", inside the
// transaction once every row is written; "redraw_committed" /
// "manual_committed", right after the commit); unset, nothing happens.
void set_box_edit_probe(std::function<void(std::string_view step)> probe);
void box_edit_step(std::string_view step);
}  // namespace detail

}  // namespace quillo_tauri::server
