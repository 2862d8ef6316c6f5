#include "app/api/ingest/run_body.h"

#include "app/api/ingest/raw_json.h"

namespace quillo_tauri::server::v1_ingest {

using nlohmann::json;
using quillo_core::fail;
using quillo_core::Result;

namespace {

bool blank(std::string_view s) {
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

}  // namespace quillo_tauri::server::v1_ingest
