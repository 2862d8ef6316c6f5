// Each photo's file destination as the running program decides it (from
// its source, its extension and the user's switches), whether the user's
// consent is still missing, and the list of photos whose files owe a write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/metadata/metadata_context.h"
#include "core/metadata/file_target/meta_target.h"
#include "core/store/file_sync_pending.h"
#include "core/store/photo_source.h"

namespace quillo_tauri::server {

using quillo_core::metadata_sync::MetaTarget;

// The destination as the interface shows it.
struct FileTarget {
    enum class Kind { Sidecar, Image, Lightroom, None };
    Kind kind = Kind::None;
    // The write can be made now: the photo file is there, or (Lightroom
    // Classic) the plug-in serves the photo's catalog.
    bool available = false;
    bool operator==(const FileTarget&) const = default;
};

// "sidecar", "image", "lightroom", "none".
std::string_view file_target_kind_text(FileTarget::Kind kind);

// The destination of a photo of source `kind` at `photo_path` (the stored
// text form of its path), from the current switches, without looking at
// the disk. The target's path is the file's own bytes.
std::optional<MetaTarget> meta_destination(const MetadataContext& ctx, std::string_view photo_path,
                                           std::string_view kind);
// As meta_destination, but none while the photo file cannot be stat-ed.
std::optional<MetaTarget> meta_target(const MetadataContext& ctx, std::string_view photo_path,
                                      std::string_view kind);
// True when the photo has a destination but its file cannot be stat-ed:
// writers then mark it pending instead of skipping it.
bool meta_file_missing(const MetadataContext& ctx, std::string_view photo_path, std::string_view kind);

// The destination of stored photo `lr_id` whatever the write switches say.
// A photo without a row, or whose row cannot be read, has none.
FileTarget file_target_any(const MetadataContext& ctx, std::string_view lr_id);
// The same at `now` (Unix seconds), against which the plug-in's last
// contact is measured.
FileTarget file_target_any_at(const MetadataContext& ctx, std::string_view lr_id, std::uint64_t now);
// file_target_any, except that a sidecar or image destination is none
// while automatic writing is off.
FileTarget file_target(const MetadataContext& ctx, std::string_view lr_id);
// file_target of a photo whose source row the caller read already (none:
// the photo has no row).
FileTarget file_target_from(const MetadataContext& ctx, const std::optional<quillo_core::store::PhotoSource>& src);

// "jpeg" or "psd" when the photo (of a folder or the independent files) is
// a JPEG or PSD whose consent switch is off; none otherwise.
std::optional<std::string> file_consent_needed(const MetadataContext& ctx, std::string_view lr_id);

// The backlog of photos whose files owe the program's writes. Each takes
// the writer for its one statement. A failed marking is logged and answers
// false; a failed count reads as not pending.
bool mark_file_sync_pending(const MetadataContext& ctx, std::string_view lr_id);
void clear_file_sync_pending(const MetadataContext& ctx, std::string_view lr_id);

// Logs that the photo's file could not be written, as "[file-sync] {lr_id}:
// {what}", unless that same failure was logged already since the photo last
// had its files written (the catch-up retries it every period).
void log_unwritable(const MetadataContext& ctx, std::string_view lr_id, std::string_view what);
bool file_sync_is_pending(const MetadataContext& ctx, std::string_view lr_id);
// The photo's marking as it stands (none when it cannot be read), and its
// removal only while it is still that marking: a photo marked again since
// stays listed. The removal answers whether the photo is off the list.
std::optional<quillo_core::store::PendingMark> file_sync_pending_mark(const MetadataContext& ctx,
                                                                      std::string_view lr_id);
bool clear_file_sync_pending_if(const MetadataContext& ctx, std::string_view lr_id,
                                const quillo_core::store::PendingMark& seen);

}  // namespace quillo_tauri::server
