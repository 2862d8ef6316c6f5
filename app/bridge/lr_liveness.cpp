/*
 * Turns the times of the plug-in's last heartbeat and last poll into a connected or silent state,
 * log lines and a stall level. On each tick spawn_lr_silence_watch gathers the inputs and
 * liveness_tick classifies them, asks transition for a line, then works out the level on its own,
 * longer delays. WatchMemory carries the previous state from tick to tick, while the level and the
 * probe cache live in LrLiveness for other threads to read. lr_process_probe_peek serves callers
 * that must not wait for a probe, and lr_stalled_member turns the level into the value shown.
 */
#include "app/bridge/lr_liveness.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/bridge/lr_plugin_install.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/periodic.h"
#include "app/runtime/plugin_state.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::bridge {

using platform::LrProbe;

namespace {

// All in seconds. Silence is logged from 30 s on, but the stall level waits for 60 s, or for 120 s
// while the action poller still polls.
constexpr std::uint64_t kSilentAfter = 30;
constexpr std::uint64_t kPollerAliveWithin = 40;
constexpr std::uint64_t kStallPollerSilent = 60;
constexpr std::uint64_t kStallPollerAlive = 120;
constexpr std::uint64_t kNeverHeardAfter = 180;
// Ticks are 10 s apart, so a gap of 31 s or more is taken as the machine having slept.
constexpr std::uint64_t kSleepGap = 31;

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::string age_text(std::uint64_t now, std::optional<std::uint64_t> at) {
    return at ? fmt::format("{}s ago", since(now, *at)) : std::string("never since Quillo started");
}

const char* process_text(ProcessSeen p) {
    switch (p) {
        case ProcessSeen::running: return "running";
        case ProcessSeen::gone: return "gone";
        case ProcessSeen::unknown: break;
    }
    return "unknown";
}

// The order matters: a poll counts as alive for 40 s and can outlast the process, so a process
// that is gone must be tested before the poller.
const char* cause_text(ProcessSeen p, bool poller_alive) {
    if (p == ProcessSeen::gone) return "Lightroom has quit";
    if (poller_alive) return "the plugin's HEARTBEAT TASK stopped while its ActionPoller still polls";
    if (p == ProcessSeen::running)
        return "Lightroom runs but none of the plugin's tasks talk (plugin disabled, App Nap / power throttling, or "
               "Lightroom's main thread busy or frozen)";
    return "Lightroom's process could not be checked";
}

ProcessSeen seen(LrProbe p) {
    switch (p) {
        case LrProbe::running: return ProcessSeen::running;
        case LrProbe::not_running: return ProcessSeen::gone;
        case LrProbe::unknown: break;
    }
    return ProcessSeen::unknown;
}

const char* level_line(std::uint8_t level) {
    switch (level) {
        case 0: return "Lightroom plugin: stall banner cleared";
        case 1:
            return "Lightroom plugin: automatic recovery failed \u2014 showing \u00ab Lightroom ne r\u00e9pond plus "
                   "\u00bb to the user";
        default:
            return "Lightroom plugin: installed, Lightroom running, never heard \u2014 showing \u00ab le plug-in ne "
                   "s'est pas connect\u00e9 \u00bb to the user";
    }
}

}  // namespace

