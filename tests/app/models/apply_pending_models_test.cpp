// Staged model downloads applied while the classifier runs.
#include <fstream>

#include <gtest/gtest.h>

#include "app/models/apply_pending_models.h"
#include "core/models/install.h"
#include "tests/app/classify/photo_fixture.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;

TEST(ApplyPendingModels, StagedShardsSwapUnderTheEngineAndUnreadableOnesWait) {
    quillo_test::PhotoFixture s;
    const fs::path models = s.tmp / "engine" / "index";
    s.state.species->index_dir.set(models);
    s.add_photo("p", 10);
    s.add_box(10, quillo_test::kRedBox);

    // An unreadable staged shard: nothing is touched.
    const fs::path bad = quillo_core::models::pending_path(models / "c1d9a4.usearch");
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the apply reads it.
    std::ofstream(bad) << "not an index";
    auto r = apply_pending_models_now(s.state, models);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().find(bad.string() + " illisible, laissé en attente : "), 0u)
        << r.error().to_string();
    EXPECT_TRUE(fs::exists(bad));
    // Left in place, this shard would make the next apply fail too and keep `pending_in` from
    // coming back empty.
    fs::remove(bad);

    // The fox moves to green in the staged shard.
    quillo_test::write_shard(models / "staged.tmp", {{0, quillo_test::unit({0, 1})}, {1, quillo_test::unit({1, 0})}});
    // The shard is written under another name and renamed, so the pending name never shows a
    // half-written file.
    fs::rename(models / "staged.tmp", quillo_core::models::pending_path(models / "species.usearch"));
    r = apply_pending_models_now(s.state, models);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(quillo_core::models::pending_in(models).empty());
    EXPECT_EQ(s.classify("p"), ClassifyOutcome::written);
    // Entry 1 now holds {1, 0}, the direction entry 0 gave up, so the unchanged red box gets the
    // wolf's label without restarting the engine.
    EXPECT_EQ(s.top_label(1), "Canis lupus (Wolf)");

    // Nothing staged: nothing happens.
    EXPECT_TRUE(apply_pending_models_now(s.state, models));
}

}  // namespace
