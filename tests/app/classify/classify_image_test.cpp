// Per-image classification on a real migrated database with the tiny test
// engine: what one photo's transaction writes, the gates, the failures that
// must leave the photo whole for a later attempt.
#include <gtest/gtest.h>

#include "app/classify/classify_image.h"
#include "core/db/gate.h"
#include "photo_fixture.h"

namespace {

using namespace quillo_tauri::server;
using quillo_test::kBlueBox;
using quillo_test::kGreenBox;
using quillo_test::kRedBox;
using quillo_test::PhotoFixture;

TEST(ClassifyImage, NamesEveryBoxInOneTransactionAndJournalsThePhoto) {
    PhotoFixture s;
    s.add_photo("p1", 10);
    s.add_box(10, kRedBox);
    s.add_box(10, kGreenBox);
    // Stale geographic list: written candidates always clear it.
    s.exec("UPDATE detections SET candidates_geo = '[{\"x\":1}]', insect_gated = NULL WHERE id = 1");
    // Never selected: a manual box and one below the detector threshold.
    s.add_box(10, {4, 0.05f, 0.1f, 0.2f, 0.2f}, ", manual", ", TRUE");
    s.add_box(10, {5, 0.4f, 0.1f, 0.2f, 0.2f});
    s.exec("UPDATE detections SET rtdetr_confidence = 0.1 WHERE id = 5");

    EXPECT_EQ(s.classify("p1"), ClassifyOutcome::written);

    EXPECT_EQ(s.top_label(1), "Vulpes vulpes (Red Fox)");
    EXPECT_EQ(s.top_label(2), "Canis lupus (Wolf)");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE id IN (1, 2) AND candidates_geo IS NULL "
                      "AND insect_gated = FALSE AND crop_long_px > 0 AND low_quality IS NOT NULL"),
              2);
    for (int id : {4, 5})
        EXPECT_EQ(s.count(fmt::format("SELECT COUNT(*) FROM detections WHERE id = {} AND candidates IS NULL "
                                      "AND crop_long_px IS NULL",
                                      id)),
                  1)
            << id;
    // The wolf is a dog label: its breed comes with the candidates.
    EXPECT_EQ(s.str("SELECT breed FROM detections WHERE id = 2"), "wolf");
    EXPECT_EQ(s.str("SELECT breed FROM detections WHERE id = 1"), std::nullopt);
    // Crop embeddings of the named boxes are kept (stacks on by default).
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detection_embeddings WHERE detection_id IN (1, 2)"), 2);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM changes WHERE lr_id = 'p1' AND kind = 'analysis_done'"), 1);

    // Nothing left to classify: no second pass, no second journal entry.
    EXPECT_EQ(s.classify("p1"), ClassifyOutcome::not_run);
    EXPECT_FALSE(classify_image_rgba(s.state, "nobody", s.frame, quillo_test::kPhotoW, quillo_test::kPhotoH,
                                     std::nullopt, 0, std::nullopt));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM changes"), 1);
}

TEST(ClassifyImage, RejectedBoxesGoAndAnEmptiedIndependentFileIsSkipped) {
    PhotoFixture s;
    std::vector<std::string> skips;
    ClassifyHooks hooks;
    hooks.record_skip_detail = [&](const RoadReportContext&, std::string_view catalog, std::string_view lr_id,
                                   std::string_view reason, std::string_view label, std::string_view detail) {
        skips.push_back(fmt::format("{}|{}|{}|{}|{}", catalog, lr_id, reason, label, detail));
    };
    set_classify_hooks(s.state, hooks);
    s.add_photo("solo", 10, "__independent_files__");
    s.add_box(10, kBlueBox);
    s.add_photo("kept", 20, "__independent_files__");
    s.add_box(20, {6, kBlueBox.x, kBlueBox.y, kBlueBox.w, kBlueBox.h});
    s.exec("UPDATE detections SET state = 'validated' WHERE id = 6");  // reviewed boxes stay

    EXPECT_EQ(s.classify("solo"), ClassifyOutcome::written);
    EXPECT_EQ(s.classify("kept"), ClassifyOutcome::written);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE id = 3"), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE id = 6 AND candidates IS NULL"), 1);
    EXPECT_EQ(skips, std::vector<std::string>{"__independent_files__|solo|no_detection|independent|solo"});
}

