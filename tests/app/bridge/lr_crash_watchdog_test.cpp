// The crash watchdog's ticks and its recoveries over a clock whose sleeps
// only move time on: when a silent Lightroom Classic is relaunched, when a
// busy one is left alone, when a swollen one is recycled, and how each
// recovery ends.
#include "tests/app/bridge/heartbeat_now.h"
#include "app/bridge/lr_crash_watchdog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/analysis/identify_session.h"
#include "app/batch/batch_state.h"
#include "app/batch/plugin_link.h"
#include "app/platform/lightroom.h"
#include "app/runtime/plugin_state.h"
#include "core/support/applog.h"
#include "support/test_support.h"
#include "tests/app/analysis/ingest_support.h"

namespace {

using namespace quillo_tauri::server;
using namespace quillo_tauri::server::bridge;
namespace fs = std::filesystem;
namespace lr = quillo_tauri::platform;
using lr::LrProbe;
using Kind = CrashWatchDecision::Kind;

constexpr std::uint64_t kGiB = 1ull << 30;

struct CrashWatchdogTest : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    ServerState state;
    std::shared_ptr<lr::RecordingLightroom> controller = std::make_shared<lr::RecordingLightroom>();
    std::shared_ptr<lr::ScriptedLightroom> process = std::make_shared<lr::ScriptedLightroom>();
    fs::path catalog;
    // The fake clock: Unix seconds and a steady time that only sleeps move.
    std::uint64_t now = 0;
    std::chrono::steady_clock::time_point steady{};
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void()> on_sleep;
    LrCrashContext ctx;

    void SetUp() override {
        fs::create_directories(tmp.path() / "app");
        state = quillo_test::open_ingest_state(tmp.path() / "app");
        state.batches->lightroom.set(controller);
        state.lr_process = process;
        catalog = tmp.path() / "Birds.lrcat";
        std::ofstream(catalog) << "catalog";
        now = unix_now();
        ctx = LrCrashContext(state);
        ctx.clock.unix_now = [this] { return now; };
        ctx.clock.steady_now = [this] { return steady; };
        ctx.clock.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            steady += d;
            now += static_cast<std::uint64_t>(d.count() / 1000);
            if (on_sleep) on_sleep();
        };
        ctx.open_wait.sleep = [](std::chrono::milliseconds) {};
    }

    void fresh_process() {
        process = std::make_shared<lr::ScriptedLightroom>();
        state.lr_process = process;
        ctx.lr_process = process;
    }
    void batch(std::string scope, std::uint64_t started_at, std::uint64_t done = 0, std::uint64_t sent = 0,
               BatchStatus status = BatchStatus::running, std::string kind = "lr") {
        state.batches->batch.with([&](BatchState& b) {
            b = BatchState{};
            b.status = status;
            b.kind = std::move(kind);
            b.name = "Birds";
            b.scope = std::move(scope);
            b.started_at = started_at;
            b.done = done;
            b.sent = sent;
            b.total = 40;
            b.scanned = 40;
            b.scan_total = 300;
            b.seq = state.batches->batch_seq.fetch_add(1);
        });
    }
    void heartbeat_at(std::optional<std::uint64_t> at) {
        std::lock_guard lock(state.plugin->heartbeat_mu);
        state.plugin->lr_heartbeat_at = at;
    }
    std::string log() const {
        const auto p = quillo_core::applog::log_path();
        if (!p) return {};
        std::ifstream in(*p);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    static std::size_t occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    std::vector<nlohmann::json> actions() const {
        std::lock_guard lock(state.plugin->queue_mu);
        return {state.plugin->pending_actions.begin(), state.plugin->pending_actions.end()};
    }
    LrCrashStats stats() const { return state.lr_crash_stats->get(); }
};

