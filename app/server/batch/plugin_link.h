// What the batch machinery reads of the Lightroom Classic plug-in's
// liveness and of the identify road's progress record, through a few
// functions so the records can move without touching their readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillo_tauri::server {

struct ServerState;

// The catalog the plug-in last reported (name; path), when known and not blank.
std::optional<std::string> lr_catalog_name(const ServerState& state);
std::optional<std::string> lr_catalog_path(const ServerState& state);
// Records the catalog the plug-in reports as open (name and, when known, path).
void note_lr_catalog(const ServerState& state, std::string name, std::optional<std::string> path);

// Records a contact with the plug-in now.
void note_plugin_seen(const ServerState& state);
// True while the last contact is less than 30 seconds old.
bool lr_is_connected(const ServerState& state);

// Marks a server-side batch run in the plug-in's progress record (the
// heartbeat shows it as "rerunActive"); ending it also zeroes its update time.
void set_server_run_active(const ServerState& state, bool active);

}  // namespace quillo_tauri::server
