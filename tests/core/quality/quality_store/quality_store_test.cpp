/*
 * Tests how quality scores are selected from and written to the detections table, on a freshly
 * migrated database for each test. The path under test is a loop: select the boxes of a photo that
 * lack a score, score them, write the results, then select again and find them gone. Aesthetics
 * and advanced focus have separate stores with different rules for what counts as missing and for
 * how a failed write is reported. Some tests swap in a table that refuses one label, to make a
 * chosen write fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/migrations/migrations.h"
#include "core/db/duckdb.h"
#include "core/inference/inference_support.h"
#include "core/quality/quality_store/aesthetics_store.h"
#include "core/quality/quality_store/focus_store.h"
#include "core/quality/quality_store/unscored_photos.h"
#include "support/test_support.h"

namespace {

namespace db = quillo_core::db;
namespace ae = quillo_core::aesthetics;
namespace fa = quillo_core::focus_advanced;

// A migrated database with one photo "lc:7/a" (image id 1).
struct StoreDb : ::testing::Test {
    // Members are destroyed in reverse order, so the connection goes before the database and both
    // go before the directory that holds the file. Keep this order.
    quillo_test::TempDir tmp;
    db::Database database;
    db::Connection conn;

    void SetUp() override {
        auto d = db::Database::open((tmp / "q.duckdb").string());
        ASSERT_TRUE(d) << d.error().to_string();
        database = std::move(*d);
        auto c = db::Connection::open(database);
        ASSERT_TRUE(c);
        conn = std::move(*c);
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(conn));
        exec("INSERT INTO images (id, lr_id) VALUES (1, 'lc:7/a'), (2, 'other')");
    }
    void exec(const std::string& sql) {
        // A fatal assertion returns only from this helper. The test that called it is marked as
        // failed but carries on with its next statement.
        auto r = conn.exec(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
    // id, image, confidence (NULL when none), aesthetics score (NULL when none)
    void box(int id, int image, std::optional<double> conf, std::optional<double> score) {
        auto opt = [](std::optional<double> v) { return v ? fmt::format("{}", *v) : std::string("NULL"); };
        // The geometry is the same for each box, so tests that depend on size insert their own
        // row. Scores not listed here stay NULL, which is what the advanced focus selection looks
        // for.
        exec(fmt::format("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, rtdetr_confidence, "
                         "aesthetics_score) VALUES ({}, {}, 0.1, 0.2, 0.5, 0.6, {}, {})",
                         id, image, opt(conf), opt(score)));
    }
    // A failed query, an empty result and a NULL all give nullopt, so a test that dereferences the
    // result relies on the row having a value.
    std::optional<double> f64(const std::string& sql) {
        auto r = conn.query_row(sql);
        if (!r || !*r) return std::nullopt;
        return (*r)->opt_f64(0);
    }
    // Unlike f64, this needs the query itself to succeed, because the result is dereferenced at
    // once. A NULL column comes back as nullopt.
    std::optional<std::string> str(const std::string& sql) { return *conn.query_str(sql); }
    // Replaces detections by a table of the columns used here that refuses
    // the label "bad", so that one chosen write fails.
    void guard_labels() {
        // Dropping the table discards its rows, so this must be called before any box is added. A
        // CHECK passes on NULL, so boxes without a label can still be inserted.
        exec("DROP TABLE detections");
        exec("CREATE TABLE detections (id BIGINT PRIMARY KEY, image_id BIGINT, bbox_x REAL, bbox_y REAL, "
             "bbox_w REAL, bbox_h REAL, rtdetr_confidence REAL, aesthetics_score REAL, focus_score REAL, "
             "focus_label TEXT CHECK (focus_label <> 'bad'), focus_score_advanced REAL, "
             "focus_label_advanced TEXT CHECK (focus_label_advanced <> 'bad'), focus_p_flou REAL, "
             "focus_p_acceptable REAL, eye_info TEXT)");
    }
};

std::vector<std::int64_t> ids_of(const auto& rows) {
    // Keeps the order of the rows, so comparisons with a list of ids check the order of a
    // selection as well as its content.
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

TEST_F(StoreDb, AestheticsRowsSelectionByOnlyMissing) {
    box(10, 1, 0.9, std::nullopt);
    box(11, 1, std::nullopt, 0.0);
    box(12, 1, 0.8, 0.42);
    box(13, 2, 0.8, std::nullopt);

    // With only missing set, a NULL score is the sole reason to be selected, so box 11 with its
    // score of 0 is left out. Without it, 0 is selected too, but box 12 with a real score of 0.42
    // still is not. Box 13 belongs to another photo.
    EXPECT_EQ(ids_of(ae::aesthetics_rows(conn, "lc:7/a", true)), (std::vector<std::int64_t>{10}));
    const auto all = ae::aesthetics_rows(conn, "lc:7/a", false);
    ASSERT_EQ(ids_of(all), (std::vector<std::int64_t>{10, 11}));
    EXPECT_FLOAT_EQ(all[0].x, 0.1f);
    EXPECT_FLOAT_EQ(all[0].h, 0.6f);
    EXPECT_FLOAT_EQ(all[0].confidence, 0.9f);
    EXPECT_FLOAT_EQ(all[1].confidence, 1.0f);  // NULL confidence
    EXPECT_TRUE(ae::aesthetics_rows(conn, "missing", false).empty());
}

TEST_F(StoreDb, PhotosWithUnscoredBoxesPerScore) {
    namespace qs = quillo_core::quality_store;
    exec("INSERT INTO images (id, lr_id) VALUES (3, 'scored'), (4, 'no boxes')");
    box(10, 1, 0.9, std::nullopt);  // both scores missing
    box(11, 1, 0.9, std::nullopt);  // a second box of the same photo: one row
    box(12, 2, 0.9, 0.0);           // aesthetics 0 counts as missing
    box(13, 3, 0.9, 0.42);
    // Box 12 now lacks only aesthetics and box 13 lacks nothing. Photo 2 must therefore appear for
    // one score and not the other, and photo 3 for neither; photo 4 has no boxes to score.
    exec("UPDATE detections SET focus_score_advanced = 0.5 WHERE id IN (12, 13)");

    struct Case {
        const char* name;
        qs::QualityScore score;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"aesthetics", qs::QualityScore::aesthetics, {"lc:7/a", "other"}},
        {"focus_advanced", qs::QualityScore::focus_advanced, {"lc:7/a"}},
    };
    for (const auto& c : cases) {
        auto got = qs::photos_with_unscored_boxes(conn, c.score);
        ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
        // Sorted first because the expected lists are about which photos are returned, not in what
        // order.
        std::sort(got->begin(), got->end());
        EXPECT_EQ(*got, c.want) << c.name;
    }

    exec("DROP TABLE detections");
    // A failed query is reported as an error and not as an empty list, which would read as nothing
    // left to do.
    EXPECT_FALSE(qs::photos_with_unscored_boxes(conn, qs::QualityScore::aesthetics));
}

TEST_F(StoreDb, AestheticsWriteIsOneUpdateRespectingOnlyMissing) {
    guard_labels();
    box(10, 1, 0.9, std::nullopt);
    box(11, 1, 0.9, 0.0);
    box(12, 1, 0.9, 0.42);
    EXPECT_EQ(ae::write_aesthetics(conn, {}, false), 0);

    std::vector<ae::ScoredAesthetics> rows{{10, {"sharp", 0.7f, 120.5f}},
                                           {11, {"soft", 0.3f, 12.0f}},
                                           {12, {"blurry", 0.1f, 1.0f}}};
    // Only missing: the rows already scored (0 counts as scored here) keep their values.
    EXPECT_EQ(ae::write_aesthetics(conn, rows, true), 1);
    EXPECT_NEAR(*f64("SELECT aesthetics_score FROM detections WHERE id = 10"), 0.7, 1e-6);
    EXPECT_EQ(str("SELECT focus_label FROM detections WHERE id = 10"), "sharp");
    EXPECT_NEAR(*f64("SELECT focus_score FROM detections WHERE id = 10"), 120.5, 1e-4);
    EXPECT_EQ(*f64("SELECT aesthetics_score FROM detections WHERE id = 11"), 0.0);

    // Otherwise every listed row is replaced.
    EXPECT_EQ(ae::write_aesthetics(conn, rows, false), 3);
    EXPECT_EQ(str("SELECT focus_label FROM detections WHERE id = 12"), "blurry");

    // A failure gives 0 and leaves the stored values.
    rows[0].score.focus_label = "bad";
    EXPECT_EQ(ae::write_aesthetics(conn, rows, false), 0);
    EXPECT_EQ(str("SELECT focus_label FROM detections WHERE id = 11"), "soft");
}

TEST_F(StoreDb, AestheticsScoringUsesStoredBoxes) {
    box(10, 1, std::nullopt, std::nullopt);
    const auto rows = ae::aesthetics_rows(conn, "lc:7/a", true);
    // A frame that cannot be read still gets a geometry-only score.
    const auto scored = ae::score_rows({}, 0, 0, rows);
    ASSERT_EQ(scored.size(), 1u);
    EXPECT_EQ(scored[0].score.focus_label, "unknown");
    EXPECT_EQ(scored[0].score.focus_score, 0.0f);
    EXPECT_EQ(ae::write_aesthetics(conn, scored, true), 1);
    // The stored score is no longer NULL, so the box is not offered again. Without this, a photo
    // that cannot be read would be picked up on each run.
    EXPECT_TRUE(ae::aesthetics_rows(conn, "lc:7/a", true).empty());
}

TEST_F(StoreDb, FocusRowsSkipScoredAndLowConfidence) {
    box(10, 1, 0.9, std::nullopt);
    box(11, 1, 0.2, std::nullopt);           // below the threshold
    box(12, 1, std::nullopt, std::nullopt);  // no confidence: always scored
    box(13, 1, 0.9, std::nullopt);
    box(14, 2, 0.9, std::nullopt);
    exec("UPDATE detections SET focus_score_advanced = 0.5 WHERE id = 13");
    // Lowering the threshold to 0 brings back box 11 only. Box 13 stays out in both cases because
    // it already has a score, and box 14 because it belongs to another photo.
    EXPECT_EQ(ids_of(fa::focus_rows(conn, "lc:7/a", 0.5f)), (std::vector<std::int64_t>{10, 12}));
    EXPECT_EQ(ids_of(fa::focus_rows(conn, "lc:7/a", 0.0f)), (std::vector<std::int64_t>{10, 11, 12}));
    EXPECT_TRUE(fa::focus_rows(conn, "nope", 0.0f).empty());
}

fa::ScoredFocus scored_focus(std::int64_t id, std::optional<fa::EyeInfo> eyes) {
    fa::ScoredFocus s;
    s.id = id;
    s.result.label = "soft";
    s.result.p_net = 0.25f;
    s.result.p_flou = 0.5f;
    s.result.p_acceptable = 0.25f;
    s.result.eye_info = std::move(eyes);
    return s;
}

TEST_F(StoreDb, FocusWriteStoresColumnsAndEyeJson) {
    box(10, 1, 0.9, std::nullopt);
    box(11, 1, 0.9, std::nullopt);
    box(12, 1, 0.9, std::nullopt);
    // Three cases that must stay distinct in the database: eyes found, a search that found none,
    // and no search at all. The second is stored as JSON with an empty list and the third as NULL.
    fa::EyeInfo found;
    found.eyes.push_back({0.41f, 0.32f, 0.93f});
    fa::EyeInfo none;
    std::vector<fa::ScoredFocus> rows{scored_focus(10, found), scored_focus(11, none), scored_focus(12, std::nullopt)};
    auto n = fa::write_focus(conn, rows);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 3);
    EXPECT_EQ(str("SELECT focus_label_advanced FROM detections WHERE id = 10"), "soft");
    EXPECT_NEAR(*f64("SELECT focus_score_advanced FROM detections WHERE id = 10"), 0.25, 1e-6);
    EXPECT_NEAR(*f64("SELECT focus_p_flou FROM detections WHERE id = 10"), 0.5, 1e-6);
    EXPECT_NEAR(*f64("SELECT focus_p_acceptable FROM detections WHERE id = 10"), 0.25, 1e-6);
    EXPECT_EQ(str("SELECT eye_info FROM detections WHERE id = 10"),
              R"({"eyes":[{"x":0.41,"y":0.32,"confidence":0.93}],"threshold_used":0.6})");
    EXPECT_EQ(str("SELECT eye_info FROM detections WHERE id = 11"), R"({"eyes":[],"threshold_used":0.6})");
    EXPECT_EQ(str("SELECT eye_info FROM detections WHERE id = 12"), std::nullopt);
    // The fallback of -1 tells a failed write from a successful write of no rows.
    EXPECT_EQ(fa::write_focus(conn, {}).value_or(-1), 0);
}

TEST_F(StoreDb, FocusWriteFailureRollsBackThePhoto) {
    guard_labels();
    box(10, 1, 0.9, std::nullopt);
    box(11, 1, 0.9, std::nullopt);
    auto rows = std::vector<fa::ScoredFocus>{scored_focus(10, std::nullopt), scored_focus(11, std::nullopt)};
    rows[1].result.label = "bad";  // the second statement fails after the first succeeded
    auto n = fa::write_focus(conn, rows);
    ASSERT_FALSE(n);
    // The message names the detection that was refused, not the first one in the batch.
    EXPECT_NE(n.error().to_string().find("detection 11"), std::string::npos) << n.error().to_string();
    // Nothing of the photo was kept, both boxes are offered again, and the
    // connection is usable.
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(ids_of(fa::focus_rows(conn, "lc:7/a", 0.5f)), (std::vector<std::int64_t>{10, 11}));
    // The same batch with an accepted label goes through on the same connection, which needs the
    // failed transaction to be fully closed.
    rows[1].result.label = "sharp";
    ASSERT_TRUE(fa::write_focus(conn, rows));
    EXPECT_TRUE(fa::focus_rows(conn, "lc:7/a", 0.5f).empty());
}

TEST(FocusPerfLine, OneDecimalPerStage) {
    // Values are rounded, not cut: 4.96 becomes 5.0 and 3.04 becomes 3.0. 1.25 is an exact tie in
    // binary and goes to the even digit, 1.2.
    fa::FocusStageSums s{1.25, 2.0, 3.04, 4.96, 12.345};
    EXPECT_EQ(fa::focus_perf_line("lc:1", s),
              "stage=focus_advanced lr_id=lc:1 eye_detection_ms=1.2 saliency_ms=2.0 mask_ms=3.0 features_ms=5.0 "
              "score_ms=12.3");
}

TEST_F(StoreDb, EngineScoresStoredBoxes) {
    const auto dir = quillo_test::tiny_models_dir();
    auto engine = fa::FocusAdvancedEngine::load(dir / "mask_tiny.onnx", dir / "eye_tiny.onnx", false, 1);
    ASSERT_TRUE(engine) << engine.error().to_string();
    box(10, 1, 0.9, std::nullopt);
    // On a 200 x 200 frame this box is 2 x 2 pixels, while box 10 is 100 x 120. It has no
    // confidence, so the threshold lets it through the selection and only the engine turns it
    // down.
    exec("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h) VALUES (11, 1, 0, 0, 0.01, 0.01)");
    std::vector<std::uint8_t> grey(200 * 200 * 4, 128);
    fa::FocusStageSums sums;
    const auto rows = fa::focus_rows(conn, "lc:7/a", 0.5f);
    // The stage times are added to sums through a reference, and a box the engine refuses is left
    // out of the result instead of failing the photo.
    const auto scored = fa::score_rows(*engine, grey, 200, 200, rows, true, sums);
    // The tiny box is under the engine's minimum crop and stays unscored.
    ASSERT_EQ(ids_of(scored), (std::vector<std::int64_t>{10}));
    EXPECT_EQ(scored[0].result.label, "blurry");
    EXPECT_GT(sums.score, 0.0);
    ASSERT_TRUE(fa::write_focus(conn, scored));
    // Nothing was written for the tiny box, so its score is still NULL and the selection goes on
    // returning it.
    EXPECT_EQ(ids_of(fa::focus_rows(conn, "lc:7/a", 0.5f)), (std::vector<std::int64_t>{11}));
}

}  // namespace