// Compares two states and keeps nothing itself; the times serve only the wording. Remaining
// connected, or silent with the same process and poller, gives no line, so a long silence does not
// fill the log.
std::optional<std::string> transition(const LivenessState& prev, const LivenessState& next, std::uint64_t now,
                                      std::optional<std::uint64_t> last_heartbeat, bool poll_seen,
                                      std::uint64_t poll_at, std::optional<std::uint64_t> silent_since) {
    using Kind = LivenessState::Kind;
    const auto silent_line = [&] {
        return fmt::format("Lightroom plugin silent: last heartbeat {}, last ActionPoller poll {}, Lightroom process {} "
                           "\u2014 {}",
                           age_text(now, last_heartbeat), age_text(now, poll_seen ? std::optional(poll_at) : std::nullopt),
                           process_text(next.process), cause_text(next.process, next.poller_alive));
    };
    if (next.kind == Kind::initial) return std::nullopt;
    switch (prev.kind) {
        case Kind::initial:
            if (next.kind == Kind::connected) return std::nullopt;
            // At start, a Lightroom that is not there and a plug-in that never
            // polled are no news.
            if (next.process == ProcessSeen::running || next.poller_alive) return silent_line();
            // liveness_tick still stores the silent state, so a process or a poller that turns up
            // later is a change and gets its line then.
            return std::nullopt;
        case Kind::connected:
            if (next.kind == Kind::connected) return std::nullopt;
            return silent_line();
        case Kind::silent:
            if (next.kind == Kind::connected)
                return fmt::format("Lightroom plugin: heartbeats back after {}s of silence",
                                   silent_since ? since(now, *silent_since) : 0);
            // Still silent, but the likely cause has changed, for example from running to gone, so
            // the line is written again.
            if (next.poller_alive != prev.poller_alive || next.process != prev.process) return silent_line();
            return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> liveness_tick(WatchMemory& m, std::atomic<std::uint8_t>& stalled, const TickInputs& in) {
    using Kind = LivenessState::Kind;
    std::vector<std::string> lines;
    // 1-2. Without any heartbeat the watch's own start is the reference: the
    // plug-in has 30 s to speak first.
    const std::uint64_t now = in.now;
    const bool poll_seen = in.last_poll_at != 0;
    // A heartbeat, once there is one, replaces the start of the watch for good, even when it is
    // old.
    const std::uint64_t reference = in.last_heartbeat.value_or(m.watch_started_at);
    const std::uint64_t age = since(now, reference);

    // 3.
    LivenessState next;
    if (age < kSilentAfter) {
        next.kind = Kind::connected;
    } else {
        next.kind = Kind::silent;
        // The probe is asked only in silence, so a connected plug-in costs no look at the process.
        next.process = in.probe ? seen(in.probe()) : ProcessSeen::unknown;
        next.poller_alive = poll_seen && since(now, in.last_poll_at) < kPollerAliveWithin;
        // Set on entering silence and then kept, so it marks the last heartbeat before the gap.
        // With that at 1000 and the first connected tick at 1095, the line says 95s.
        if (m.prev.kind != Kind::silent) m.silent_since = reference;
    }
    // 4.
    if (auto line = transition(m.prev, next, now, in.last_heartbeat, poll_seen, in.last_poll_at, m.silent_since))
        lines.push_back(std::move(*line));
    // 5. After a sleep of the machine, the silence before it does not count.
    if (m.last_tick_at && since(now, *m.last_tick_at) >= kSleepGap) m.awake_since = now;
    m.last_tick_at = now;

    // 6.
    std::uint8_t level = 0;
    // Only a process known to be running can be stalled; gone or unknown gives level 0 and clears
    // a banner that was up.
    if (age >= kSilentAfter && next.process == ProcessSeen::running) {
        if (in.last_heartbeat) {
            m.unheard_since.reset();
            const std::uint64_t base = std::max(m.awake_since, *in.last_heartbeat);
            const std::uint64_t quiet = since(now, base);
            // At 90 s of quiet the level is 1 when the poller is silent too, and still 0 when it
            // polls.
            if ((next.poller_alive && quiet >= kStallPollerAlive) || (!next.poller_alive && quiet >= kStallPollerSilent))
                level = 1;
        } else {
            // Counts from the first tick that saw Lightroom running without a heartbeat, not from
            // the start of the watch, so a Lightroom opened an hour later still gets its 180 s.
            if (!m.unheard_since) m.unheard_since = now;
            const std::uint64_t base = std::max(m.awake_since, *m.unheard_since);
            // The installation check stands last, so it is asked only once the 180 s have passed.
            if (since(now, base) >= kNeverHeardAfter && in.plugin_installed && in.plugin_installed()) level = 2;
        }
    } else {
        m.unheard_since.reset();
    }
    // exchange returns the level before this tick, so a line is written on a change and not on
    // each tick the banner stays up.
    if (stalled.exchange(level) != level) lines.emplace_back(level_line(level));

    // 7.
    if (age < kSilentAfter) m.silent_since.reset();
    m.prev = next;
    return lines;
}

LrProbe lr_process_probe_cached(LrLiveness& live, platform::LightroomProcess& process,
                                std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard lock(live.probe_mu);
        // duration_cast drops the fraction: a result 2.9 s old is still used, one 3.0 s old is
        // not.
        if (live.probe_cache &&
            std::chrono::duration_cast<std::chrono::seconds>(now - live.probe_cache->first).count() <= 2)
            return live.probe_cache->second;
    }
    // Probed without the lock, so a slow probe does not hold up readers of the cache. Two callers
    // may then probe at once, and the one that stores last wins.
    const LrProbe result = platform::lr_process_probe(process);
    std::lock_guard lock(live.probe_mu);
    // Stamped after the probe and not with now, so the time the probe took does not age its
    // result.
    live.probe_cache = {std::chrono::steady_clock::now(), result};
    return result;
}

std::optional<LrProbe> lr_process_probe_peek(const std::shared_ptr<LrLiveness>& live,
                                             const std::shared_ptr<platform::LightroomProcess>& process,
                                             BlockingPool& pool) {
    std::optional<std::pair<std::chrono::steady_clock::time_point, LrProbe>> cached;
    {
        std::lock_guard lock(live->probe_mu);
        cached = live->probe_cache;
    }
    const bool fresh =
        cached && std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cached->first)
                          .count() <= 2;
    // One refresh at a time: a probe that hangs never piles up others.
    if (!fresh && process && !live->probe_refreshing.exchange(true)) {
        // The task holds its own shared pointers, as the caller may be gone by the time it runs.
        pool.spawn([live, process] {
            // An exception is swallowed so that the line after it still frees probe_refreshing;
            // left set, it would block later refreshes.
            try {
                (void)lr_process_probe_cached(*live, *process);
            } catch (...) {
            }
            live->probe_refreshing.store(false);
        });
    }
    // Answers what was cached before the refresh, however old; the new result is for a later call.
    if (!cached) return std::nullopt;
    return cached->second;
}

