// Staged model downloads put in place while the application runs: index
// shards are swapped under the running classifier (no restart), anything
// else is moved into place.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "core/recognition/bioclip/engine.h"
#include "core/support/error.h"
#include "app/models/models_context.h"

namespace quillo_tauri::server {

// How long a replacement waits for searches to let go of the old shards.
inline constexpr std::chrono::seconds kIndexReleaseWait{10};

// The staged-file step: every staged shard must be a readable index file,
// else nothing is touched ("{} illisible, laissé en attente : {}"). With an
// engine and its index folder, the engine replaces its index files;
// otherwise the staged files are moved into place.
quillo_core::Result<> apply_staged_index_files(std::span<const std::filesystem::path> staged_shards,
                                               const std::shared_ptr<quillo_core::bioclip::BioclipEngine>& engine,
                                               const std::optional<std::filesystem::path>& index_dir,
                                               const std::filesystem::path& models_dir,
                                               std::chrono::nanoseconds wait = kIndexReleaseWait);

// Applies the staged downloads of the models folder to the running
// classifier, on the calling thread; the failure is logged and returned.
quillo_core::Result<> apply_pending_models_now(const ModelsContext& state, const std::filesystem::path& models_dir);

// The same on the blocking pool when anything is staged; returns at once
// and never fails towards the caller.
void apply_pending_models(const ModelsContext& state);

}  // namespace quillo_tauri::server
