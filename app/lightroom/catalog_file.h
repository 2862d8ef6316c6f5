// The current preview digest of a Lightroom Classic photo, read from the
// catalog and the previews.db of its companion folder (both immutable:
// Lightroom Classic may hold and write them meanwhile).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillo_tauri::lrcat {

// The digest of the photo's preview entry, or none when the companion
// folder, its previews.db, the photo or its preview entry is missing, or
// anything cannot be read.
std::optional<std::string> resolve_lr_preview_digest(const std::filesystem::path& catalog,
                                                     std::string_view id_global);

}  // namespace quillo_tauri::lrcat
