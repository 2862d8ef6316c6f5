/*
 * Tests the bookkeeping of photos being ingested, the reports raised when that work stops moving,
 * and the pausing of a batch. Trackers enter a task in a shared map and take it out when they end;
 * the quit wait and the watchdog both judge progress from that map. The watchdog is given the time
 * by its caller, so minutes of stall pass here without sleeping. The batch tests write the shared
 * batch state directly, then look at what the halt and the source check make of it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/batch/batch_state.h"
#include "app/analysis/batch_halt.h"
#include "app/analysis/identify_session.h"
#include "app/analysis/stall_watchdog.h"
#include "core/sources/source_health.h"
#include "tests/app/wiring/state_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace quillo_tauri::server;

// Counts matches that do not overlap, stepping on by the length of `what`; that text must not be
// empty, or the step would be zero and the loop would not end.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

TEST(IngestTracker, RegistersStagesAndUnregisters) {
    auto tasks = std::make_shared<IngestTasks>(16);
    {
        auto a = IngestTracker::start(tasks, "a");
        auto b = IngestTracker::start(tasks, "b");
        EXPECT_NE(a.id(), b.id());
        b.stage("persist");
        auto map = tasks->tasks.get();
        ASSERT_EQ(map.size(), 2u);
        EXPECT_EQ(map.at(a.id()).stage, "spawned");
        EXPECT_EQ(map.at(b.id()).stage, "persist");
        EXPECT_EQ(map.at(b.id()).lr_id, "b");
        // Moving a tracker hands its entry over: the map still holds two tasks, and the moved-from
        // object must not remove anything when the scope ends.
        auto moved = std::move(a);
        EXPECT_EQ(tasks->tasks.get().size(), 2u);
    }
    EXPECT_TRUE(tasks->tasks.get().empty());
}

// At quit, photos answered as received are waited for as long as their
// stores move, however long that takes; only a store that stopped moving
// is given up.
TEST(IngestTracker, TheQuitWaitsForMovingStoresAndGivesUpOnlyOnAStalledOne) {
    auto tasks = std::make_shared<IngestTasks>(16);
    // Optionals let the thread end one tracker at a time with reset() while the vector itself
    // keeps its size.
    std::vector<std::optional<IngestTracker>> storing;
    for (int i = 0; i < 8; ++i) {
        storing.emplace_back(IngestTracker::start(tasks, "p" + std::to_string(i)));
        storing.back()->stage("persist");
    }
    // One store ends every 150 ms: 1.2 s in all, twice the stall limit.
    std::thread stores([&] {
        for (auto& t : storing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            t.reset();
        }
    });
    // The limit runs from the last store that ended, not from the start of the wait: gaps of 150
    // ms stay well under 600 ms, so none of the eight is given up.
    EXPECT_EQ(wait_for_stored_photos(*tasks, std::chrono::milliseconds(600)), 0u);
    stores.join();

    auto stuck = IngestTracker::start(tasks, "stuck");
    stuck.stage("persist");
    // This task is in flight too but already past its store, so the wait below counts one
    // abandoned photo, not two.
    auto naming = IngestTracker::start(tasks, "stored");
    naming.stage("bioclip_wait");
    EXPECT_EQ(wait_for_stored_photos(*tasks, std::chrono::milliseconds(100)), 1u);
}

TEST(StallWatchdog, OneReportPerStallThenOneClearedLine) {
    auto tasks = std::make_shared<IngestTasks>(16);
    StallWatchdog dog(tasks);
    const std::uint64_t t0 = unix_secs_now();
    auto stuck = std::make_optional(IngestTracker::start(tasks, "stuck"));
    // Held to the end of the test, apart from the tracker, which is why the cleared line still
    // says 15/16 after the task has gone.
    auto permit = tasks->ingest_permits.acquire();

    // One second short of the 120 s threshold, so nothing is reported yet.
    EXPECT_EQ(dog.check(t0 + 119), std::nullopt);
    auto report = dog.check(t0 + 130);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->starts_with("INGEST STALL — /identify is wedged: 15/16 ingest permits free, 1 task(s) in "
                                    "flight, oldest stage age 130s (threshold 120s)."))
        << *report;
    EXPECT_NE(report->find("\n    lr_id=stuck stage=spawned stage_age=130s task_age=130s"), std::string::npos);
    EXPECT_NE(report->find("\n    stages: {\"spawned\": 1}  bioclip_sem_free=3 persist_sem_free=4"),
              std::string::npos)
        << *report;
    // Forty more checks, 15 s apart and up to t0 + 730, stay silent because this stall has been
    // reported already.
    for (std::uint64_t m = 1; m <= 40; ++m) EXPECT_EQ(dog.check(t0 + 130 + m * 15), std::nullopt);
    // Ending the tracker empties the map; the next check says so once and the one after it returns
    // nothing.
    stuck.reset();
    EXPECT_EQ(dog.check(t0 + 800), "INGEST STALL CLEARED — 15/16 ingest permits free, 0 task(s) in flight");
    EXPECT_EQ(dog.check(t0 + 815), std::nullopt);
}

// With more stuck tasks than lines, the ones stuck longest are listed,
// newest stage first; the stage counts cover every task.
TEST(StallWatchdog, ListsTheLongestStuckAndCountsAll) {
    auto tasks = std::make_shared<IngestTasks>(16);
    StallWatchdog dog(tasks);
    const std::uint64_t now = 100'000;
    // The map is filled by hand to choose the ages: task i entered its stage 200 + i seconds ago,
    // so t0 is the newest at 200 s and t29 the oldest at 229 s.
    tasks->tasks.with([&](auto& map) {
        for (std::uint64_t i = 0; i < 30; ++i)
            map[i] = IngestInflight{fmt::format("t{}", i), i % 2 ? "bioclip" : "persist", now - 200 - i, now - 300};
    });
    auto report = dog.check(now);
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("oldest stage age 229s"), std::string::npos);
    // Thirty tasks against 24 lines leaves out six, t0 to t5, whose stages are the most recent.
    EXPECT_EQ(count_of(*report, "\n    lr_id="), 24u);
    EXPECT_EQ(report->find("lr_id=t5 "), std::string::npos);  // among the six newest stages
    const auto first = report->find("lr_id=t6 ");
    const auto last = report->find("lr_id=t29 ");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(first, last);
    EXPECT_NE(report->find("stages: {\"bioclip\": 15, \"persist\": 15}"), std::string::npos) << *report;
}

TEST(StallWatchdog, CapacityFromTheEnvironment) {
    struct Case {
        const char* value;
        std::size_t want;
    };
    // Zero, text and a negative number fall back to 16, while a leading plus sign is accepted.
    for (const auto& c : std::vector<Case>{{nullptr, 16}, {"0", 16}, {"abc", 16}, {"+8", 8}, {"40", 40}, {"-2", 16}}) {
        quillo_test::ScopedEnv env("QUILLO_INGEST_INFLIGHT", c.value);
        EXPECT_EQ(ingest_inflight_capacity(), c.want) << (c.value ? c.value : "-");
    }
}

struct BatchFixture : ingest_test::StateFixture {
    // Puts the batch at 3 of 9 photos, the figures the pause line prints. `halted` is left as it
    // was, so a test that needs it empty clears it.
    void batch(BatchStatus status, BatchControl control = BatchControl::run) {
        state.batches->batch.with([&](BatchState& b) {
            b.status = status;
            b.control = control;
            b.done = 3;
            b.total = 9;
        });
    }
};

TEST_F(BatchFixture, HaltPausesOnlyARunningBatch) {
    batch(BatchStatus::running);
    testing::internal::CaptureStderr();
    halt_batch(state, "source_not_found: gone", "Why.");
    const auto err = testing::internal::GetCapturedStderr();
    auto b = state.batches->batch.get();
    EXPECT_EQ(b.status, BatchStatus::paused);
    EXPECT_EQ(b.control, BatchControl::pause);
    EXPECT_EQ(b.halted, "source_not_found: gone");
    EXPECT_NE(err.find("BATCH PAUSED (source_not_found: gone) — 3/9 photos. Why."), std::string::npos) << err;

    for (auto status : {BatchStatus::paused, BatchStatus::cancelled, BatchStatus::done, BatchStatus::idle}) {
        batch(status);
        // The halt above left its reason here; without this the check for an empty reason would
        // fail on the old text.
        state.batches->batch.with([](BatchState& b) { b.halted.clear(); });
        testing::internal::CaptureStderr();
        halt_batch(state, "x", "y");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(state.batches->batch.get().status, status);
        EXPECT_EQ(state.batches->batch.get().halted, "");
    }
}

TEST_F(BatchFixture, WaitingOnAnUnreachableSource) {
    const std::string gone = (tmp / "unplugged").string();
    const std::string here = tmp.path().string();
    // Roots answer as the file system says; the probe counts its calls.
    auto probes = std::make_shared<std::atomic<int>>(0);
    quillo_core::source_health::Reachability::Options opts;
    // The probe holds its own share of the counter, so the count stays valid for as long as the
    // probe exists.
    opts.probe = [probes](const std::string& root) {
        probes->fetch_add(1);
        return std::filesystem::exists(root);
    };
    state.reachability = quillo_core::source_health::Reachability::create(opts);
    // Fills the cache before the first question, so the answers below rest on a known result for
    // the missing folder.
    state.reachability->refresh(std::span<const std::string>(&gone, 1), std::chrono::seconds(1));
    // A missing folder read as reachable is the fault this test is here to catch.
    ASSERT_FALSE(state.reachability->reachable(gone)) << "the reachability cache calls a missing folder reachable";
    BatchState b;
    b.status = BatchStatus::paused;
    b.source_path = gone;
    // The refresh may have probed already, so the count is compared with this value and not with
    // zero.
    const int before = probes->load();
    EXPECT_EQ(stall_waiting_on_source(state, b, 29), std::nullopt);
    EXPECT_EQ(probes->load(), before);  // no probe below 30 s
    EXPECT_EQ(stall_waiting_on_source(state, b, 30), "source");

    struct Case {
        const char* name;
        void (*change)(BatchState&);
    };
    // Every case changes one thing in a state that answers "source", and asks at 60 s, past the 30
    // s limit, so the empty answer comes from that change and not from the age.
    for (const auto& c : std::vector<Case>{
             {"halted", [](BatchState& x) { x.halted = "source_not_found: x"; }},
             {"icloud", [](BatchState& x) { x.icloud_waiting = 2; }},
             {"done", [](BatchState& x) { x.status = BatchStatus::done; }},
             {"no folder", [](BatchState& x) { x.source_path.clear(); }},
         }) {
        BatchState v = b;
        c.change(v);
        EXPECT_EQ(stall_waiting_on_source(state, v, 60), std::nullopt) << c.name;
    }
    // A folder that exists gives no reason to wait, even after 60 s.
    b.source_path = here;
    b.status = BatchStatus::running;
    EXPECT_EQ(stall_waiting_on_source(state, b, 60), std::nullopt);
}

}  // namespace