// Silence, then the process: no heartbeat since the start counts as the
// longest silence; 44 s is not probed, 45 s is; a process that runs, or a
// probe that cannot tell, is never relaunched and is reported once per
// 300 s.
TEST_F(CrashWatchdogTest, ProbesOnlyAfter45SilentSecondsAndRelaunchesOnlyAGoneProcess) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> heartbeat_age;  // none: never heard
        LrProbe probe;
        std::size_t probes;
        Kind decision;
    };
    const Case cases[] = {
        {"never heard, gone", std::nullopt, LrProbe::not_running, 1, Kind::recover},
        {"44 s", 44, LrProbe::not_running, 0, Kind::none},
        {"45 s, gone", 45, LrProbe::not_running, 1, Kind::recover},
        {"45 s, running", 45, LrProbe::running, 1, Kind::none},
        {"45 s, unknown", 45, LrProbe::unknown, 1, Kind::none},
        {"a heartbeat from the future", std::nullopt, LrProbe::not_running, 0, Kind::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_process();
        process->script_probes({c.probe});
        batch("all", 1000);
        const bool future = std::string(c.what) == "a heartbeat from the future";
        heartbeat_at(future ? std::optional<std::uint64_t>(now + 100)
                            : c.heartbeat_age ? std::optional<std::uint64_t>(now - *c.heartbeat_age) : std::nullopt);
        const LrCrashStats before = stats();
        CrashWatchMemory m;
        EXPECT_EQ(crash_watchdog_tick(m, ctx).kind, c.decision);
        EXPECT_EQ(process->probes(), c.probes);
        if (c.decision == Kind::recover) {
            EXPECT_EQ(m.recovery_attempts, 1u);
            EXPECT_EQ(stats().detected, before.detected + 1);
            EXPECT_EQ(stats().last_detected_at, now);
        } else {
            EXPECT_EQ(stats(), before);
        }
    }
    const std::string text = log();
    EXPECT_NE(text.find("LR crash watchdog: heartbeat stale 18446744073709551615s during an active batch, Lightroom "
                        "process gone \u2014 attempting auto-recovery (1/3)"),
              std::string::npos);
    EXPECT_NE(text.find("LR crash watchdog: heartbeat stale 45s during an active batch, Lightroom process gone "
                        "\u2014 attempting auto-recovery (1/3)"),
              std::string::npos);
    EXPECT_NE(text.find("LR crash watchdog: heartbeat stale 45s but Lightroom is still running (or unknown: "
                        "Some(true)) \u2014 busy, not crashed; NOT relaunching it"),
              std::string::npos);
    EXPECT_NE(text.find("(or unknown: None) \u2014 busy, not crashed"), std::string::npos);
}

TEST_F(CrashWatchdogTest, ABusyLightroomIsReportedOncePer300SecondsAndNeverRelaunched) {
    process->script_probes({LrProbe::running});
    batch("all", 1000);
    heartbeat_at(now - 60);
    CrashWatchMemory m;
    const std::uint64_t start = now;
    for (const std::uint64_t offset : {0, 10, 290, 299, 300, 310}) {
        now = start + offset;
        EXPECT_EQ(crash_watchdog_tick(m, ctx).kind, Kind::none) << offset;
    }
    EXPECT_EQ(occurrences(log(), "busy, not crashed; NOT relaunching it"), 2u);
    EXPECT_EQ(stats().detected, 0u);
    EXPECT_TRUE(controller->launches().empty());
}

