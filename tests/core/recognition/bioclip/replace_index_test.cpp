// Replacing the index shards under a running engine.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/recognition/bioclip/bioclip_support.h"
#include "core/recognition/bioclip/engine.h"
#include "core/inference/inference_support.h"
#include "core/models/install.h"
#include "support/test_support.h"

using namespace quillo_core;
using namespace quillo_core::bioclip;
using quillo_test::unit;
using quillo_test::write_shard;
namespace fs = std::filesystem;

namespace {

// A running engine with a one-species catalog, one shard and a tiny encoder. The engine is
// declared last, so it is destroyed first and releases its shards before the temporary folder goes
// away.
struct SwapFixture {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    fs::path models = dir.path() / "models";
    std::unique_ptr<BioclipEngine> engine;

    SwapFixture() {
        fs::create_directories(models);
        // The fox (row 0) is red; the staged shard moves it to green.
        write_shard(models / kMainShard, {{0, unit({1, 0, 0})}});
        auto b = inference::build_session_with_threads(false, 1, "TEST_ENCODER");
        auto s = b->commit_from_file(quillo_test::tiny_models_dir() / "encoder_tiny.onnx");
        // A constructor cannot use ASSERT macros, which return from the function, so setup errors
        // are thrown.
        if (!s) throw std::runtime_error(s.error().to_string());
        EngineParts p;
        p.encoders.push_back(*s);
        p.labels = {quillo_test::species("Animalia", "Vulpes", "vulpes", "Red Fox")};
        auto set = load_index_set(models, 1);
        if (!set) throw std::runtime_error(set.error().to_string());
        p.index = std::make_shared<const LoadedIndex>(std::move(*set));
        engine = std::make_unique<BioclipEngine>(std::move(p));
    }
    void stage_green_shard() {
        // The shard is written under another name and then renamed, so the pending path only ever
        // holds a finished file.
        write_shard(models / "staged.tmp", {{0, unit({0, 1, 0})}});
        fs::rename(models / "staged.tmp", models::pending_path(models / kMainShard));
    }
    // Returns the number of candidates for a frame of one colour, or 99 when classification fails,
    // so that an error is not mistaken for zero matches.
    std::size_t found(std::uint8_t r, std::uint8_t g) {
        auto frame = quillo_test::solid_frame(8, 8, r, g, 0);
        inference::Detection whole;
        whole.className = "mammal";
        whole.x2 = whole.y2 = 1;
        auto c = engine->classify_sync(frame, 8, 8, whole, 5);
        if (!c) return 99;
        return c->size();
    }
};

}  // namespace

TEST(ReplaceIndexFiles, SwapsInTheStagedShards) {
    SwapFixture fx;
    fx.stage_green_shard();
    // A staged shard changes nothing yet: the engine still answers from the red one.
    EXPECT_EQ(fx.found(255, 0), 1u);
    auto r = fx.engine->replace_index_files(fx.models, std::chrono::seconds(10),
                                            [&] { EXPECT_EQ(models::apply_pending(fx.models), 1u); });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (std::pair<std::size_t, bool>{1, false}));
    EXPECT_EQ(fx.found(255, 0), 0u);
    EXPECT_EQ(fx.found(0, 255), 1u);
    EXPECT_TRUE(models::pending_in(fx.models).empty());
}

TEST(ReplaceIndexFiles, ASearchHoldingTheShardsKeepsThemAndTheStagedFiles) {
    SwapFixture fx;
    fx.stage_green_shard();
    auto held = fx.engine->index_snapshot();  // as a search in progress would
    bool applied = false;
    // This thread itself holds the snapshot, so the 200 ms wait is bound to time out and the
    // callback must not run.
    auto r = fx.engine->replace_index_files(fx.models, std::chrono::milliseconds(200), [&] { applied = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "index encore utilisé après 200ms — la mise à jour sera posée au prochain lancement");
    EXPECT_FALSE(applied);
    // After the timeout the engine has the very same shard object, not a reloaded copy.
    EXPECT_EQ(fx.engine->index_snapshot(), held);
    EXPECT_EQ(models::pending_in(fx.models).size(), 1u);

    // Released during the wait: the replacement goes through.
    std::thread later([&] {
        // The release comes after 100 ms, well inside the 10 second limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held.reset();
    });
    r = fx.engine->replace_index_files(fx.models, std::chrono::seconds(10), [&] { models::apply_pending(fx.models); });
    // Join before the ASSERT: if it returned early with the thread still joinable, the thread's
    // destructor would terminate the program.
    later.join();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(fx.found(0, 255), 1u);
}

TEST(ReplaceIndexFiles, AFailedLoadLeavesNoShardsAndSearchesFail) {
    SwapFixture fx;
    // The folder does not exist, so loading fails after the old shards have been given up. The
    // snapshot is then still a valid pointer, but to an empty set.
    auto r = fx.engine->replace_index_files(fx.dir.path() / "nowhere", std::chrono::seconds(1), [] {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(fx.engine->index_snapshot()->shards.empty());
    // An engine without shards fails rather than answer "no animal".
    EXPECT_EQ(fx.found(255, 0), 99u);
}
