#include "app/home_index/home_index_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/home_index/warmer.h"
#include "core/home_index/worker_start.h"
#include "core/db/gate.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

using namespace quillo_tauri::server;
namespace db = quillo_core::db;

namespace {

constexpr std::int64_t kSecond = 1000;

// A real writer and read pool over a file, one clock for the data
// generation and the slot, and a count of the builds.
struct SlotFixture : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    db::DbGate gate;
    std::atomic<int> builds{0};
    std::atomic<bool> fail_builds{false};
    std::shared_ptr<HomeIndexSlot> slot;

    void SetUp() override {
        auto c = clock;
        auto g = db::DbGate::open((dir / "quillo.duckdb").string(), {}, [c] { return c->load(); });
        ASSERT_TRUE(g) << g.error().to_string();
        gate = std::move(*g);
        {
            auto w = gate.writer->lock();
            ASSERT_TRUE(quillo_test::copy_migrated_schema(*w));
        }
        slot = std::make_shared<HomeIndexSlot>([c] { return c->load(); },
                                               [this](db::Connection& conn, std::uint64_t generation)
                                                   -> quillo_core::Result<HomeIndex> {
                                                   ++builds;
                                                   if (fail_builds) return quillo_core::fail("no\nway");
                                                   return HomeIndex::build(conn, generation);
                                               });
        SERVED_STALE.reset();
    }

    void advance(std::int64_t ms) { *clock += ms; }

    void write(bool background = false) {
        db::BackgroundWritesScope scope(background);
        auto w = gate.writer->lock();
        static int n = 0;
        ASSERT_TRUE(w->execute("INSERT INTO images (lr_id) VALUES (?)", db::params("p" + std::to_string(++n))));
    }

    std::shared_ptr<const HomeIndex> ask() {
        auto r = gate.read_pool->lock();
        return slot->get(r.conn(), *gate.data_gen);
    }
};

TEST_F(SlotFixture, FirstRequestBuildsAndAnUnchangedGenerationSharesIt) {
    write();
    testing::internal::CaptureStderr();
    auto first = ask();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->photo_count(), 1u);
    EXPECT_NE(err.find("[quillo] home index: 1 photos, 0 detections in "), std::string::npos) << err;
    advance(30 * kSecond);
    auto second = ask();
    EXPECT_EQ(second, first);
    EXPECT_EQ(builds, 1);
    EXPECT_FALSE(SERVED_STALE);
}

TEST_F(SlotFixture, AForegroundWriteRebuilds) {
    ask();
    advance(10 * kSecond);
    write();
    auto ix = ask();
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(ix->photo_count(), 1u);
    EXPECT_EQ(ix->generation, gate.data_gen->generation());
    EXPECT_FALSE(SERVED_STALE);
}

// Background writes lag until 45 s after the build; a foreground write
// among them ends the lag.
TEST_F(SlotFixture, BackgroundWritesAreServedStaleUntilFortyFiveSeconds) {
    auto built = ask();
    const auto generation = built->generation;
    advance(30 * kSecond);
    for (int k = 0; k < 3; ++k) write(true);
    EXPECT_EQ(ask(), built);
    EXPECT_EQ(SERVED_STALE, generation);
    EXPECT_EQ(builds, 1);
    // The warmer asks without marking.
    SERVED_STALE.reset();
    {
        auto r = gate.read_pool->lock();
        EXPECT_EQ(slot->current_or_build(r.conn(), *gate.data_gen, false), built);
    }
    EXPECT_FALSE(SERVED_STALE);

    advance(15 * kSecond);  // 45 s after the build
    auto rebuilt = ask();
    EXPECT_NE(rebuilt, built);
    EXPECT_EQ(rebuilt->photo_count(), 3u);
    EXPECT_EQ(builds, 2);

    advance(kSecond);
    write(true);
    write(false);
    EXPECT_NE(ask(), rebuilt);
    EXPECT_EQ(builds, 3);
}

// A read that overlaps a background pass's commit sees the files change
// and moves the generation when it ends; that adds no foreground write, so
// the copy still lags acceptably instead of being rebuilt after every read.
TEST_F(SlotFixture, AReadOverlappingABackgroundWriteKeepsTheLag) {
    auto built = ask();
    advance(10 * kSecond);
    for (int k = 0; k < 2; ++k) {
        auto r = gate.read_pool->lock();
        ASSERT_TRUE(r->query("SELECT count(*) FROM images"));
        write(true);
    }
    EXPECT_GT(gate.data_gen->generation(), built->generation + 2);
    EXPECT_EQ(ask(), built);
    EXPECT_EQ(builds, 1);
    // A foreground write seen by such a read still ends the lag.
    {
        auto r = gate.read_pool->lock();
        write(false);
    }
    EXPECT_NE(ask(), built);
    EXPECT_EQ(builds, 2);
}

TEST_F(SlotFixture, ABusyAnalysisLagsWhateverIsWritten) {
    auto built = ask();
    slot->busy = true;
    advance(44 * kSecond);
    write();
    EXPECT_EQ(ask(), built);
    EXPECT_EQ(SERVED_STALE, built->generation);
    advance(kSecond);
    EXPECT_NE(ask(), built);
    EXPECT_EQ(builds, 2);
}

// A burst of writes: a marking request is served a copy up to 60 s old.
TEST_F(SlotFixture, AFloodIsServedAYoungCopy) {
    auto built = ask();
    advance(45 * kSecond);
    for (int second = 46; second <= 60; ++second) {
        advance(kSecond);
        write();
        if (second < 50) continue;
        ASSERT_TRUE(gate.data_gen->in_flood());
        SERVED_STALE.reset();
        auto got = ask();
        if (second < 60) {
            EXPECT_EQ(got, built) << second;
            EXPECT_EQ(SERVED_STALE, built->generation);
        } else {
            EXPECT_NE(got, built);
        }
    }
    EXPECT_EQ(builds, 2);
    // The warmer never lags through a flood.
    advance(kSecond);
    write();
    ASSERT_TRUE(gate.data_gen->in_flood());
    auto r = gate.read_pool->lock();
    slot->current_or_build(r.conn(), *gate.data_gen, false);
    EXPECT_EQ(builds, 3);
}

