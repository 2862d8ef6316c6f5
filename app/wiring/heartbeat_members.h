// The members of GET /heartbeat beyond its own fields, each read from its
// area's slice of the state.
#pragma once

namespace quillo_tauri::server {

struct ServerState;

// Registers every area's heartbeat member on the state's list, in the order
// the answer is filled. Called once while the state is built.
void register_heartbeat_members(const ServerState& state);

}  // namespace quillo_tauri::server