// Three recoveries of a batch that finished no photo, then the watchdog
// leaves it alone; a finished photo or a new batch starts the count again.
// Nothing happens while a recovery runs, nor for a batch that is not an
// active Lightroom batch.
TEST_F(CrashWatchdogTest, AtMostThreeRecoveriesPerBatchWithoutProgress) {
    process->script_probes({LrProbe::not_running});
    heartbeat_at(std::nullopt);
    CrashWatchMemory m;
    batch("all", 1000);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(crash_watchdog_tick(m, ctx).kind, Kind::recover) << i;
    EXPECT_EQ(crash_watchdog_tick(m, ctx).kind, Kind::none);
    EXPECT_EQ(process->probes(), 3u);
    EXPECT_EQ(stats().detected, 3u);
    EXPECT_NE(log().find("attempting auto-recovery (3/3)"), std::string::npos);

    // A new batch (another startedAt) starts over at 1 of 3.
    batch("all", 2000);
    EXPECT_EQ(crash_watchdog_tick(m, ctx).kind, Kind::recover);
    EXPECT_EQ(m.recovery_attempts, 1u);

    // A finished photo re-arms the count.
    batch("all", 2000, 0);
    m.recovery_attempts = 3;
    EXPECT_EQ(crash_watchdog_tick(m, ctx).kind, Kind::none);
    state.batches->batch.with([](BatchState& b) { b.done = 1; });
    EXPECT_EQ(crash_watchdog_tick(m, ctx).kind, Kind::recover);
    EXPECT_EQ(m.recovery_attempts, 1u);

    // A recovery under way: nothing, and no probe.
    const std::size_t probes = process->probes();
    state.lr_restart_busy->store(true);
    EXPECT_EQ(crash_watchdog_tick(m, ctx).kind, Kind::none);
    state.lr_restart_busy->store(false);
    EXPECT_EQ(process->probes(), probes);

    // Not an active Lightroom batch: the memory is reset.
    for (auto [status, kind] : {std::pair{BatchStatus::paused, std::string("lr")},
                                std::pair{BatchStatus::running, std::string("folder")},
                                std::pair{BatchStatus::running, std::string("lrcat")}}) {
        batch("all", 2000, 0, 0, status, kind);
        m.recovery_attempts = 2;
        EXPECT_EQ(crash_watchdog_tick(m, ctx).kind, Kind::none);
        EXPECT_EQ(m.recovery_attempts, 0u);
        EXPECT_EQ(m.watched_started_at, 0u);
    }
    EXPECT_EQ(process->probes(), probes);
}

// The memory check: 500 photos sent and more than half the machine's
// memory; then none for 300 s. Figures that cannot be read skip it.
TEST_F(CrashWatchdogTest, RecyclesFrom500SentAndMoreThanHalfTheMemoryAtMostOncePer300Seconds) {
    process->script_probes({LrProbe::running});
    process->script_ram(16 * kGiB);
    process->script_rss(9 * kGiB);
    heartbeat_at(now - 5);
    CrashWatchMemory m;
    batch("all", 1000, 10, 499);
    EXPECT_EQ(crash_watchdog_tick(m, ctx).kind, Kind::none);
    EXPECT_EQ(process->rss_reads(), 0u);
    state.batches->batch.with([](BatchState& b) { b.sent = 500; });
    EXPECT_EQ(crash_watchdog_tick(m, ctx), (CrashWatchDecision{Kind::recycle, 9 * kGiB, 16 * kGiB}));
    EXPECT_EQ(process->probes(), 0u);
    const std::uint64_t at = now;
    for (const std::uint64_t offset : {10, 299}) {
        now = at + offset;
        heartbeat_at(now - 5);
        EXPECT_EQ(crash_watchdog_tick(m, ctx).kind, Kind::none) << offset;
    }
    EXPECT_EQ(process->rss_reads(), 1u);
    now = at + 300;
    heartbeat_at(now - 5);
    EXPECT_EQ(crash_watchdog_tick(m, ctx).kind, Kind::recycle);

    struct Case {
        const char* what;
        std::optional<std::uint64_t> rss;
        std::uint64_t ram;
    };
    const Case skipped[] = {
        {"exactly half", 8 * kGiB, 16 * kGiB},
        {"no resident figure", std::nullopt, 16 * kGiB},
        {"no machine figure", 9 * kGiB, 0},
    };
    for (const Case& c : skipped) {
        process->script_rss(c.rss);
        process->script_ram(c.ram);
        CrashWatchMemory fresh;
        EXPECT_EQ(crash_watchdog_tick(fresh, ctx).kind, Kind::none) << c.what;
    }
    // The machine's memory is read once and kept.
    process->script_ram(16 * kGiB);
    process->script_rss(9 * kGiB);
    CrashWatchMemory kept;
    kept.ram = 32 * kGiB;
    EXPECT_EQ(crash_watchdog_tick(kept, ctx).kind, Kind::none);
}

