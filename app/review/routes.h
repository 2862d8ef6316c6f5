// The review routes that read: GET /detections, GET /image-ids and
// POST /images/no-detections.
#pragma once

#include "app/http/router.h"
#include "app/review/review_context.h"

namespace quillo_tauri::server::detections {

void register_routes(Router& router, const ReviewContext& state);

}  // namespace quillo_tauri::server::detections
