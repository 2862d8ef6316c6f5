// The write-back template settings the interface edits, and the preview of
// what the templates give for facts the interface sends.
//
//   POST /settings/sync/fields   {"ok": true} | {"ok": false, "error": code, <key>: <value>}
//   POST /sync/preview           {"ok": true, "fields": [{"field", "mode", "skipped", "value", "values", "warnings"}]}
//
// Both hold the writer for the whole request: they read and write the
// settings table through its connection.
#pragma once

#include <nlohmann/json.hpp>

#include "app/metadata/metadata_context.h"

namespace quillo_tauri::server {

// Checks the whole change, then stores all of it in one transaction: a
// refused value stores nothing and answers its refusal; a store that fails
// stores nothing and answers {"ok": false, "error": why}.
nlohmann::json handle_post_sync_fields(const MetadataContext& ctx, const nlohmann::json& body);

// One entry per field that is added and enabled, in the order title,
// description, headline, keywords, resolved over "facts" with the stored
// templates, fallbacks and alternative languages; "mixedLabel" (default
// "Mixed") stands for disagreeing values. No file is touched.
nlohmann::json handle_sync_preview(const MetadataContext& ctx, const nlohmann::json& body);

}  // namespace quillo_tauri::server
