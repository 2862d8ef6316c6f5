// The thumbnail stage of the ingest road: the photo's 800 px thumbnail,
// encoded from the frame already in memory before the photo's transaction,
// so the transaction can store its path without decoding the file again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/analysis/ingest_types.h"
#include "app/analysis/analysis_context.h"

namespace quillo_tauri::server {

// The photo's new thumbnail. It takes its name only once the transaction
// has committed (with the new `thumb_version`): until then the bytes wait in
// a hidden sibling, so a rolled-back pass leaves the old picture, or none,
// in place, and a killed process leaves no thumbnail without its row.
struct ThumbnailWrite {
    std::optional<std::string> path;  // the path the photo row stores
    std::filesystem::path target;
    std::optional<std::filesystem::path> staged;

    // After the commit: the waiting bytes take the old file's place.
    void publish(std::string_view lr_id);
    // After a rollback: nothing of this pass stays on disk.
    void discard();
};

// Writes the thumbnail of `lr_id` from the frame and its timing line. A
// thumbnail that cannot be encoded or written leaves `path` empty.
ThumbnailWrite make_thumbnail(const AnalysisContext& state, std::string_view lr_id, const AcquiredFrame& frame);

}  // namespace quillo_tauri::server
