// The metadata refresh batch: the shooting facts of a source's photos
// (camera, lens, exposure, rating, label, GPS) read again from the source
// and stored, without touching pixels or boxes. A folder is read from the
// photos' own files; the Photos library from its database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/batch/batch_context.h"
#include "core/sources/source.h"

namespace quillo_tauri::server {

// Photos written per slice, each slice in one transaction.
inline constexpr std::size_t kMetadataSlice = 1000;

// Runs batch `seq` (a dispatched `MetadataRefresh`) to its end on the
// calling thread. A whole-source refresh in which every slice was stored
// marks the source's metadata as current.
void run_metadata_batch(const BatchContext& state, std::uint64_t seq, const std::string& catalog,
                        quillo_core::source::SourceKind kind, const std::vector<std::string>& selection);

// Registers it as the `MetadataRefresh` runner.
void register_metadata_refresh_runner(const BatchContext& state);

}  // namespace quillo_tauri::server
