// Crash safety of the alignment pass: a child process runs one pass over
// 500 three-frame stacks (fewer under the sanitizers) and is killed at a
// random point, ten times. After each kill the database opens, every box's
// candidates_geo is NULL, the text it held before, or a whole stack
// proposal, and every box of every stack keeps its stored embedding.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/models/species_slot.h"
#include "app/stacks/align.h"
#include "app/stacks/stacks_state.h"
#include "core/stacks/stack_species/embeddings.h"
#include "tests/app/classify/classify_support.h"
#include "tests/app/wiring/state_fixture.h"
#include "tests/support/crash_child.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
namespace srv = quillo_tauri::server;
namespace ss = quillo_core::stack_species;
using nlohmann::json;

namespace {

// The variable hands the database directory to the child and also tells the two processes apart:
// the child test skips without it, the parent test skips with it.
constexpr const char* kDirEnv = "QUILLO_ALIGN_CRASH_DIR";
const int kStacks = quillo_test::kSanitized ? 60 : 500;
// This text has no "stack" entry, and check() recognises it by exact comparison.
constexpr const char* kOld = R"([{"label":"Old guess","confidence":0.2}])";

}  // namespace

TEST(AlignCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = ingest_test::open_state_in(dir);
    // Leaving before "ready" makes the parent's wait for that line fail, so a child that could not
    // open the state is not taken for a killed one.
    if (!state) ::_exit(3);
    auto engine = quillo_test::test_engine(fs::path(dir) / "engine", false);
    {
        std::lock_guard lock(state->species->mu);
        state->species->engine = engine;
    }
    state->stacks->cache.align_running = true;  // this pass only
    // The line is sent only once the state and the engine are in place, so the measured time and
    // the random kills cover the pass and not the start-up.
    quillo_test::tell_parent("ready");
    srv::stacks::align_stacks(*state);
    quillo_test::tell_parent("done");
    ::_exit(0);
}

TEST(AlignCrash, KilledMidPassEveryProposalIsWholeAndNoEmbeddingIsLost) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    {
        // The state and its writer lock end with this block, so this process has let go of the
        // database before a child opens it. reset() and check() keep to the same rule.
        auto state = ingest_test::open_state_in(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, kind) VALUES ('Walks', 'folder')"));
        // Stack s: frames 400 ms apart, stacks 10 s apart, one box a frame.
        ASSERT_TRUE(w->execute(
            "INSERT INTO images (lr_id, catalog, camera_model, captured_at) SELECT 'p' || i, 'Walks', 'EOS R5', "
            "TIMESTAMP '2024-05-01 07:00:00' + to_milliseconds((i // 3) * 10000 + (i % 3) * 400) FROM range(?) t(i)",
            quillo_core::db::params(kStacks * 3)));
        // Each image gets one box, and its label is the one every proposal must later name under
        // "was".
        ASSERT_TRUE(w->exec(
            "INSERT INTO detections (image_id, candidates, state, rtdetr_confidence, bbox_x, bbox_y, bbox_w, bbox_h, "
            "animal_class) SELECT id, '[{\"label\":\"Ardea alba\",\"confidence\":0.5}]', 'to_review', 0.9, 0.1, "
            "0.1, 0.3, 0.3, 'mammal' FROM images"));
        std::vector<std::pair<std::int64_t, std::vector<float>>> rows;
        auto ids = w->query("SELECT id FROM detections ORDER BY id");
        ASSERT_TRUE(ids);
        auto id_rows = ids->rows();
        ASSERT_TRUE(id_rows);
        for (const auto& r : *id_rows) {
            // The embeddings vary with the id: id 10 gives t = 3/7 and the direction (4/7, 3/7).
            // The two parts add up to 1, so there is never a zero vector to normalise.
            const float t = static_cast<float>(r.i64(0) % 7) / 7.0f;
            rows.emplace_back(r.i64(0), quillo_test::unit({1.0f - t, t}));
        }
        ASSERT_TRUE(ss::store_embeddings(w.conn(), ss::kEmbeddingModel, rows));
    }
    // Puts the boxes back to their state before a pass. Ids divisible by 3 get the old text and,
    // as the CASE has no ELSE, the others get NULL, which also wipes the proposals of the previous
    // round.
    auto reset = [&] {
        auto state = ingest_test::open_state_in(dir.path());
        ASSERT_TRUE(state);
        auto w = state->writer->lock();
        ASSERT_TRUE(w->execute("UPDATE detections SET candidates_geo = CASE WHEN id % 3 = 0 THEN ? END",
                               quillo_core::db::params(std::string(kOld))));
    };
    int proposals = 0;
    // Counts from zero on each call, so proposals holds the result of the latest check only.
    auto check = [&] {
        proposals = 0;
        auto state = ingest_test::open_state_in(dir.path());
        ASSERT_TRUE(state) << "the database does not open";
        auto r = state->read_pool->lock();
        // The left join keeps a box whose embedding is gone, which then reads as false in the
        // third column; an inner join would hide the loss.
        auto rows = r->query("SELECT d.id, d.candidates_geo, e.detection_id IS NOT NULL FROM detections d "
                             "LEFT JOIN detection_embeddings e ON e.detection_id = d.id");
        ASSERT_TRUE(rows);
        auto all = rows->rows();
        ASSERT_TRUE(all);
        for (const auto& row : *all) {
            EXPECT_TRUE(row.boolean(2)) << "box " << row.i64(0) << " lost its embedding";
            const auto geo = row.opt_str(1);
            // NULL and the old text both mean that the pass had not written this box yet. Any
            // other text has to be a complete proposal.
            if (!geo || *geo == kOld) continue;
            // With exceptions off, a truncated text parses to a discarded value, which fails the
            // array check below and prints the text.
            const json j = json::parse(*geo, nullptr, false);
            ASSERT_TRUE(j.is_array() && !j.empty() && j[0].is_object()) << *geo;
            EXPECT_EQ(j[0]["stack"], json({{"mean", true}, {"views", 3}, {"was", "Ardea alba"}})) << *geo;
            ++proposals;
        }
    };

    // One whole pass says how long the kills have to land in.
    reset();
    long whole_ms = 0;
    {
        quillo_test::CrashChild child("AlignCrashChild.Run", {{kDirEnv, dir.path().string()}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(child.wait_for_line("done"));
        whole_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
        child.kill();
    }
    check();
    // An uninterrupted pass must reach all boxes, those with old text included: 1500 for 500
    // stacks, 180 for 60.
    EXPECT_EQ(proposals, 3 * kStacks);
    std::mt19937 rng(2026);
    int killed = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        reset();
        // A failed ASSERT inside a lambda returns from the lambda only, so the test has to look
        // for the failure itself and stop.
        if (HasFatalFailure()) return;
        quillo_test::CrashChild child("AlignCrashChild.Run", {{kDirEnv, dir.path().string()}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        // The delay runs from 0 to just under the length of a whole pass. The floor of 50 ms keeps
        // the divisor above zero when the pass is very quick.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % std::max(whole_ms, 50L)));
        child.kill();
        // A child may finish before its kill arrives, so only those that a signal ended are
        // counted.
        killed += child.killed_by_signal();
        check();
        if (HasFatalFailure()) return;
    }
    // If every child had finished in time, the rounds would have shown nothing about an
    // interrupted pass.
    EXPECT_GT(killed, 0);
}
