/*
 * Parses the raw bytes of the run and sync calls into typed bodies. Both parsers let a blank body
 * through as defaults, then demand a single JSON object and leave through TRY at the first
 * refusal, so a caller gets a complete body or an error.
 */
#include "app/api/ingest/run_body.h"

#include "app/api/ingest/raw_json.h"

namespace quillo_tauri::server::v1_ingest {

using nlohmann::json;
using quillo_core::fail;
using quillo_core::Result;

namespace {

bool blank(std::string_view s) {
    // An empty view never enters the loop and counts as blank.
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
    return true;
}

}  // namespace

Result<OpenRunBody> parse_open_run_body(std::string_view raw) {
    OpenRunBody body;
    if (blank(raw)) return body;
    const json doc = TRY(parse_raw_json(raw));
    if (!doc.is_object()) return fail("invalid type: {}, expected struct OpenRunBody", kind_name(doc));
    body.client = TRY(opt_text(doc, "client", ""));
    body.catalog = TRY(opt_text(doc, "catalog", ""));
    body.total = TRY(opt_i64(doc, "total", ""));
    return body;
}

Result<SyncBody> parse_sync_body(std::string_view raw) {
    SyncBody body;
    if (blank(raw)) return body;
    const json doc = TRY(parse_raw_json(raw));
    if (!doc.is_object()) return fail("invalid type: {}, expected struct SyncBody", kind_name(doc));
    auto it = doc.find("photo_ids");
    if (it == doc.end() || it->is_null()) return body;
    if (!it->is_array()) return fail("photo_ids: invalid type: {}, expected a sequence", kind_name(*it));
    std::vector<std::string> ids;
    for (const auto& v : *it) {
        if (!v.is_string()) return fail("photo_ids: invalid type: {}, expected a string", kind_name(v));
        ids.push_back(v.get<std::string>());
    }
    // Set only after the last element has passed. A given but empty list yields an engaged, empty
    // vector, whereas an absent or null member leaves nullopt.
    body.photo_ids = std::move(ids);
    return body;
}

}  // namespace quillo_tauri::server::v1_ingest
