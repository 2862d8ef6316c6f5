/*
 * Checks on a periodic tick whether a running Lightroom batch needs Lightroom Classic reopened,
 * and does the reopening apart from the tick. crash_watchdog_tick returns a decision, and the task
 * set up by spawn_lr_crash_watchdog hands it to ctx.detach, which runs recover_crashed_lr or
 * recycle_lr. Both claim lr_restart_busy first, flag the batch and meet in recover_lr_common,
 * which relaunches, waits and resumes. The batch and the counters are shared with other threads
 * and are reached through their guards. lr_restart_busy must end up false again, since a tick that
 * finds it set returns before looking at the heartbeat.
 */
#include "app/bridge/lr_crash_watchdog.h"

#include <limits>
#include <thread>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/batch/batch_state.h"
#include "app/batch/dispatch.h"
#include "app/batch/plugin_link.h"
#include "app/runtime/periodic.h"
#include "app/runtime/plugin_state.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server::bridge {

using quillo_core::applog::durable;
using Kind = CrashWatchDecision::Kind;

namespace {

constexpr std::uint64_t kStaleAfter = 45;       // seconds of silence before the process is probed
constexpr std::uint64_t kRecycleSent = 500;     // photos sent before the memory is looked at
constexpr std::uint64_t kQuietBetween = 300;    // between two busy lines, and two recycles
constexpr std::chrono::seconds kQuitWait{45};
constexpr std::chrono::seconds kReconnectWait{180};
constexpr std::uint64_t kFreshHeartbeat = 15;
constexpr std::chrono::seconds kTick{10};

// Stops at 0 instead of wrapping: a wall clock set back from 130 to 100 gives an age of 0, not a
// huge one that would pass for a long silence.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::optional<std::uint64_t> heartbeat_at(const BatchContext& state) {
    if (!state.plugin) return std::nullopt;
    std::lock_guard lock(state.plugin->heartbeat_mu);
    return state.plugin->lr_heartbeat_at;
}

// The member pointer lets one guarded increment serve gave_up, recycled and resumed.
void count(const LrCrashContext& ctx, std::uint32_t LrCrashStats::*field) {
    if (ctx.lr_crash_stats) ctx.lr_crash_stats->with([&](LrCrashStats& s) { ++(s.*field); });
}

// Shared end of a failed recovery. The batch status is left as it is, so a batch that still runs
// can be picked up again by a later tick while it has attempts left.
void give_up(const LrCrashContext& ctx, const std::string& line) {
    durable(line);
    count(ctx, &LrCrashStats::gave_up);
    clear_lr_restart_flags(ctx.batch);
}

// The armed photo list's token and size ("" and 0 when none is armed).
std::pair<std::string, std::uint64_t> armed_scope(const BatchContext& state) {
    if (!state.identify) return {"", 0};
    return state.identify->lr_scope_armed.with([](const auto& armed) -> std::pair<std::string, std::uint64_t> {
        if (!armed) return {"", 0};
        // A token can be armed without a list behind it; its size then counts as 0.
        return {armed->first, armed->second ? armed->second->size() : 0};
    });
}

}  // namespace

nlohmann::json LrCrashStats::to_json() const {
    return {{"detected", detected},
            {"gaveUp", gave_up},
            {"lastDetectedAt", last_detected_at ? nlohmann::json(*last_detected_at) : nlohmann::json(nullptr)},
            {"recycled", recycled},
            {"resumed", resumed}};
}

