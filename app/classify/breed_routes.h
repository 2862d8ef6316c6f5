// A dog's breed over HTTP:
//   POST /detections/{id}/breed  {"breed": text|null}: the user's breed of
//                                one box, or (blank, absent) back to the
//                                classifier's best guess; the reply of
//                                apply_detection_breed
//   POST /models/breed/one       {"lrId": text}: names the photo's dogs that
//                                have no breed yet; {"ok", "named"}
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/classify/breeds.h"
#include "app/classify/classify_context.h"
#include "app/http/http.h"
#include "app/http/router.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

struct BreedBody {
    std::optional<std::string> breed;
};
quillo_core::Result<BreedBody> decode_breed_body(const nlohmann::json& body);

// The keyword and file write-back of one breed edit; a fresh set per edit,
// since its plan is carried to its delivery.
using BreedEditHooksFactory = std::function<BreedEditHooks()>;

// Blocking. A refusal answers its status with {"error": message}.
Response handle_detection_breed(const ClassifyContext& ctx, std::int64_t detection_id, const BreedBody& body,
                                const BreedEditHooks& hooks);

// Blocking: decodes the thumbnail and runs the breed classifier. Refusals:
// 400 "lr_id_missing" (no "lrId" text), 409 "bioclip_not_loaded", 409
// "breed_not_installed", 404 "no_thumbnail" (no photo or no stored path).
Response handle_breed_one(const ClassifyContext& ctx, const nlohmann::json& body);

void register_breed_routes(Router& router, const ClassifyContext& ctx, BreedEditHooksFactory hooks);

}  // namespace quillo_tauri::server