// A recovery of a whole-catalog batch: relaunched on the reported catalog,
// the plug-in back within the wait, the counters back to 0 and the
// analysis queued to resume in place.
TEST_F(CrashWatchdogTest, AWholeCatalogBatchResumesInPlaceOnceThePluginIsBack) {
    note_lr_catalog(state, "Birds", catalog.string());
    batch("all", 1000, 40, 40);
    heartbeat_at(now - 100);
    on_sleep = [&] {
        if (sleeps.size() == 4) heartbeat_at(now - 2);
    };
    recover_crashed_lr(ctx);
    EXPECT_FALSE(state.lr_restart_busy->load());
    EXPECT_EQ(controller->launches(), (std::vector<std::optional<std::string>>{catalog.string()}));
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(3)));
    const BatchState b = state.batches->batch.get();
    EXPECT_EQ(b.status, BatchStatus::running);
    EXPECT_EQ(b.control, BatchControl::run);
    EXPECT_EQ(std::tuple(b.total, b.done, b.scanned, b.scan_total), std::tuple(0u, 0u, 0u, 0u));
    EXPECT_EQ(b.scan_at, now);
    EXPECT_FALSE(b.recovering_lr);
    EXPECT_FALSE(b.recycling_lr);
    const auto queued = actions();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].value("type", ""), "analyze_catalog");
    EXPECT_EQ(queued[0].value("scope", ""), "resume");
    EXPECT_EQ(stats().resumed, 1u);
    EXPECT_EQ(stats().gave_up, 0u);
    const std::string text = log();
    EXPECT_NE(text.find("LR crash recovery: relaunching Lightroom on " + catalog.string()), std::string::npos);
    EXPECT_NE(text.find("LR crash recovery: reconnected \u2014 RESUMING all in place (scope=resume)"),
              std::string::npos);
}

// A batch of a selection starts again with the same nodes; a planned
// restart counts as a recycle.
TEST_F(CrashWatchdogTest, ASelectionBatchStartsAgainWithItsNodes) {
    note_lr_catalog(state, "Birds", catalog.string());
    batch("new", 1000, 3, 3);
    const std::vector<std::string> nodes{"folder:/Birds", "collection:7"};
    state.batches->batch.with([&](BatchState& b) {
        b.selection = nodes;
        b.recycling_lr = true;
    });
    const std::uint64_t old_seq = state.batches->batch.get().seq;
    heartbeat_at(now - 100);
    on_sleep = [&] { heartbeat_at(now); };
    recover_lr_common(ctx, true);
    const BatchState b = state.batches->batch.get();
    EXPECT_NE(b.seq, old_seq);
    EXPECT_EQ(b.kind, "lr");
    EXPECT_EQ(b.scope, "new");
    EXPECT_EQ(b.selection, nodes);
    EXPECT_FALSE(b.recycling_lr);
    EXPECT_EQ(stats().recycled, 1u);
    EXPECT_EQ(stats().resumed, 0u);
    const auto queued = actions();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].value("scope", ""), "new");
    EXPECT_NE(log().find("LR crash recovery: reconnected \u2014 resuming the batch (scope=new)"), std::string::npos);
}

