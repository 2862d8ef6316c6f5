// What the batch machinery reads and writes of the Lightroom Classic
// plug-in's records: the catalog it reported open and its liveness (kept
// with the plug-in's state), and the processing progress (kept by the
// identify road).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include "app/batch/batch_context.h"

namespace quillo_tauri::server {

// The catalog the plug-in last reported (name; path), when known and not blank.
std::optional<std::string> lr_catalog_name(const BatchContext& state);
std::optional<std::string> lr_catalog_path(const BatchContext& state);
// Records the catalog the plug-in reports as open (name and, when known, path).
void note_lr_catalog(const BatchContext& state, std::string name, std::optional<std::string> path);

// Records a contact with the plug-in now.
void note_plugin_seen(const BatchContext& state);
// True while the last heartbeat is less than 30 seconds old.
bool lr_is_connected(const BatchContext& state);

// Marks a server-side batch run in the plug-in's progress record (the
// heartbeat shows it as "rerunActive"), with its total and label; ending it
// zeroes the update time.
void set_server_run_active(const BatchContext& state, bool active, std::uint64_t total = 0,
                           std::optional<std::string> label = std::nullopt);
// Moves a server-side run's progress: photos handled, the run's total and,
// when given, the photo in hand as the label; the update time is now.
void note_server_run_progress(const BatchContext& state, std::uint64_t done, std::uint64_t total,
                              std::optional<std::string> label = std::nullopt);

}  // namespace quillo_tauri::server
