// The plug-in liveness watch: every 10 s it classifies what the server
// hears from the plug-in's two tasks (heartbeats and action polls), writes
// one durable line whenever that classification changes, with its likely
// cause, and raises or clears the stall level the interface shows as a
// banner. It never restarts anything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/platform/lightroom.h"

namespace quillo_tauri::server {

class BlockingPool;
class PeriodicRunner;

namespace bridge {

struct PluginState;

enum class ProcessSeen { running, gone, unknown };

struct LivenessState {
    enum class Kind { initial, connected, silent };
    Kind kind = Kind::initial;
    bool poller_alive = false;      // silent only
    ProcessSeen process = ProcessSeen::unknown;  // silent only
    bool operator==(const LivenessState&) const = default;
};

// The durable line for a change from `prev` to `next`, if any.
std::optional<std::string> transition(const LivenessState& prev, const LivenessState& next, std::uint64_t now,
                                      std::optional<std::uint64_t> last_heartbeat, bool poll_seen,
                                      std::uint64_t poll_at, std::optional<std::uint64_t> silent_since);

// The watch's share of server state: the stall level (0 none, 1 Lightroom
// does not respond, 2 the plug-in never connected) and the process probe's
// cache, which GET /heartbeat reads too.
struct LrLiveness {
    std::atomic<std::uint8_t> stalled{0};

    std::mutex probe_mu;
    std::optional<std::pair<std::chrono::steady_clock::time_point, platform::LrProbe>> probe_cache;
    std::atomic<bool> probe_refreshing{false};
};

// The probe, or its cached result when that is at most 2 whole seconds old.
// Blocking.
platform::LrProbe lr_process_probe_cached(LrLiveness& live, platform::LightroomProcess& process,
                                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The cached result without waiting (none when there is none yet); a stale
// or missing one starts one refresh on the pool, never two at once.
std::optional<platform::LrProbe> lr_process_probe_peek(const std::shared_ptr<LrLiveness>& live,
                                                       const std::shared_ptr<platform::LightroomProcess>& process,
                                                       BlockingPool& pool);

// What the watch keeps between ticks.
struct WatchMemory {
    std::uint64_t watch_started_at = 0;
    LivenessState prev;
    std::optional<std::uint64_t> silent_since;
    std::optional<std::uint64_t> last_tick_at;
    std::uint64_t awake_since = 0;
    std::optional<std::uint64_t> unheard_since;

    explicit WatchMemory(std::uint64_t started_at) : watch_started_at(started_at), awake_since(started_at) {}
};

// What one tick reads; the probe and the installation check are asked only
// when the tick needs them.
struct TickInputs {
    std::uint64_t now = 0;
    std::optional<std::uint64_t> last_heartbeat;
    std::uint64_t last_poll_at = 0;  // 0: no poll since start
    std::function<platform::LrProbe()> probe;
    std::function<bool()> plugin_installed;
};

// One tick: classifies, updates the memory and the stall level, and answers
// the durable lines to write, in order.
std::vector<std::string> liveness_tick(WatchMemory& memory, std::atomic<std::uint8_t>& stalled, const TickInputs& in);

struct LivenessContext {
    std::shared_ptr<LrLiveness> liveness;
    std::shared_ptr<PluginState> plugin;
    std::shared_ptr<platform::LightroomProcess> lr_process;
};
// Starts the watch on the runner: thread "lr-silence", a tick every 10 s,
// the first 10 s after the start.
void spawn_lr_silence_watch(PeriodicRunner& runner, const LivenessContext& ctx);

// The value of the heartbeat's "lrStalled": "silent" (level 1), "never"
// (level 2), or null, and null while the plug-in is connected or the
// probe found Lightroom Classic not running.
nlohmann::json lr_stalled_member(std::uint8_t level, bool connected, std::optional<platform::LrProbe> probe);

}  // namespace bridge
}  // namespace quillo_tauri::server