TEST_F(SlotFixture, ACrowdAfterOneWriteCausesOneBuild) {
    auto built = ask();
    write();
    std::vector<std::shared_ptr<const HomeIndex>> got(32);
    {
        std::vector<std::jthread> crowd;
        for (std::size_t k = 0; k < got.size(); ++k) crowd.emplace_back([&, k] { got[k] = ask(); });
    }
    EXPECT_EQ(builds, 2);
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_NE(got[0], built);
}

TEST_F(SlotFixture, AFailedBuildKeepsTheCopyItHad) {
    auto built = ask();
    advance(10 * kSecond);
    write();
    fail_builds = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ask(), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[quillo] home index build failed: no way\n");
    EXPECT_EQ(slot->current_index(), built);
    EXPECT_EQ(slot->built_index().finished_at, 1'000'000);
    // The next stale request tries again.
    fail_builds = false;
    auto rebuilt = ask();
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(builds, 3);
}

// A build whose second worker thread cannot start answers no index and
// holds nothing after it: the build lock and the pooled reader are free,
// so the next request builds.
TEST_F(SlotFixture, AWorkerThatCannotStartFailsTheBuildAndHoldsNothing) {
    write();
    struct Clear {
        ~Clear() { quillo_core::home_index::fail_worker_start_for_tests(std::nullopt); }
    } clear;
    quillo_core::home_index::fail_worker_start_for_tests(
        std::min<std::size_t>(1, quillo_core::home_index::worker_count() - 1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(ask(), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quillo] home index build failed: worker"), std::string::npos) << err;
    quillo_core::home_index::fail_worker_start_for_tests(std::nullopt);
    auto rebuilt = ask();
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->photo_count(), 1u);
    EXPECT_EQ(builds, 2);
}

TEST_F(SlotFixture, NowMsReadsTheDatabaseClockOrNothing) {
    auto r = gate.read_pool->lock();
    auto now = now_ms(r.conn());
    ASSERT_TRUE(now);
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    EXPECT_LT(std::abs(*now - wall), 60'000);
    db::Connection closed;
    EXPECT_EQ(now_ms(closed), std::nullopt);
}

TEST(HomeIndexSlot, YoungAndLagging) {
    struct {
        std::optional<std::int64_t> finished;
        bool young, lagging;
    } cases[] = {{std::nullopt, false, true}, {0, true, false},         {-44'999, true, false},
                 {-45'000, true, true},       {-59'999, true, true},    {-60'000, false, true}};
    for (const auto& c : cases) {
        Built b;
        b.finished_at = c.finished;
        EXPECT_EQ(young(b, 0), c.young);
        EXPECT_EQ(lagging(b, 0), c.lagging);
    }
}

// The warmer rebuilds in its first cycle a whole second after a write when
// the copy was asked for, never when it was not asked for in 600 s.
TEST_F(SlotFixture, TheWarmerRebuildsWhatWasAskedForOnceWritesSettle) {
    WarmerDeps deps;
    deps.data_gen = gate.data_gen;
    deps.slot = slot;
    deps.read_pool = gate.read_pool;
    Warmer warmer(deps);
    EXPECT_FALSE(warmer.cycle());  // nothing asked
    auto built = ask();
    write();
    EXPECT_FALSE(warmer.cycle());  // the write is not a second old
    advance(999);
    EXPECT_FALSE(warmer.cycle());
    advance(1);
    EXPECT_TRUE(warmer.cycle());
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(slot->current_index()->generation, gate.data_gen->generation());
    EXPECT_FALSE(warmer.cycle());  // fresh

    // Ten minutes without a request: writes leave it alone.
    advance(600 * kSecond);
    write();
    advance(5 * kSecond);
    EXPECT_FALSE(warmer.cycle());
    EXPECT_EQ(builds, 2);
}

// The warmer takes the removal gate's shared side like every reader: a
// removal waiting behind a reader goes before the warmer's build, and the
// build follows once the removal is done.
TEST_F(SlotFixture, AWaitingRemovalGoesBeforeTheWarmer) {
    quillo_core::sync::FairRwLock removal_gate;
    WarmerDeps deps;
    deps.data_gen = gate.data_gen;
    deps.slot = slot;
    deps.read_pool = gate.read_pool;
    deps.removal_gate = &removal_gate;
    Warmer warmer(deps);
    auto built = ask();
    write();
    EXPECT_FALSE(warmer.cycle());  // sees the write
    advance(kSecond);

    std::atomic<bool> removing{false}, removed{false}, warmed{false};
    std::atomic<int> builds_when_removed{-1};
    auto reader = std::make_unique<quillo_core::sync::FairRwLock::ReadGuard>(removal_gate.read());
    std::thread removal([&] {
        removing = true;
        auto exclusive = removal_gate.write();
        builds_when_removed = builds.load();
        removed = true;
    });
    while (!removing) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the removal is queued
    std::thread warm([&] { warmed = warmer.cycle(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed);
    EXPECT_EQ(builds, 1);  // the warmer waits behind the removal
    reader.reset();
    removal.join();
    warm.join();
    EXPECT_EQ(builds_when_removed, 1);
    EXPECT_TRUE(warmed);
    EXPECT_EQ(builds, 2);
}

}  // namespace
