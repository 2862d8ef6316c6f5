// The removal of one whole source (any kind) with everything the
// application stored about it: photos and boxes, sessions, registry row,
// side tables, parked photos, mirrored collections, parked keyword
// operations and cached images. The source's own files are never touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/sources/photo_removal.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

struct SourcesContext;

// Removes source `name`: (photos removed, boxes removed). Blocking. An
// error leaves what was already done; running it again completes it, since
// every step works by condition on the name (always bound). The progress
// passes "database", "db_rebuild", "db_rows", "db_orphans",
// "db_checkpoint" and "thumbnails", and is finished exactly once.
quillo_core::Result<RemovedCounts> remove_catalog_blocking(const SourcesContext& state, const std::string& name);

// Logs a best-effort clean-up that failed ("remove {}: {} not cleaned ({})").
void remove_catalog_rows_reporting(std::string_view name, std::string_view label, const quillo_core::Result<>& outcome);

// What POST /catalog/remove answers when the removal fails.
inline constexpr std::string_view kRemovalFailed = "removal_failed";

// POST /catalog/remove {"name"}: {"ok": true, "images", "detections"}, or
// {"ok": false, "error"}: "unknown_source" for a name nothing is stored
// under, "removal_failed" when the database refused (its text goes to the
// durable log). Blocking.
nlohmann::json catalog_remove(const SourcesContext& state, const std::string& name);

}  // namespace quillo_tauri::server
