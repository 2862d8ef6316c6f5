// The regional form of confirmed boxes over HTTP:
//   POST /detections/{id}/form   {"form": text|null}: sets or clears one
//                                box's form; {"ok", "fileSync"}
//   POST /detections/batch-form  {"detectionIds": [...], "form": text|null}:
//                                the same for each box in turn;
//                                {"ok", "done", "skipped"}
// A blank or absent form clears. The decisions are apply_detection_form's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/http.h"
#include "app/http/router.h"
#include "app/keywords/detection_form.h"
#include "app/keywords/keywords_context.h"
#include "core/support/error.h"

namespace quillo_tauri::server::keywords {

struct FormBody {
    std::optional<std::string> form;
};
quillo_core::Result<FormBody> decode_form_body(const nlohmann::json& body);

struct BatchFormBody {
    std::vector<std::int64_t> detection_ids;
    std::optional<std::string> form;
};
quillo_core::Result<BatchFormBody> decode_batch_form_body(const nlohmann::json& body);

// Blocking. A refusal answers its status with {"error": message}.
Response handle_detection_form(const KeywordsContext& ctx, std::int64_t detection_id, const FormBody& body,
                               const FormWriteBack& write_back);
// Blocking. Every id is applied on its own, in the order given; a refused
// id is counted in "skipped" and the next one goes on.
Response handle_batch_form(const KeywordsContext& ctx, const BatchFormBody& body, const FormWriteBack& write_back);

void register_form_routes(Router& router, const KeywordsContext& ctx, FormWriteBack write_back);

}  // namespace quillo_tauri::server::keywords
