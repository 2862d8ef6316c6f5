// POST /detections/{id}/keywords {"keywords": [...], "species": text|null}:
// the user asks for one box's keyword lineage to be written now. The
// lineage is the one the program computes for the species (naming language,
// detail level, the user's thesaurus); the interface's list stands in only
// when none can be computed. Unlike automatic delivery, a write into the
// photo's own files happens even while automatic writing is off.
//
// Reply {"ok": true, "fileSync": {"status", "target"}}, by destination:
//   sidecar, image   "written"; "pending" (the file write failed and the
//                    catch-up will retry it, automatic writing on);
//                    "failed" (it failed, automatic writing off)
//   lightroom        "sent" while the plug-in serves the photo's catalog,
//                    else "pending" (the keywords wait in the backlog)
//   image            "consent": a JPEG or PSD the user has not allowed to
//                    be written
//   none             "none" (a Photos photo's keywords are queued for the
//                    library)
// or {"ok": true, "skipped": true} for an empty list, and 404 "detection
// not found" for a box without a photo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/http.h"
#include "app/http/router.h"
#include "app/keywords/keywords_context.h"
#include "core/support/error.h"

namespace quillo_tauri::server::keywords {

struct WriteKwBody {
    std::vector<std::string> keywords;
    std::optional<std::string> species;
};
quillo_core::Result<WriteKwBody> decode_write_kw_body(const nlohmann::json& body);

// Blocking: it writes the photo's files.
Response handle_detection_keywords(const KeywordsContext& ctx, std::int64_t detection_id, const WriteKwBody& body);

void register_detection_keywords_route(Router& router, const KeywordsContext& ctx);

}  // namespace quillo_tauri::server::keywords
