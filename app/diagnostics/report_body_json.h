// Reading the JSON body of a report into a ReportBugBody, strictly: wrong
// types and missing required keys are refused with the reason.
#pragma once

#include <nlohmann/json.hpp>

#include "core/diagnostics/report_body.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

// `title` is required, and so are each attachment's `name` and `data`; the
// other keys default when absent or null (an author's missing names read
// as empty). Keys not listed are ignored.
quillo_core::Result<quillo_core::diagnostics::ReportBugBody> report_bug_body_from_json(const nlohmann::json& j);

}  // namespace quillo_tauri::server
