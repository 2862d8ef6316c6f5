/*
 * Checks how an identified photo is assigned to a session, along with three smaller pieces:
 * progress tracking, the in-flight request guard and color label cleanup. The session tests pass
 * explicit times in seconds, so the reuse window is exercised without waiting. Each call goes
 * through the writer connection and the shared state, and a result depends on the calls before it:
 * catalog, time of last use and the new-run flag decide between reuse and a new session. The order
 * of calls within a test therefore matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/batch/batch_state.h"
#include "app/analysis/identify_session.h"
#include "core/db/duckdb.h"
#include "tests/app/wiring/state_fixture.h"

namespace {

using namespace quillo_tauri::server;
namespace db = quillo_core::db;

struct IdentifySessions : ingest_test::StateFixture {
    void SetUp() override {
        StateFixture::SetUp();
        // This flag lives outside the fixture's state, so a value left by an earlier test would
        // otherwise leak into this one.
        UNCLASSIFIED_MAY_HOLD.store(false);
    }
    // The catalog the plug-in named when the photo's request was read.
    std::optional<std::string> current;
    void catalog(std::optional<std::string> name) { current = std::move(name); }
    // The writer lock is held for this call only. A test that already holds it must call
    // resolve_session_for_identify_at directly, as the rollback test does.
    SessionChoice resolve(const std::string& lr_id, std::uint64_t now) {
        auto w = state.writer->lock();
        return resolve_session_for_identify_at(*w, state, current, lr_id, now);
    }
    std::int64_t image_count(std::int64_t session) {
        // A missing row gives -1, which no expected count can match.
        return i64("SELECT image_count FROM sessions WHERE id = ?", db::params(session)).value_or(-1);
    }
};

TEST_F(IdentifySessions, ReusedForOneCatalogWithinTwoMinutes) {
    catalog("A");
    const auto a = resolve("p1", 1000);
    const auto b = resolve("p2", 1100);
    const auto c = resolve("p3", 1230);  // 130 s after the last use
    EXPECT_EQ(a.catalog, "A");
    EXPECT_EQ(a.session_id, b.session_id);
    EXPECT_NE(b.session_id, c.session_id);
    EXPECT_EQ(image_count(a.session_id), 2);
    EXPECT_EQ(image_count(c.session_id), 1);
    EXPECT_EQ(str("SELECT source FROM sessions WHERE id = ?", db::params(c.session_id)), "lr_plugin");
    EXPECT_FALSE(UNCLASSIFIED_MAY_HOLD.load());
}

// All times here lie within 20 s, so the reuse window cannot explain a new session; only the
// catalog change or the flag can.
TEST_F(IdentifySessions, NewCatalogOrNewRunOpensASession) {
    catalog("A");
    const auto a = resolve("p1", 1000);
    catalog("B");
    const auto b = resolve("p2", 1010);
    EXPECT_NE(a.session_id, b.session_id);
    EXPECT_EQ(b.catalog, "B");

    const auto same = resolve("p3", 1015);
    EXPECT_EQ(same.session_id, b.session_id);
    // The flag works once: the next resolve opens a session despite the unchanged catalog, then
    // clears it.
    state.identify->identify_new_run.set(true);
    const auto fresh = resolve("p4", 1020);
    EXPECT_NE(fresh.session_id, b.session_id);
    EXPECT_FALSE(state.identify->identify_new_run.get());
}

// Times are unsigned, so a plain 10 - 5000 would wrap to a huge delay and open a new session.
TEST_F(IdentifySessions, ClockGoingBackCountsAsNoDelay) {
    catalog("A");
    const auto a = resolve("p1", 5000);
    EXPECT_EQ(resolve("p2", 10).session_id, a.session_id);
}

TEST_F(IdentifySessions, UnknownCatalogFilesUnderThePlaceholder) {
    for (const auto& name : std::vector<std::optional<std::string>>{std::nullopt, std::string()}) {
        // Cleared on each pass, so the empty name must raise the flag itself rather than inherit
        // it from the nullopt pass.
        UNCLASSIFIED_MAY_HOLD.store(false);
        catalog(name);
        const auto s = resolve("p-" + std::to_string(name.has_value()), 1000);
        EXPECT_EQ(s.catalog, "Non classé");
        EXPECT_EQ(str("SELECT catalog FROM sessions WHERE id = ?", db::params(s.session_id)), "Non classé");
        EXPECT_TRUE(UNCLASSIFIED_MAY_HOLD.load());
    }
}

TEST_F(IdentifySessions, StoredPhotoKeepsItsSessionAndLeavesTheNewRunFlag) {
    // Session 42 has no row in sessions, so the final count of 0 shows that none was opened.
    exec("INSERT INTO images (lr_id, session_id, catalog) VALUES ('old', 42, 'Z')");
    catalog("A");
    state.identify->identify_new_run.set(true);
    const auto s = resolve("old", 1000);
    EXPECT_EQ(s.session_id, 42);
    EXPECT_EQ(s.catalog, "A");
    EXPECT_TRUE(state.identify->identify_new_run.get());
    EXPECT_EQ(i64("SELECT COUNT(*) FROM sessions"), 0);
}

// A session opened inside a transaction that rolls back was never stored:
// the next photo must not be filed under its id.
TEST_F(IdentifySessions, SessionOfARolledBackTransactionIsNotReused) {
    catalog("A");
    std::int64_t lost = 0;
    {
        auto w = state.writer->lock();
        auto tx = db::Transaction::begin(*w);
        ASSERT_TRUE(tx);
        lost = resolve_session_for_identify_at(*w, state, current, "p1", 1000).session_id;
        tx->rollback();
    }
    EXPECT_EQ(i64("SELECT COUNT(*) FROM sessions"), 0);
    // Only 10 s later with the same catalog, so a remembered id would have been reused here.
    const auto next = resolve("p2", 1010);
    EXPECT_NE(next.session_id, lost);
    EXPECT_EQ(image_count(next.session_id), 1);
    EXPECT_EQ(resolve("p3", 1020).session_id, next.session_id);
}

// Only the index is a maximum: 3 after 7 leaves 7, while total, label and time take the latest
// values, even an absent label.
TEST(ProcessingProgressTest, AdvanceKeepsTheHighestIndex) {
    ProcessingProgress p;
    p.rerun_active = true;
    p.advance(7, 10, std::string("a.jpg"), 100);
    p.advance(3, 12, std::nullopt, 105);
    EXPECT_EQ(p.max_index, 7u);
    EXPECT_EQ(p.total, 12u);
    EXPECT_EQ(p.label, std::nullopt);
    EXPECT_EQ(p.updated_at, 105u);
    EXPECT_TRUE(p.rerun_active);
}

TEST(IdentifyGuardTest, CountsOverlappingRequestsAndLogsTheirTiming) {
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto perf = std::make_shared<PerfStore>();
    const auto t0 = std::chrono::steady_clock::now();
    std::string first_line;
    {
        // Optional, so that this guard can end while the second is still alive.
        auto first = std::make_optional<IdentifyGuard>("first", t0, counter, perf);
        IdentifyGuard second("second", t0, counter, perf);
        // Still 1 although the counter is now 2: each guard keeps the count from its own start.
        EXPECT_EQ(first->inflight(), 1u);
        EXPECT_EQ(second.inflight(), 2u);
        testing::internal::CaptureStderr();
        first.reset();
        first_line = testing::internal::GetCapturedStderr();
        EXPECT_EQ(counter->load(), 1u);
        // The timing reaches the metrics the guard was handed.
        EXPECT_EQ(perf->with([](const PerfMetrics& m) { return m.last_lr_id; }), "first");
    }
    EXPECT_EQ(counter->load(), 0u);
    EXPECT_NE(first_line.find("stage=identify lr_id=first e2e_ms="), std::string::npos) << first_line;
    EXPECT_NE(first_line.find(" inflight=1 after=1"), std::string::npos) << first_line;

    // A counter already at zero stays there.
    {
        IdentifyGuard g("x", t0, counter, perf);
        // The guard's destructor now meets zero; an unchecked unsigned decrement would wrap to the
        // maximum value.
        counter->store(0);
    }
    EXPECT_EQ(counter->load(), 0u);
}

// Trimming covers Unicode spaces and lowercasing covers accented letters; blank text, gray in
// either spelling and "None" all count as no label.
TEST(CleanColorLabel, Table) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> want;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                           {"Yellow", "yellow"},
                                           {"   ", std::nullopt},
                                           {"\u00a0Red\u3000", "red"},
                                           {"GREY", std::nullopt},
                                           {" gray ", std::nullopt},
                                           {"None", std::nullopt},
                                           {"ÉTÉ", "été"},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(clean_color_label(c.in), c.want) << c.in.value_or("<none>");
    }
}

}  // namespace
