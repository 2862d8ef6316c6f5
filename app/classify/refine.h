// Naming a photo's boxes again from its cached thumbnail:
//   POST /refine                  every box of the photo, whatever its state,
//                                 identified from scratch; answers how many
//   POST /detections/reclassify   the boxes still without names filled in,
//                                 down to a detector confidence the caller
//                                 chooses
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/classify/classify_context.h"
#include "app/http/http.h"
#include "app/http/router.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

struct RefineBody {
    std::string lr_id;
};
quillo_core::Result<RefineBody> decode_refine_body(const nlohmann::json& body);

struct ReclassifyBody {
    std::string lr_id;
    float min_conf = 0;
};
quillo_core::Result<ReclassifyBody> decode_reclassify_body(const nlohmann::json& body);

// How many candidates refine asks for per box.
inline constexpr std::size_t kRefineCandidates = 5;

// Blocking. The writes of one refine are one transaction: a failed
// statement leaves the photo as it was and answers 500.
Response handle_refine(const ClassifyContext& state, const RefineBody& body);
// Blocking. "ok" is true only when the classification ran.
Response handle_reclassify_detections(const ClassifyContext& state, const ReclassifyBody& body);

void register_refine_routes(Router& router, const ClassifyContext& state);

}  // namespace quillo_tauri::server
