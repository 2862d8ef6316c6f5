// Crash safety of the user's stack choices: a child process chooses a cover
// for every stack of a few hundred three-frame stacks, and between them pulls
// groups of frames out of their stacks or puts them back, each request as
// the routes run it. It is killed at a random point, ten times. After each
// kill the database opens, every stack has at most one chosen cover, a stack
// the child saw covered still has exactly one, and every group of frames one
// request named is excluded whole or not at all.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "app/stacks/routes.h"
#include "app/stacks/stacks_state.h"
#include "tests/app/wiring/state_fixture.h"
#include "tests/support/crash_child.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;

namespace {

constexpr const char* kDirEnv = "QUILLO_STACK_CHOICES_CRASH_DIR";
const int kStacks = quillo_test::kSanitized ? 20 : 40;
const int kRounds = quillo_test::kSanitized ? 3 : 10;
constexpr int kGroup = 10;  // stacks whose third frames one exclusion request names

std::string frame(int stack, int k) { return "p" + std::to_string(stack * 3 + k); }

// The third frames of the stacks of group g.
std::vector<std::string> group_frames(int g) {
    std::vector<std::string> out;
    for (int s = g * kGroup; s < std::min(kStacks, (g + 1) * kGroup); ++s) out.push_back(frame(s, 2));
    return out;
}

}  // namespace

TEST(StackChoicesCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = ingest_test::open_state_in(dir);
    if (!state) ::_exit(3);
    state->stacks->cache.align_running = true;  // no alignment pass beside the requests
    const srv::StacksContext ctx(*state);
    quillo_test::tell_parent("ready");
    // Frames 0 and 1 of each stack take turns as its cover, so a stack
    // covered once is covered again over its previous choice; every group
    // of third frames is pulled out, put back and pulled out again after
    // each stack of the group.
    for (int s = 0; s < kStacks; ++s) {
        for (int k : {0, 1}) {
            auto done = srv::stacks::choose_cover(ctx, frame(s, k));
            if (!done || !*done) ::_exit(4);
        }
        quillo_test::tell_parent("c" + std::to_string(s));
        for (bool excluded : {true, false, true})
            if (!srv::stacks::set_excluded(ctx, {group_frames(s / kGroup), excluded})) ::_exit(5);
    }
    quillo_test::tell_parent("done");
    ::_exit(0);
}

TEST(StackChoicesCrash, KilledMidRequestsCoversStayOneAndExclusionsWhole) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    {
        auto state = ingest_test::open_state_in(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, kind) VALUES ('Walks', 'folder')"));
        // Stack s: frames 400 ms apart, stacks 10 s apart, no box.
        ASSERT_TRUE(w->execute(
            "INSERT INTO images (lr_id, catalog, camera_model, captured_at) SELECT 'p' || i, 'Walks', 'EOS R5', "
            "TIMESTAMP '2024-05-01 07:00:00' + to_milliseconds((i // 3) * 10000 + (i % 3) * 400) FROM range(?) t(i)",
            quillo_core::db::params(kStacks * 3)));
    }
    auto reset = [&] {
        auto state = ingest_test::open_state_in(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        ASSERT_TRUE(w->exec("DELETE FROM stack_covers"));
        ASSERT_TRUE(w->exec("DELETE FROM stack_exclusions"));
    };
    auto check = [&](const std::vector<std::string>& told) {
        auto state = ingest_test::open_state_in(dir.path());
        ASSERT_TRUE(state) << "the database does not open";
        auto r = state->read_pool->lock();
        std::set<std::string> covers, excluded;
        for (auto [table, into] : {std::pair{"stack_covers", &covers}, std::pair{"stack_exclusions", &excluded}}) {
            auto rows = r->query(fmt::format("SELECT lr_id FROM {}", table));
            ASSERT_TRUE(rows);
            auto all = rows->rows();
            ASSERT_TRUE(all);
            for (const auto& row : *all) into->insert(row.str(0));
        }
        std::set<int> seen_covered;
        for (const auto& line : told)
            if (line.starts_with("c")) seen_covered.insert(std::stoi(line.substr(1)));
        for (int s = 0; s < kStacks; ++s) {
            const int n = static_cast<int>(covers.count(frame(s, 0)) + covers.count(frame(s, 1)) +
                                           covers.count(frame(s, 2)));
            EXPECT_LE(n, 1) << "stack " << s << " has " << n << " covers";
            if (seen_covered.contains(s)) {
                EXPECT_EQ(n, 1) << "stack " << s << " lost its cover";
            }
        }
        for (int g = 0; g * kGroup < kStacks; ++g) {
            std::size_t n = 0;
            const auto frames = group_frames(g);
            for (const auto& f : frames) n += excluded.count(f);
            EXPECT_TRUE(n == 0 || n == frames.size()) << "group " << g << ": " << n << " of " << frames.size();
        }
    };

    // One whole run says how long the kills have to land in.
    reset();
    long whole_ms = 0;
    {
        quillo_test::CrashChild child("StackChoicesCrashChild.Run", {{kDirEnv, dir.path().string()}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(child.wait_for_line("done"));
        whole_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
        child.kill();
        check(child.lines());
    }
    std::mt19937 rng(2027);
    int killed = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        reset();
        if (HasFatalFailure()) return;
        quillo_test::CrashChild child("StackChoicesCrashChild.Run", {{kDirEnv, dir.path().string()}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % std::max(whole_ms, 50L)));
        child.kill();
        killed += child.killed_by_signal();
        check(child.lines());
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(killed, 0);
}