TEST(ClassifyImage, GatesHoldBoxesBackAndCropQualityIsAlwaysMeasured) {
    struct Case {
        const char* name;
        bool low_quality_gate;
        bool blur_gate;
        const char* red_candidates;  // top label or stored text of the red box
        const char* flags;           // blur_gated, low_quality_gated of the red box
    };
    // A flat stripe has no texture: every crop measures as low quality.
    const Case cases[] = {
        {"gates off", false, false, "Vulpes vulpes (Red Fox)", "false,false"},
        {"blur gate", false, true, "<[]>", "true,false"},
        {"low-quality gate", true, false, "<[]>", "false,true"},
        {"both gates", true, true, "<[]>", "true,true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhotoFixture s;
        s.setting("low_quality_gate_enabled", c.low_quality_gate ? "1" : "0");
        s.setting("focus_advanced_gate_enabled", c.blur_gate ? "1" : "0");
        s.add_photo("p", 10);
        s.add_box(10, kRedBox, ", focus_label_advanced", ", 'blurry'");
        EXPECT_EQ(s.classify("p"), ClassifyOutcome::written);
        EXPECT_EQ(s.top_label(1), c.red_candidates);
        auto r = s.rows("SELECT COALESCE(blur_gated, FALSE), COALESCE(low_quality_gated, FALSE), low_quality, "
                        "crop_long_px FROM detections WHERE id = 1");
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(fmt::format("{},{}", r[0].boolean(0), r[0].boolean(1)), c.flags);
        EXPECT_TRUE(r[0].boolean(2));
        EXPECT_EQ(r[0].i64(3), 160);  // 0.8 of 200 px
    }
}

TEST(ClassifyImage, WithoutAnEngineNothingIsWritten) {
    PhotoFixture s(false);
    s.add_photo("p", 10);
    s.add_box(10, kRedBox);
    EXPECT_FALSE(species_id_available(s.state));
    EXPECT_EQ(s.classify("p"), ClassifyOutcome::not_run);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE crop_long_px IS NULL AND candidates IS NULL"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM changes"), 0);
}

TEST(ClassifyImage, SpeciesIdAvailability) {
    PhotoFixture s;
    EXPECT_TRUE(species_id_available(s.state));
    s.state.mirrors->bioclip_enabled.set(false);
    EXPECT_FALSE(species_id_available(s.state));
    s.state.mirrors->bioclip_enabled.set(true);
    s.state.classify_breaker->open = true;
    EXPECT_FALSE(species_id_available(s.state));
    s.state.classify_breaker->recovering = true;  // a CPU reload under way will close it
    EXPECT_TRUE(species_id_available(s.state));
    s.state.classify_breaker->recovering = false;
    s.state.classify_breaker->open = false;
    EXPECT_FALSE(detector_available(s.state));
}

TEST(ClassifyImage, IdentificationSwitchedOffPausesTheBatchAndLeavesTheBoxes) {
    PhotoFixture s;
    std::vector<std::string> halts;
    ClassifyHooks hooks;
    hooks.halt_batch = [&](const RoadReportContext&, std::string_view reason, std::string_view) {
        halts.emplace_back(reason);
    };
    set_classify_hooks(s.state, hooks);
    s.add_photo("p", 10);
    s.add_box(10, kRedBox);
    s.add_box(10, kGreenBox);
    s.state.classify_breaker->open = true;
    EXPECT_EQ(s.classify("p"), ClassifyOutcome::written);
    s.state.classify_breaker->open = false;
    EXPECT_EQ(halts, std::vector<std::string>{"species_id_off"});
    // Unnamed, not counted as failed, but measured.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE candidates IS NULL AND bioclip_attempts IS NULL "
                      "AND crop_long_px IS NOT NULL"),
              2);
}

TEST(ClassifyImage, AFailedStatementRollsThePhotoBackWhole) {
    PhotoFixture s;
    s.add_photo("p", 10);
    s.add_box(10, kRedBox);
    s.add_box(10, kBlueBox);
    // The embeddings cannot be stored: the whole photo must stay unwritten.
    s.exec("DROP TABLE detection_embeddings");
    EXPECT_EQ(s.classify("p"), ClassifyOutcome::rolled_back);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE candidates IS NULL AND crop_long_px IS NULL "
                      "AND bioclip_attempts = 1"),
              2);  // the rejected blue box was not deleted either
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM changes"), 0);
    // The writer is usable again, and a later attempt succeeds.
    s.exec("CREATE TABLE detection_embeddings (detection_id BIGINT PRIMARY KEY, model VARCHAR NOT NULL, "
           "dim INTEGER NOT NULL, embedding BLOB NOT NULL)");
    EXPECT_EQ(s.classify("p"), ClassifyOutcome::written);
    EXPECT_EQ(s.top_label(1), "Vulpes vulpes (Red Fox)");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections"), 1);
}

