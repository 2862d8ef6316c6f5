/*
 * Runs the two handlers that name a photo's boxes again, against a real state holding one photo
 * with a thumbnail and three boxes labelled "old". A test changes the rows or the engine, calls a
 * handler, then compares the reply with what the database holds. Refining rewrites all boxes of
 * the photo or none, while reclassifying fills boxes without candidates. The journal count and the
 * in-flight counter are shared state that must also be right after a failure.
 */
#include "app/classify/refine.h"

#include <gtest/gtest.h>

#include "app/models/species_slot.h"
#include "app/runtime/settings_mirrors.h"
#include "photo_fixture.h"

namespace {

using namespace quillo_tauri::server;
using quillo_test::kBlueBox;
using quillo_test::kGreenBox;
using quillo_test::kRedBox;
using nlohmann::json;

struct Refine : ::testing::Test {
    quillo_test::PhotoFixture s;

    void SetUp() override {
        s.add_photo("p", 1);
        s.write_thumbnail("p");
        // The "old" label shows later whether a box was named again or left alone.
        for (const auto& b : {kRedBox, kGreenBox, kBlueBox}) s.add_box(1, b, ", candidates", ", '[{\"label\":\"old\"}]'");
    }
    json body(const Response& r) { return json::parse(r.body); }
    std::int64_t analysed() { return s.count("SELECT count(*) FROM changes WHERE kind = 'analysis_done'"); }
};

// A person's decision survives refining: state and validated_species stay, while the insect gate
// and the geographic list, which follow from the earlier naming, are reset.
TEST_F(Refine, NamesEveryBoxAgainAndKeepsTheDecisions) {
    s.exec("UPDATE detections SET state = 'validated', validated_species = 'Mine mine', insect_gated = TRUE, "
           "candidates_geo = 'x' WHERE id = 1");
    auto r = handle_refine(s.state, {"p"});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body(r), (json{{"ok", true}, {"processed", 3}}));
    EXPECT_EQ(s.top_label(1), "Vulpes vulpes (Red Fox)");
    EXPECT_EQ(s.top_label(2), "Canis lupus (Wolf)");
    // concat_ws leaves out NULLs, so the cleared list is turned into '-' to keep its place in the
    // text.
    EXPECT_EQ(s.str("SELECT concat_ws('|', state, validated_species, insect_gated, coalesce(candidates_geo, '-')) "
                    "FROM detections WHERE id = 1"),
              "validated|Mine mine|false|-");
    EXPECT_EQ(analysed(), 1);
    EXPECT_EQ(s.state.species->refine_inflight.load(), 0);
}

TEST_F(Refine, RefusalsWriteNothing) {
    auto r = handle_refine(s.state, {"nobody"});
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(body(r), (json{{"error", "image not found"}}));

    s.add_photo("bare", 2, "cat", false);
    s.add_box(2, {9, 0.1f, 0.1f, 0.2f, 0.2f});
    r = handle_refine(s.state, {"bare"});
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(body(r), (json{{"error", "thumbnail not found"}}));

    s.add_photo("empty", 3);
    s.write_thumbnail("empty");
    // A photo without boxes is a success with nothing processed. It adds no journal entry either,
    // as the zero at the end of this test shows.
    EXPECT_EQ(body(handle_refine(s.state, {"empty"})), (json{{"ok", true}, {"processed", 0}}));

    // The engine is taken away last, since the cases before it must be answered with the engine in
    // place.
    quillo_tauri::server::install_engine(*s.state.species, nullptr);
    r = handle_refine(s.state, {"p"});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(body(r), (json{{"error", "BioCLIP not ready"}}));
    EXPECT_EQ(s.top_label(1), "old");
    EXPECT_EQ(analysed(), 0);
}

TEST_F(Refine, AFailedStatementLeavesThePhotoAsItWas) {
    // The second box's write breaks a unique index: the first one's write
    // must not stand either.
    s.exec("CREATE UNIQUE INDEX one_ungated ON detections (insect_gated)");
    // Refining sets insect_gated to false. The first box's false is unique, the second repeats it
    // and fails the statement.
    auto r = handle_refine(s.state, {"p"});
    EXPECT_EQ(r.status, 500u);
    for (int id : {1, 2, 3}) EXPECT_EQ(s.top_label(id), "old") << id;
    EXPECT_EQ(analysed(), 0);
    // The counter has to come down on the error path too, or the photo's refining would appear to
    // be still running.
    EXPECT_EQ(s.state.species->refine_inflight.load(), 0);
}

TEST_F(Refine, ReclassifyFillsTheUnnamedBoxesDownToTheGivenConfidence) {
    s.exec("UPDATE detections SET candidates = NULL");
    s.exec("UPDATE images SET thumbnail_path = NULL");
    // Above every box's detector confidence (0.9): nothing qualifies.
    auto r = handle_reclassify_detections(s.state, {"p", 1.7f});
    EXPECT_EQ(body(r), (json{{"ok", true}}));
    EXPECT_EQ(s.count("SELECT count(*) FROM detections WHERE candidates IS NULL"), 3);
    // Below zero reads as zero: every box; the thumbnail is found at its
    // cache path without a stored one.
    r = handle_reclassify_detections(s.state, {"p", -0.3f});
    EXPECT_EQ(body(r), (json{{"ok", true}}));
    EXPECT_EQ(s.top_label(1), "Vulpes vulpes (Red Fox)");

    s.add_photo("bare", 2, "cat", false);
    EXPECT_EQ(body(handle_reclassify_detections(s.state, {"bare", 0.5f}))["ok"], false);

    // The engine is still installed here; the setting alone is enough to refuse.
    s.state.mirrors->bioclip_enabled.set(false);
    EXPECT_EQ(body(handle_reclassify_detections(s.state, {"p", 0.5f})),
              (json{{"ok", false}, {"reason", "bioclip_unavailable"}}));
}

}  // namespace