void spawn_lr_silence_watch(PeriodicRunner& runner, const LivenessContext& ctx) {
    auto memory = std::make_shared<WatchMemory>(unix_now());
    runner.every({"lr-silence", std::chrono::seconds(10), std::chrono::seconds(10)},
                 [ctx, memory](std::stop_token) {
                     // The inputs live for this one tick, so the probe may capture by reference.
                     TickInputs in;
                     in.now = unix_now();
                     {
                         std::lock_guard lock(ctx.plugin->heartbeat_mu);
                         in.last_heartbeat = ctx.plugin->lr_heartbeat_at;
                     }
                     in.last_poll_at = ctx.plugin->last_poll_at.load();
                     in.probe = [&] { return lr_process_probe_cached(*ctx.liveness, *ctx.lr_process); };
                     in.plugin_installed = [] { return lr_plugin_installed(); };
                     for (const auto& line : liveness_tick(*memory, ctx.liveness->stalled, in))
                         quillo_core::applog::durable(line);
                 });
}

nlohmann::json lr_stalled_member(std::uint8_t level, bool connected, std::optional<LrProbe> probe) {
    // The level is worked out only every 10 s, so a plug-in that has just reconnected must
    // override it here. An empty probe is not equal to not_running and leaves the level showing.
    if (connected || probe == LrProbe::not_running) return nullptr;
    if (level == 1) return "silent";
    if (level == 2) return "never";
    return nullptr;
}

}  // namespace quillo_tauri::server::bridge
