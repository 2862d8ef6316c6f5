#include "app/stacks/align.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/stacks/stack_index.h"
#include "app/stacks/stacks_state.h"
#include "core/stacks/stack_species/embeddings.h"
#include "tests/app/classify/classify_support.h"

namespace {

using namespace quillo_tauri::server;
using nlohmann::json;
namespace ss = quillo_core::stack_species;

// Three frames of one body 400 ms apart, one box each, unreviewed, with
// their crops' embeddings stored (the test catalog: 0 fox, 1 wolf, in the
// encoder's 1024 dimensions).
struct Align : ::testing::Test, quillo_test::StateFixture {
    StacksContext ctx{state};
    std::vector<std::int64_t> boxes;

    void SetUp() override {
        auto engine = quillo_test::test_engine(tmp / "engine", false);
        {
            std::lock_guard lock(state.species->mu);
            state.species->engine = engine;
        }
        // No pass of its own starts while the tests run theirs.
        state.stacks->cache.align_running = true;
        exec("INSERT INTO catalogs (name, kind, path) VALUES ('Walks', 'folder', '/walks')");
        for (int i = 0; i < 3; ++i) boxes.push_back(frame(fmt::format("f{}", i + 1), i, "Ardea alba"));
        // A box outside any stack, with an embedding and an old mark.
        const auto lone = photo("lone", "2024-05-01 09:00:00");
        lone_box = box(lone, "Vulpes vulpes", R"([{"label":"x","stack":{"mean":true,"views":2,"was":"x"}}])");
        store({{boxes[0], quillo_test::unit({1.0f, 0.0f})},
               {boxes[1], quillo_test::unit({0.9f, 0.1f})},
               {boxes[2], quillo_test::unit({1.0f, 0.05f})},
               {lone_box, quillo_test::unit({0.0f, 1.0f})}});
    }
    std::int64_t lone_box = 0;