// Classifies photo "p" while another writer names the boxes `which` (an SQL
// condition) between the selection and the write.
ClassifyOutcome classify_while_named(PhotoFixture& f, const char* which) {
    detail::set_classify_write_probe([&](std::string_view step) {
        if (step != "before_write") return;
        auto w = f.state.writer->lock();
        ASSERT_TRUE(w->exec(fmt::format("UPDATE detections SET candidates = '[{{\"label\":\"mine\"}}]' WHERE {}",
                                        which)));
    });
    auto outcome = f.classify("p");
    detail::set_classify_write_probe({});
    return outcome;
}

TEST(ClassifyImage, CandidatesWrittenMeanwhileAreKept) {
    PhotoFixture s;
    s.setting("low_quality_gate_enabled", "0");
    s.add_photo("p", 10);
    s.add_box(10, kRedBox);
    s.add_box(10, kBlueBox);
    s.add_box(10, kGreenBox);
    EXPECT_EQ(classify_while_named(s, "TRUE"), ClassifyOutcome::written);
    for (int id : {1, 2, 3}) EXPECT_EQ(s.top_label(id), "mine") << id;
    // Nothing of this pass is attached to the other writer's candidates.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detection_embeddings"), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE breed IS NOT NULL"), 0);

    // Only the wolf's box is named meanwhile: the fox's box is still
    // written by this pass, with its embedding.
    PhotoFixture m;
    m.setting("low_quality_gate_enabled", "0");
    m.add_photo("p", 10);
    m.add_box(10, kRedBox);
    m.add_box(10, kGreenBox);
    EXPECT_EQ(classify_while_named(m, "id = 2"), ClassifyOutcome::written);
    EXPECT_EQ(m.top_label(1), "Vulpes vulpes (Red Fox)");
    EXPECT_EQ(m.top_label(2), "mine");
    EXPECT_EQ(m.count("SELECT COUNT(*) FROM detection_embeddings WHERE detection_id = 1"), 1);
    EXPECT_EQ(m.count("SELECT COUNT(*) FROM detection_embeddings WHERE detection_id = 2"), 0);
    EXPECT_EQ(m.str("SELECT breed FROM detections WHERE id = 2"), std::nullopt);

    // The low-quality hold-back is guarded the same way.
    PhotoFixture t;
    t.setting("low_quality_gate_enabled", "1");
    t.add_photo("p", 10);
    t.add_box(10, kRedBox);
    EXPECT_EQ(classify_while_named(t, "TRUE"), ClassifyOutcome::written);
    EXPECT_EQ(t.top_label(1), "mine");
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM detections WHERE COALESCE(low_quality_gated, FALSE)"), 0);
}

TEST(ClassifyImage, InsectBoxesAreParkedWithoutAnInsectIndex) {
    PhotoFixture s;
    // The main shard alone: no insect index.
    const auto main_only = s.tmp / "main-only";
    std::filesystem::create_directories(main_only);
    quillo_test::write_shard(main_only / quillo_core::bioclip::kMainShard, {{0, quillo_test::unit({1, 0})}});
    ASSERT_TRUE(s.engine->reload_index(main_only));
    s.add_photo("p", 10);
    s.add_box(10, {7, kRedBox.x, kRedBox.y, kRedBox.w, kRedBox.h, "insect"});
    EXPECT_EQ(s.classify("p"), ClassifyOutcome::written);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE id = 7 AND insect_gated AND candidates = '[]' "
                      "AND candidates_geo IS NULL"),
              1);
}

TEST(KeepEmbeddings, OnlyNamedBoxesAndOnlyWithStacksOn) {
    PhotoFixture s;
    s.add_photo("p", 10);
    s.add_box(10, kRedBox);
    s.add_box(10, kGreenBox);
    const std::vector<CandidateWrite> writes{{1, "[]"}};
    const std::vector<CropEmbedding> embeddings{{1, std::vector<float>(4, 0.5f)}, {2, std::vector<float>(4, 0.5f)}};
    {
        auto w = s.state.writer->lock();
        ASSERT_TRUE(keep_embeddings(s.state, *w, writes, embeddings));
    }
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detection_embeddings"), 1);
    s.setting("stacks_enabled", "0");
    s.exec("DELETE FROM detection_embeddings");
    {
        auto w = s.state.writer->lock();
        ASSERT_TRUE(keep_embeddings(s.state, *w, writes, embeddings));
    }
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detection_embeddings"), 0);
}

}  // namespace
