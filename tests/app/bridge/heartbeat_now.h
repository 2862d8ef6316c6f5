// A heartbeat of the plug-in as POST /heartbeat records it, for the tests
// that need the plug-in connected (with, optionally, its open catalog).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/runtime/plugin_state.h"

namespace quillo_test {

template <class State>
void plugin_heartbeat(const State& state, std::optional<std::string> catalog = std::nullopt) {
    std::lock_guard lock(state.plugin->heartbeat_mu);
    state.plugin->lr_heartbeat_at = quillo_tauri::server::bridge::unix_now();
    if (catalog) state.plugin->lr_catalog = std::move(*catalog);
}

}  // namespace quillo_test
