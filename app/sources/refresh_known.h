// Re-reading a photo the database already holds, in place under its
// identifier, after its file or one of its sidecars changed on disk.
#pragma once

#include <optional>

#include "core/sources/source_scan/plan.h"
#include "app/sources/sources_context.h"

namespace quillo_tauri::server {

// Stores the file's new facts (path, folder, modification time, size,
// inode, sidecar signatures) on the photo's row. When the file itself
// changed (or `force`), reads it: pixels that differ from the stored pixel
// signature send the photo down the ingest road again under the same
// identifier (decided boxes are kept there). Answers true when re-analysed,
// false when re-read without new pixels, none when not refreshed (photo
// gone, file unreadable or undecodable). Takes the removal gate's exclusive
// side itself around its row update; the caller holds neither the gate nor
// the writer.
std::optional<bool> refresh_known_photo_with(const SourcesContext& state,
                                             const quillo_core::source_scan::RefreshItem& item, bool force);

}  // namespace quillo_tauri::server