// The restarted batch bears the name of the catalog the returning plug-in
// reports, and "Lightroom" when its heartbeat names none.
TEST_F(CrashWatchdogTest, TheRestartedBatchIsNamedAfterTheCatalogThePluginReports) {
    struct Case {
        const char* what;
        std::optional<std::string> reported;  // the returning heartbeat's "catalog" part; none: no such part
        const char* name;
    };
    const Case cases[] = {
        {"the same catalog", "Birds", "Birds"},
        {"another catalog", "Birds 2024", "Birds 2024"},
        {"an empty catalog part", "", "Lightroom"},
        {"no catalog part", std::nullopt, "Birds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        note_lr_catalog(state, "Birds", catalog.string());
        batch("new", 1000, 3, 3);
        state.batches->batch.with([&](BatchState& b) { b.selection = {"folder:/Birds"}; });
        heartbeat_at(now - 100);
        on_sleep = [&] { quillo_test::plugin_heartbeat(state, c.reported); };
        recover_lr_common(ctx, false);
        const BatchState b = state.batches->batch.get();
        EXPECT_EQ(b.kind, "lr");
        EXPECT_EQ(b.status, BatchStatus::running);
        EXPECT_EQ(b.name, c.name);
        std::lock_guard lock(state.plugin->queue_mu);
        state.plugin->pending_actions.clear();
    }
}

// Every way a recovery gives up clears both flags and leaves the batch as
// it was; a cancel during the wait ends it without counting.
TEST_F(CrashWatchdogTest, ARecoveryThatCannotFinishGivesUpAndClearsTheFlags) {
    struct Case {
        const char* what;
        bool catalog_known;
        std::optional<std::string> launch_error;
        bool cancel_in_wait;
        std::uint32_t gave_up;
        const char* line;
    };
    const Case cases[] = {
        {"no catalog on record", false, std::nullopt, false, 1,
         "LR crash recovery: no known catalog path \u2014 cannot relaunch"},
        {"the relaunch is refused", true, "no Lightroom", false, 1,
         "LR crash recovery: relaunch failed: {\"detail\":\"no Lightroom\",\"error\":\"lr_launch_failed\""},
        {"no reconnection", true, std::nullopt, false, 1,
         "LR crash recovery: gave up waiting 180s for Lightroom to reconnect"},
        {"cancelled while waiting", true, std::nullopt, true, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quillo_test::set_reported_path(state, std::nullopt);
        if (c.catalog_known) note_lr_catalog(state, "Birds", catalog.string());
        controller->set_launch_result(c.launch_error);
        batch("all", 1000, 0, 0);
        // The open procedure reads the real clock: the plug-in fell silent
        // 100 s before it.
        now = unix_now();
        heartbeat_at(now - 100);
        sleeps.clear();
        on_sleep = [&] {
            if (c.cancel_in_wait && sleeps.size() == 2)
                state.batches->batch.with([](BatchState& b) { b.status = BatchStatus::cancelled; });
        };
        const LrCrashStats before = stats();
        const std::size_t launches = controller->launches().size();
        recover_crashed_lr(ctx);
        EXPECT_FALSE(state.lr_restart_busy->load());
        const BatchState b = state.batches->batch.get();
        EXPECT_FALSE(b.recovering_lr);
        EXPECT_FALSE(b.recycling_lr);
        EXPECT_EQ(b.total, 40u);  // the batch stays as it was
        EXPECT_EQ(stats().gave_up, before.gave_up + c.gave_up);
        EXPECT_EQ(stats().resumed, before.resumed);
        EXPECT_EQ(controller->launches().size(), launches + (c.catalog_known ? 1 : 0));
        if (std::string(c.what) == "no reconnection") {
            // 3 s checks until 180 s have passed.
            EXPECT_EQ(sleeps.size(), 61u);
        }
        if (std::string(c.what) == "cancelled while waiting") EXPECT_EQ(sleeps.size(), 2u);
        if (c.line) EXPECT_NE(log().find(c.line), std::string::npos);
    }
    EXPECT_TRUE(actions().empty());
}

// One recovery or recycle at a time: a second one finds the flag set and
// does nothing.
TEST_F(CrashWatchdogTest, ASecondCrashDuringARecoveryDoesNothing) {
    note_lr_catalog(state, "Birds", catalog.string());
    batch("all", 1000);
    heartbeat_at(now - 100);
    bool inner_ran = false;
    on_sleep = [&] {
        if (inner_ran) return;
        inner_ran = true;
        recover_crashed_lr(ctx);
        recycle_lr(ctx, 9 * kGiB, 16 * kGiB);
        heartbeat_at(now);
    };
    recover_crashed_lr(ctx);
    EXPECT_TRUE(inner_ran);
    EXPECT_EQ(controller->launches().size(), 1u);
    EXPECT_EQ(process->quits(), 0u);
    EXPECT_EQ(stats().resumed, 1u);
    EXPECT_FALSE(state.lr_restart_busy->load());
}

// A recycle quits Lightroom Classic and waits up to 45 s for it to end: a
// slow quit is followed by the recovery, a refused one aborts without a
// relaunch; a batch that ended meanwhile is not recycled.
TEST_F(CrashWatchdogTest, ARecycleWaitsForTheQuitThenRecoversOrAborts) {
    note_lr_catalog(state, "Birds", catalog.string());
    struct Case {
        const char* what;
        std::optional<std::size_t> quit_after_probes;  // none: refused
        BatchStatus status;
        std::size_t quits;
        std::size_t launches;
        std::uint32_t recycled;
    };
    const Case cases[] = {
        {"a slow quit", 5, BatchStatus::running, 1, 1, 1},
        {"a refused quit", std::nullopt, BatchStatus::running, 1, 0, 0},
        {"a batch no longer running", 0, BatchStatus::done, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_process();
        process->script_probes({LrProbe::running});
        if (c.quit_after_probes) process->script_quit_after_probes(*c.quit_after_probes);
        batch("all", 1000, 10, 500, c.status);
        heartbeat_at(now - 100);
        sleeps.clear();
        on_sleep = [&] {
            if (sleeps.back() == std::chrono::seconds(3)) heartbeat_at(now);
        };
        const auto before = stats();
        const std::size_t launches = controller->launches().size();
        const auto started = steady;
        testing::internal::CaptureStderr();
        recycle_lr(ctx, 9 * kGiB, 16 * kGiB);
        const std::string err = testing::internal::GetCapturedStderr();
        // Whole lines on standard error, sizes in mebibytes: 9 GiB of 16 GiB.
        const std::string planned =
            "[quillo] LR memory recycle: Lightroom RSS 9216 MB > 50% of 16384 MB RAM \u2014 planned restart\n";
        const std::string aborted =
            "[quillo] LR memory recycle: Lightroom did not quit within 45s \u2014 aborting (will retry)\n";
        EXPECT_EQ(occurrences(err, planned), c.quits) << err;
        EXPECT_EQ(occurrences(err, aborted), c.quit_after_probes ? 0u : 1u) << err;
        EXPECT_FALSE(state.lr_restart_busy->load());
        EXPECT_EQ(process->quits(), c.quits);
        EXPECT_EQ(controller->launches().size(), launches + c.launches);
        EXPECT_EQ(stats().recycled, before.recycled + c.recycled);
        EXPECT_EQ(stats().gave_up, before.gave_up);
        const BatchState b = state.batches->batch.get();
        EXPECT_FALSE(b.recycling_lr);
        EXPECT_FALSE(b.recovering_lr);
        if (!c.quit_after_probes) {
            // Checked every second until 45 s have passed, then given up.
            EXPECT_GE(steady - started, std::chrono::seconds(45));
            EXPECT_LE(steady - started, std::chrono::seconds(47));
            EXPECT_EQ(b.total, 40u);
        }
    }
}

TEST(LrCrashStats, DiagnosticsMembers) {
    LrCrashStats s;
    EXPECT_EQ(s.to_json(), nlohmann::json::parse(R"({"detected":0,"gaveUp":0,"lastDetectedAt":null,"recycled":0,
                                                    "resumed":0})"));
    s.last_detected_at = 1700000000;
    s.detected = 4;
    s.resumed = 1;
    s.gave_up = 2;
    s.recycled = 3;
    EXPECT_EQ(s.to_json(), nlohmann::json::parse(R"({"detected":4,"gaveUp":2,"lastDetectedAt":1700000000,
                                                    "recycled":3,"resumed":1})"));
}

}  // namespace
