/*
 * Drives the stack index, photo-id expansion and the stack settings over a small two-photo catalog
 * registered in the test database. Lookups run through a pooled read connection, while the tests
 * change the catalog file, the settings or the tables in between to see when the cached index
 * gives way. The cache, the last failure and the settings all hang off the shared state, so each
 * step of a test depends on the steps before it.
 */
#include "app/stacks/stack_index.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/runtime/settings_mirrors.h"
#include "app/stacks/stacks_state.h"
#include "core/migrations/settings_registry.h"
#include "core/support/applog.h"
#include "tests/app/classify/classify_support.h"
#include "tests/core/stacks/stack_catalog.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;

struct StacksCache : ::testing::Test, quillo_test::StateFixture {
    StacksContext ctx{state};
    fs::path cat = tmp / "Birds.lrcat";

    void SetUp() override {
        // The two captures are 1000 ms apart, more than the gaps of 500 and 300 used below, so the
        // one stack expected there cannot come from closeness in time.
        ASSERT_TRUE(quillo_test::stacks::write_stack_catalog(
            cat, {{"G1", "2024-05-01T07:30:12", "S", "1"}, {"G2", "2024-05-01T07:30:13", "S", "2"}}));
        exec(fmt::format("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', '{}', 'lightroom')", cat.string()));
        // The ids must match those written into the catalog file above, since that is what ties
        // the database rows to its photos.
        exec("INSERT INTO images (lr_id, catalog) VALUES ('G1', 'Birds'), ('G2', 'Birds')");
    }
    // The callers hold on to the returned pointers, so a new index cannot reuse an old one's
    // address and comparing pointers tells a hit from a new computation.
    std::shared_ptr<const quillo_core::stacks::StackIndex> get(std::int64_t gap) {
        auto r = state.read_pool->lock();
        return stacks::current_for_gap(ctx, r.conn(), gap);
    }
    std::string log_text() {
        auto p = quillo_core::applog::log_path();
        if (!p) return {};
        std::ifstream in(*p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    static std::size_t count_of(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
        return n;
    }
};

TEST_F(StacksCache, AnIndexIsReusedUntilWhatFeedsItChanges) {
    const auto first = get(500);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->stacks.size(), 1u);
    EXPECT_EQ(get(500), first);  // a hit: the same index
    const auto other_gap = get(300);
    ASSERT_TRUE(other_gap);
    EXPECT_NE(other_gap, first);
    EXPECT_EQ(get(300), other_gap);

    // Each thing the key holds leads to a new computation.
    auto touch = [](const fs::path& p, int seconds) {
        // The shift is relative to the file's own time, so the stamp differs however quickly the
        // test runs.
        fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
    };
    touch(cat, 5);
    const auto after_touch = get(300);
    EXPECT_NE(after_touch, other_gap);
    EXPECT_EQ(get(300), after_touch);
    std::ofstream(cat.string() + "-wal");  // a write-ahead log appears
    const auto after_wal = get(300);
    EXPECT_NE(after_wal, after_touch);
    state.mirrors->rtdetr_min_confidence.set(0.25f);
    const auto after_threshold = get(300);
    EXPECT_NE(after_threshold, after_wal);
    // With G1 excluded only G2 is left, too few for a stack. The result is an index without
    // stacks, not the null that a failure gives.
    exec("INSERT INTO stack_exclusions (lr_id) VALUES ('G1')");
    const auto after_write = get(300);
    ASSERT_TRUE(after_write);
    EXPECT_NE(after_write, after_threshold);
    EXPECT_TRUE(after_write->stacks.empty());
}

TEST_F(StacksCache, ARepeatedFailureReachesTheDurableLogOnceUntilASuccess) {
    const auto good = get(500);
    ASSERT_TRUE(good);
    // Renaming the table makes the computation fail but keeps its rows, so renaming it back is
    // enough to recover.
    exec("ALTER TABLE stack_covers RENAME TO stack_covers_gone");
    const std::string line = "[stacks] compute failed, grids shown without stacks:";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(500), nullptr);
    EXPECT_EQ(count_of(log_text(), line), 1u);
    // The slot keeps what it held.
    EXPECT_EQ(state.stacks->cache.slot.get()->second, good);
    exec("ALTER TABLE stack_covers_gone RENAME TO stack_covers");
    ASSERT_TRUE(get(500));
    // The success has cleared the remembered failure, which is why the same failure below is
    // logged again and the count goes from 1 to 2.
    EXPECT_FALSE(state.stacks->cache.last_failure.get());
    exec("ALTER TABLE stack_covers RENAME TO stack_covers_gone");
    EXPECT_EQ(get(500), nullptr);
    EXPECT_EQ(count_of(log_text(), line), 2u);
}

TEST_F(StacksCache, ExpansionNeedsStacksOn) {
    std::vector<std::string> ids{"G1"};
    {
        auto r = state.read_pool->lock();
        // The list is expanded in place: G1 goes in, and G1 with its stack mate G2 comes out.
        const auto marks = stacks::expand_lr_ids(ctx, r.conn(), ids);
        EXPECT_EQ(ids, (std::vector<std::string>{"G1", "G2"}));
        EXPECT_EQ(marks.size(), 1u);
    }
    state.stacks->settings.enabled = false;
    // The earlier call left two ids here, so the list is reset before showing that expansion
    // leaves it alone when stacks are off.
    ids = {"G1"};
    auto r = state.read_pool->lock();
    EXPECT_TRUE(stacks::expand_lr_ids(ctx, r.conn(), ids).empty());
    EXPECT_EQ(ids, (std::vector<std::string>{"G1"}));
}

}  // namespace

namespace {

TEST_F(StacksCache, TheSettingsRouteUpdatesTheSharedSettingsInPlace) {
    auto w = state.writer->lock();
    auto get = state.settings->build_get(w.conn());
    EXPECT_EQ(get["stacks_intro_due"], true);
    EXPECT_EQ(get["stack_gap_ms"], 500);
    // Values out of range are accepted and clamped: 9000 becomes 5000 here, and 10 becomes 50
    // further down.
    ASSERT_TRUE(state.settings->apply_post(w.conn(), {{"stack_gap_ms", 9000}, {"stacks_enabled", false}}));
    EXPECT_EQ(state.stacks->settings.gap_ms.load(), 5000);
    EXPECT_FALSE(state.stacks->settings.enabled.load());
    get = state.settings->build_get(w.conn());
    EXPECT_EQ(get["stacks_intro_due"], false);
    ASSERT_TRUE(state.settings->apply_post(w.conn(), {{"stacks_enabled", true}, {"stack_gap_ms", 10}}));
    EXPECT_TRUE(state.stacks->settings.enabled.load());
    EXPECT_EQ(state.stacks->settings.gap_ms.load(), 50);
    // Once a choice was stored the introduction is never due again.
    EXPECT_EQ(state.settings->build_get(w.conn())["stacks_intro_due"], false);
    // Only a true is stored for the introduction.
    ASSERT_TRUE(state.settings->apply_post(w.conn(), {{"stacks_intro_seen", false}}));
    EXPECT_EQ(state.settings->build_get(w.conn())["stacks_intro_seen"], false);
}

}  // namespace