CrashClock system_crash_clock() {
    return CrashClock{[] { return unix_now(); }, [] { return std::chrono::steady_clock::now(); },
                      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

// Both flags drop under one lock, so a reader of the batch cannot see one cleared and the other
// still set. It serves a crash recovery and a recycle alike, whichever flag was raised.
void clear_lr_restart_flags(const BatchContext& state) {
    state.batches->batch.with([](BatchState& b) {
        b.recovering_lr = false;
        b.recycling_lr = false;
    });
}

// A failed read is logged and becomes an empty result, which the tick takes as no reason to
// recycle.
std::optional<std::uint64_t> lr_rss_bytes(platform::LightroomProcess& process) {
    try {
        return process.rss_bytes();
    } catch (...) {
        quillo_core::log_caught("Lightroom Classic memory figure");
        return std::nullopt;
    }
}

// The steps run from cheap to costly: the batch state first, then the heartbeat, and the process
// or its memory only when those call for it. An early return of {} means Kind::none.
CrashWatchDecision crash_watchdog_tick(CrashWatchMemory& m, const LrCrashContext& ctx) {
    // 1.
    bool active = false;
    std::uint64_t done = 0, started_at = 0;
    // One lock for the three values, so they describe the same batch even when another one
    // replaces it meanwhile.
    ctx.batch.batches->batch.with([&](const BatchState& b) {
        active = b.status == BatchStatus::running && b.kind == "lr";
        done = b.done;
        started_at = b.started_at;
    });
    // 2.
    if (!active) {
        // last_busy_log_at, last_recycle_at and ram are kept on purpose of spacing: the 300 s
        // between two busy lines or two recycles also hold from one batch to the next.
        m.recovery_attempts = 0;
        m.watched_started_at = 0;
        m.progressed = false;
        return {};
    }
    // 3-5.
    // Another batch: its own three attempts, even when it replaced the last
    // one between two ticks.
    if (started_at != m.watched_started_at) {
        m.watched_started_at = started_at;
        m.progressed = false;
        m.recovery_attempts = 0;
    }
    // Remembered apart from done, because recover_lr_common sets done back to 0 when it resumes a
    // whole-catalog batch.
    if (done != 0) m.progressed = true;
    // The limit holds for a batch that has not finished a photo. With done still 0 the attempts go
    // 1, 2, 3, and later ticks return here without probing or checking memory. Once a tick has
    // seen a finished photo, the count returns to 0 on each tick of that batch.
    if (m.progressed)
        m.recovery_attempts = 0;
    else if (m.recovery_attempts >= kMaxRecoveryAttempts)
        return {};
    // 6.
    if (ctx.lr_restart_busy->load()) return {};
    // 7.
    const std::uint64_t now = ctx.clock.unix_now();
    const auto heard = heartbeat_at(ctx.batch);
    // A plug-in that was never heard gets the largest possible age, so it counts as stale at once
    // and the process probe decides.
    const std::uint64_t age = heard ? since(now, *heard) : std::numeric_limits<std::uint64_t>::max();
    // 8.
    if (age >= kStaleAfter) {
        const platform::LrProbe probe = platform::lr_process_probe(*ctx.lr_process);
        if (probe == platform::LrProbe::not_running) {
            // Counted when the decision is made, so a recovery that fails, or whose thread cannot
            // start, uses up an attempt too.
            ++m.recovery_attempts;
            ctx.lr_crash_stats->with([&](LrCrashStats& s) {
                ++s.detected;
                s.last_detected_at = now;
            });
            durable(fmt::format("LR crash watchdog: heartbeat stale {}s during an active batch, Lightroom process gone "
                                "\u2014 attempting auto-recovery ({}/{})",
                                age, m.recovery_attempts, kMaxRecoveryAttempts));
            return {Kind::recover};
        }
        // last_busy_log_at starts at 0, so the first busy tick writes its line at once and the
        // next line waits 300 s.
        if (now > 0 && since(now, m.last_busy_log_at) >= kQuietBetween) {
            m.last_busy_log_at = now;
            durable(fmt::format("LR crash watchdog: heartbeat stale {}s but Lightroom is still running (or unknown: {}) "
                                "\u2014 busy, not crashed; NOT relaunching it",
                                age, probe == platform::LrProbe::running ? "Some(true)" : "None"));
        }
        // A silent plug-in ends the tick here, so a recycle is considered only while heartbeats
        // are younger than 45 s.
        return {};
    }
    // 9. The memory check.
    const std::uint64_t sent = ctx.batch.batches->batch.with([](const BatchState& b) { return b.sent; });
    if (sent < kRecycleSent || since(now, m.last_recycle_at) < kQuietBetween || ctx.lr_restart_busy->load())
        return {};
    // Asked once. A failed read is stored as 0, which switches the memory check off for as long as
    // this memory lives instead of asking again on each tick.
    if (!m.ram) {
        try {
            m.ram = ctx.lr_process->physical_ram_bytes();
        } catch (...) {
            m.ram = 0;
        }
    }
    if (*m.ram == 0) return {};
    const auto rss = lr_rss_bytes(*ctx.lr_process);
    // Strictly more than half: on a machine with 16384 MB, 8192 MB is left alone and 8193 MB leads
    // to a recycle.
    if (!rss || !(static_cast<double>(*rss) > static_cast<double>(*m.ram) / 2.0)) return {};
    // Set at the decision, not at the end, so a recycle that was aborted because Lightroom would
    // not quit is tried again after 300 s at the earliest.
    m.last_recycle_at = now;
    return {Kind::recycle, *rss, *m.ram};
}

void recover_crashed_lr(const LrCrashContext& ctx) {
    // exchange both tests and claims the flag. When it was already set, the running recovery owns
    // it, so this call must return without clearing it.
    if (ctx.lr_restart_busy->exchange(true)) return;
    ctx.batch.batches->batch.with([](BatchState& b) { b.recovering_lr = true; });
    try {
        recover_lr_common(ctx, false);
    } catch (...) {
        quillo_core::log_caught("LR crash recovery");
        // recover_lr_common lowers the flags on its own returns; this covers an exception that cut
        // it short.
        clear_lr_restart_flags(ctx.batch);
    }
    ctx.lr_restart_busy->store(false);
}

void recycle_lr(const LrCrashContext& ctx, std::uint64_t rss, std::uint64_t ram) {
    if (ctx.lr_restart_busy->exchange(true)) return;
    // The batch may have ended between the tick and this thread. Checking it and raising the flag
    // under one lock keeps it from ending in between, and Lightroom is not asked to quit for a
    // batch that is over.
    const bool active = ctx.batch.batches->batch.with([](BatchState& b) {
        if (b.status != BatchStatus::running || b.kind != "lr") return false;
        b.recycling_lr = true;
        return true;
    });
    if (!active) {
        ctx.lr_restart_busy->store(false);
        return;
    }
    try {
        quillo_core::applog::write_stderr(
            fmt::format("[quillo] LR memory recycle: Lightroom RSS {} MB > {}% of {} MB RAM \u2014 planned restart\n",
                        rss >> 20, 50, ram >> 20));
        // A failed quit request does not end the recycle: the loop below looks at the process
        // itself, which may still go away.
        try {
            ctx.lr_process->quit();
        } catch (...) {
            quillo_core::log_caught("LR memory recycle: quit request");
        }
        const auto deadline = ctx.clock.steady_now() + kQuitWait;
        bool quit = false;
        while (true) {
            // Looked at before the deadline, so a process that goes away during the last sleep
            // still counts as having quit.
            if (!platform::lr_process_running(*ctx.lr_process)) {
                quit = true;
                break;
            }
            if (ctx.clock.steady_now() > deadline) break;
            ctx.clock.sleep(std::chrono::seconds(1));
        }
        if (quit) {
            recover_lr_common(ctx, true);
        } else {
            quillo_core::applog::write_stderr(fmt::format(
                "[quillo] LR memory recycle: Lightroom did not quit within {}s \u2014 aborting (will retry)\n",
                kQuitWait.count()));
            // The batch goes on with the Lightroom that is still open; only the flags are taken
            // back.
            clear_lr_restart_flags(ctx.batch);
        }
    } catch (...) {
        quillo_core::log_caught("LR memory recycle");
        clear_lr_restart_flags(ctx.batch);
    }
    ctx.lr_restart_busy->store(false);
}

void recover_lr_common(const LrCrashContext& ctx, bool planned) {
    // 1. Only the catalog the plug-in reported is ever relaunched.
    const auto path = lr_catalog_path(ctx.batch);
    if (!path || path->empty()) {
        give_up(ctx, "LR crash recovery: no known catalog path \u2014 cannot relaunch");
        return;
    }
    // 2-3.
    durable("LR crash recovery: relaunching Lightroom on " + *path);
    const nlohmann::json reply = open_catalog_path_as(ctx.batch, *path, ctx.open_wait);
    const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
    // Anything but an object whose "ok" is the boolean true is a failure; a missing member or the
    // number 1 does not pass.
    if (!reply.is_object() || ok == reply.end() || *ok != true) {
        // By default dump throws on invalid UTF-8. Replacing the bad bytes keeps such a reply from
        // skipping the counter in give_up.
        give_up(ctx, "LR crash recovery: relaunch failed: " +
                         reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return;
    }
    // 4. The wait for the plug-in.
    const auto deadline = ctx.clock.steady_now() + kReconnectWait;
    while (true) {
        if (ctx.clock.steady_now() > deadline) {
            give_up(ctx, fmt::format("LR crash recovery: gave up waiting {}s for Lightroom to reconnect",
                                     kReconnectWait.count()));
            return;
        }
        // A batch that stopped running during the wait is not resumed, and counts neither as
        // resumed nor as given up.
        const bool running = ctx.batch.batches->batch.with(
            [](const BatchState& b) { return b.status == BatchStatus::running; });
        if (!running) {
            clear_lr_restart_flags(ctx.batch);
            return;
        }
        ctx.clock.sleep(std::chrono::seconds(3));
        const auto heard = heartbeat_at(ctx.batch);
        // After a crash the last heartbeat was at least 45 s old when the tick decided, so one
        // younger than 15 s has arrived since.
        if (heard && since(ctx.clock.unix_now(), *heard) < kFreshHeartbeat) break;
    }
    // 5.
    std::string scope;
    std::vector<std::string> selection;
    std::uint64_t seq = 0;
    // Copied out under the lock, so the log, the queue and start_lr_batch below run without
    // holding it. An empty scope is treated as "new".
    ctx.batch.batches->batch.with([&](const BatchState& b) {
        scope = b.scope.empty() ? std::string("new") : b.scope;
        selection = b.selection;
        seq = b.seq;
    });
    auto [token, armed] = armed_scope(ctx.batch);
    count(ctx, planned ? &LrCrashStats::recycled : &LrCrashStats::resumed);
    // 6. A whole-catalog scope picks up where the plug-in left off.
    if (scope == "all" || scope == "resume" || scope == "refresh") {
        durable(fmt::format("LR crash recovery: reconnected \u2014 RESUMING {} in place (scope=resume)", scope));
        const std::uint64_t now = ctx.clock.unix_now();
        // The counts restart at 0 because the plug-in goes through the catalog again with scope
        // "resume". started_at is not touched, so the tick still takes this for the same batch and
        // keeps its progressed mark.
        ctx.batch.batches->batch.with([&](BatchState& b) {
            b.status = BatchStatus::running;
            b.control = BatchControl::run;
            b.recovering_lr = false;
            b.recycling_lr = false;
            b.total = 0;
            b.done = 0;
            b.scanned = 0;
            b.scan_total = 0;
            b.scan_at = now;
        });
        if (ctx.batch.plugin)
            push_action(*ctx.batch.plugin,
                        PendingAction{action::AnalyzeCatalog{"resume", std::move(token), armed}});
        return;
    }
    // 7. A selection starts over with the same nodes.
    durable(fmt::format("LR crash recovery: reconnected \u2014 resuming the batch (scope={})", scope));
    start_lr_batch(ctx.batch, seq, scope, selection);
    clear_lr_restart_flags(ctx.batch);
}

void spawn_lr_crash_watchdog(PeriodicRunner& runner, LrCrashContext ctx) {
    // A recovery can block for minutes, 180 s of it waiting for the plug-in alone, so it must not
    // run inside the tick.
    if (!ctx.detach)
        ctx.detach = [](std::function<void()> fn) {
            // std::thread throws when no thread can be started. lr_restart_busy is claimed inside
            // the function that was to run, so it is still free and a later tick can decide again.
            try {
                std::thread(std::move(fn)).detach();
            } catch (const std::exception& e) {
                durable(std::string("LR crash watchdog: could not start the recovery: ") + e.what());
            }
        };
    auto memory = std::make_shared<CrashWatchMemory>();
    // ctx is copied into the task and again into the detached function, so the shared state
    // outlives a recovery that is still running.
    runner.every({"lr-crash-watch", kTick, kTick}, [ctx, memory](std::stop_token) {
        const CrashWatchDecision d = crash_watchdog_tick(*memory, ctx);
        if (d.kind == Kind::recover) {
            ctx.detach([ctx] { recover_crashed_lr(ctx); });
        } else if (d.kind == Kind::recycle) {
            ctx.detach([ctx, d] { recycle_lr(ctx, d.rss, d.ram); });
        }
    });
}

}  // namespace quillo_tauri::server::bridge