    std::int64_t photo(const std::string& lr_id, const std::string& at) {
        auto w = state.writer->lock();
        auto id = w->query_i64("INSERT INTO images (lr_id, catalog, captured_at, camera_model) VALUES (?, 'Walks', "
                               "CAST(? AS TIMESTAMP), 'EOS R5') RETURNING id",
                               quillo_core::db::params(lr_id, at));
        EXPECT_TRUE(id && *id);
        return id && *id ? **id : 0;
    }
    std::int64_t box(std::int64_t image, const std::string& label, std::optional<std::string> geo = std::nullopt) {
        auto w = state.writer->lock();
        auto id = w->query_i64(
            "INSERT INTO detections (image_id, candidates, candidates_geo, state, rtdetr_confidence, bbox_x, bbox_y, "
            "bbox_w, bbox_h, animal_class) VALUES (?, ?, ?, 'to_review', 0.9, 0.1, 0.1, 0.3, 0.3, 'mammal') RETURNING id",
            quillo_core::db::params(image, json::array({{{"label", label}, {"confidence", 0.6}}}).dump(), geo));
        EXPECT_TRUE(id && *id);
        return id && *id ? **id : 0;
    }
    std::int64_t frame(const std::string& lr_id, int i, const std::string& label) {
        return box(photo(lr_id, fmt::format("2024-05-01 07:30:12.{}", 4 * i)), label);
    }
    void store(const std::vector<std::pair<std::int64_t, std::vector<float>>>& rows) {
        auto w = state.writer->lock();
        ASSERT_TRUE(ss::store_embeddings(w.conn(), ss::kEmbeddingModel, rows));
    }
    std::optional<std::string> geo(std::int64_t id) {
        auto r = rows(fmt::format("SELECT candidates_geo FROM detections WHERE id = {}", id));
        return r.empty() ? std::nullopt : r[0].opt_str(0);
    }
    std::vector<std::int64_t> embedded() {
        std::vector<std::int64_t> out;
        for (const auto& r : rows("SELECT detection_id FROM detection_embeddings ORDER BY 1")) out.push_back(r.i64(0));
        return out;
    }
};

TEST_F(Align, ATrackOfThreeFramesGetsOneProposalOnce) {
    EXPECT_EQ(stacks::align_stacks(ctx), 4u);  // three proposals and the old mark cleared
    std::optional<std::string> first;
    for (const auto id : boxes) {
        const auto text = geo(id);
        ASSERT_TRUE(text) << id;
        const json j = json::parse(*text);
        ASSERT_TRUE(j.is_array() && !j.empty());
        EXPECT_EQ(j[0]["label"], "Vulpes vulpes (Red Fox)");  // the test catalog's fox
        EXPECT_EQ(j[0]["stack"], json({{"mean", true}, {"views", 3}, {"was", "Ardea alba"}}));
        if (!first) first = text;
        EXPECT_EQ(text, first);  // one ranking, the same text for each
    }
    EXPECT_EQ(geo(lone_box), std::nullopt);
    // The lone box's embedding is outside every stack: pruned.
    EXPECT_EQ(embedded(), boxes);
    EXPECT_EQ(stacks::align_stacks(ctx), 0u);

    // A decided box loses its proposal; the others keep theirs.
    exec(fmt::format("UPDATE detections SET state = 'validated', validated_species = 'Vulpes vulpes' WHERE id = {}",
                     boxes[1]));
    EXPECT_EQ(stacks::align_stacks(ctx), 1u);
    EXPECT_EQ(geo(boxes[1]), std::nullopt);
    EXPECT_EQ(geo(boxes[0]), first);
    EXPECT_EQ(geo(boxes[2]), first);
}

TEST_F(Align, ADogHoldsItsTrackAndClearsItsMarks) {
    exec(fmt::format("UPDATE detections SET candidates = '[{{\"label\":\"Canis lupus familiaris\"}}]', "
                     "candidates_geo = '[{{\"label\":\"y\",\"stack\":{{\"mean\":true}}}}]' WHERE id = {}",
                     boxes[1]));
    EXPECT_EQ(stacks::align_stacks(ctx), 2u);  // the two old marks
    for (const auto id : boxes) EXPECT_EQ(geo(id), std::nullopt) << id;
}

TEST_F(Align, StacksOffClearEveryMarkAndKeepTheEmbeddings) {
    ASSERT_GT(stacks::align_stacks(ctx), 0u);
    state.stacks->settings.enabled = false;
    EXPECT_EQ(stacks::align_stacks(ctx), 3u);
    for (const auto id : boxes) EXPECT_EQ(geo(id), std::nullopt);
    EXPECT_EQ(embedded(), boxes);
}

// One failed read says nothing about what is absent: no mark is cleared and
// no embedding is pruned.
TEST_F(Align, AFailedReadLeavesMarksAndEmbeddingsWhole) {
    exec("ALTER TABLE images RENAME COLUMN thumbnail_path TO thumbnail_path_gone");
    const auto before = embedded();
    stacks::align_stacks(ctx);
    EXPECT_TRUE(geo(lone_box));
    EXPECT_EQ(embedded(), before);
    exec("ALTER TABLE images RENAME COLUMN thumbnail_path_gone TO thumbnail_path");
}

// Stacks that cannot be computed change nothing.
TEST_F(Align, NoStacksComputedNoWrite) {
    exec("ALTER TABLE stack_covers RENAME TO stack_covers_gone");
    EXPECT_EQ(stacks::align_stacks(ctx), 0u);
    EXPECT_TRUE(geo(lone_box));
    EXPECT_EQ(embedded().size(), 4u);
}

// A proposal goes only over the text the pass read, never over a box
// decided or reclassified meanwhile.
TEST_F(Align, APlanIsWrittenOnlyOverWhatItRead) {
    stacks::ThumbEncoder encoder(state.thumbnails_dir, state.species->engine);
    const auto index = [&] {
        auto reader = state.read_pool->lock();
        return stacks::current_for_gap(ctx, reader.conn(), 500);
    }();
    ASSERT_TRUE(index);
    const auto plan = stacks::plan_stack_species(ctx, index->stacks, *state.species->engine, encoder, 0.5f);
    EXPECT_EQ(plan.updates.size(), 3u);
    EXPECT_EQ(plan.seen, (std::set<std::int64_t>(boxes.begin(), boxes.end())));
    EXPECT_TRUE(plan.complete);
    exec(fmt::format("UPDATE detections SET state = 'validated' WHERE id = {}", boxes[0]));
    exec(fmt::format("UPDATE detections SET candidates_geo = '[]' WHERE id = {}", boxes[2]));
    EXPECT_EQ(stacks::write_plan(ctx, plan, {}), 1u);
    EXPECT_EQ(geo(boxes[0]), std::nullopt);
    EXPECT_TRUE(geo(boxes[1]));
    EXPECT_EQ(geo(boxes[2]), "[]");
}

}  // namespace
