// A heartbeat of the plug-in as POST /heartbeat records it, for the tests
// that need the plug-in connected (with, optionally, its open catalog), and
// the catalog slots its reports fill.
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

// Sets the name (or the path) of the catalog the plug-in reported open, as
// its reports do; none empties it.
template <class State>
void set_reported_name(const State& state, std::optional<std::string> name) {
    std::lock_guard lock(state.plugin->heartbeat_mu);
    state.plugin->lr_catalog = std::move(name);
}
template <class State>
void set_reported_path(const State& state, std::optional<std::string> path) {
    std::lock_guard lock(state.plugin->heartbeat_mu);
    state.plugin->lr_catalog_path = std::move(path);
}
template <class State>
std::optional<std::string> reported_path(const State& state) {
    std::lock_guard lock(state.plugin->heartbeat_mu);
    return state.plugin->lr_catalog_path;
}

}  // namespace quillo_test
