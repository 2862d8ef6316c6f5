/*
 * Runs the aesthetics and focus passes, and the choice of the scan worker count, against a real
 * migrated database and thumbnail folder. Tests insert photos and boxes through the writer, put
 * JPEG files where the passes look them up, run a pass and read the columns back through the read
 * pool. The focus tests also set the engine and the switches held in the shared state, which
 * decide whether anything is stored. Scored boxes are normally left alone, so the order of the
 * runs within a test matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/analysis/scan_workers.h"
#include "core/db/gate.h"
#include "app/images/thumb_cache.h"
#include "app/quality/aesthetics_pass.h"
#include "app/quality/focus_pass.h"
#include "app/wiring/state.h"
#include "core/support/atomic_file.h"
#include "core/migrations/migrations.h"
#include "core/migrations/settings.h"
#include "core/inference/detector.h"
#include "core/inference/inference_support.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace dm = quillo_core::database_migrations;
using namespace quillo_tauri::server;

// A full server state over a migrated database, with helpers to add photos,
// boxes and cached thumbnails.
struct QualityPasses : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    // Declared last so that it is destroyed first, while the temporary folder with its database
    // still exists.
    ServerState state;

    // Every test starts with a state built without extra settings. A test that needs some calls
    // `build` again, which opens the same database file, runs the migrations once more and
    // replaces the state.
    void SetUp() override { build({}); }

    // Builds the state, with settings stored before it is built.
    void build(const std::vector<std::pair<std::string, std::string>>& settings) {
        auto gate = db::DbGate::open((tmp / "q.duckdb").string());
        ASSERT_TRUE(gate);
        {
            // The lock ends with this block, which leaves the writer free while the state is built
            // on the same gate.
            auto w = gate->writer->lock();
            ASSERT_TRUE(dm::run_migrations(*w));
            for (const auto& [k, v] : settings) ASSERT_TRUE(dm::set_setting(*w, k, v));
        }
        fs::create_directories(tmp / "thumbnails");
        auto s = ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        ASSERT_TRUE(s) << s.error().to_string();
        state = std::move(*s);
    }
    // Takes the writer lock for the length of the call. A test that already holds that lock uses
    // its own handle instead, as the scan worker test does.
    void exec(const std::string& sql) {
        auto w = state.writer->lock();
        auto r = w->exec(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
    // A failed query, an absent row and a NULL all give nullopt, so a comparison with nullopt does
    // not tell them apart. Counts come back as doubles too, hence the comparisons with 0.0 and
    // 1.0.
    std::optional<double> f64(const std::string& sql) {
        auto r = state.read_pool->lock();
        auto row = r->query_row(sql);
        if (!row || !*row) return std::nullopt;
        return (*row)->opt_f64(0);
    }
    std::optional<std::string> str(const std::string& sql) {
        auto r = state.read_pool->lock();
        return *r->query_str(sql);
    }
    void photo(int id, const std::string& lr_id) {
        exec(fmt::format("INSERT INTO images (id, lr_id) VALUES ({}, '{}')", id, lr_id));
    }
    // `geometry` is SQL text holding x, y, width and height, so five placeholders fill eight
    // columns. The values are fractions of the image: the default box starts at 10% and 20% and
    // covers 50% by 60%. An empty `conf` or `score` is stored as NULL.
    void box(int id, int image, std::optional<double> conf, std::optional<double> score,
             const char* geometry = "0.1, 0.2, 0.5, 0.6") {
        auto opt = [](std::optional<double> v) { return v ? fmt::format("{}", *v) : std::string("NULL"); };
        exec(fmt::format("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, rtdetr_confidence, "
                         "aesthetics_score) VALUES ({}, {}, {}, {}, {})",
                         id, image, geometry, opt(conf), opt(score)));
    }
    // A flat thumbnail of one grey level in the cache, under the photo's key.
    void thumbnail(const std::string& lr_id, std::uint8_t level, std::uint32_t side = 200) {
        // Three equal channels per pixel make the grey: 200 * 200 * 3 = 120000 bytes by default. A
        // flat picture has no detail, which is why the tests expect the label "blurry".
        std::vector<std::uint8_t> rgb(std::size_t{side} * side * 3, level);
        auto jpeg = quillo_core::inference::encode_jpeg_rgb(rgb, side, side, 90);
        ASSERT_TRUE(jpeg);
        auto path = images::thumb_path_for(state.thumbnails_dir, images::cache_key(lr_id), false);
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(quillo_core::write_file_atomic(path, std::string(jpeg->begin(), jpeg->end())));
    }
};

TEST_F(QualityPasses, AestheticsBackfillScoresMissingFromThumbnails) {
    photo(1, "lc:9/a b");  // the cache key replaces ":", "/" and " "
    photo(2, "no-thumb");
    photo(3, "bad-thumb");
    // For the backfill both NULL (10) and 0.0 (11) count as missing, while 0.42 (12) is a score to
    // keep. Box 20 has no thumbnail and box 30 has one that does not decode. That leaves one photo
    // and two boxes to score.
    box(10, 1, 0.9, std::nullopt);
    box(11, 1, std::nullopt, 0.0);
    box(12, 1, 0.9, 0.42);
    box(20, 2, 0.9, std::nullopt);
    box(30, 3, 0.9, 0.0);
    thumbnail("lc:9/a b", 128);
    auto bad = images::thumb_path_for(state.thumbnails_dir, images::cache_key("bad-thumb"), false);
    fs::create_directories(bad.parent_path());
    ASSERT_TRUE(quillo_core::write_file_atomic(bad, "not a jpeg"));

    const auto done = run_aesthetics_backfill(state);
    EXPECT_EQ(done.photos, 1);
    EXPECT_EQ(done.detections, 2);
    EXPECT_GT(*f64("SELECT aesthetics_score FROM detections WHERE id = 10"), 0.0);
    EXPECT_GT(*f64("SELECT aesthetics_score FROM detections WHERE id = 11"), 0.0);
    EXPECT_EQ(str("SELECT focus_label FROM detections WHERE id = 11"), "blurry");
    EXPECT_NEAR(*f64("SELECT aesthetics_score FROM detections WHERE id = 12"), 0.42, 1e-6);
    EXPECT_EQ(f64("SELECT aesthetics_score FROM detections WHERE id = 20"), std::nullopt);
    // A thumbnail that cannot be decoded leaves the old value in place and does not stop the pass.
    EXPECT_EQ(f64("SELECT aesthetics_score FROM detections WHERE id = 30"), 0.0);

    const auto again = run_aesthetics_backfill(state);
    // Boxes 20 and 30 still lack a score, but the totals count only what was scored, so a repeat
    // reports zero.
    EXPECT_EQ(again.photos, 0);
    EXPECT_EQ(again.detections, 0);
}

TEST_F(QualityPasses, StartupAestheticsPassRunsOnce) {
    photo(1, "p1");
    box(10, 1, 0.9, std::nullopt);
    thumbnail("p1", 90);
    run_startup_aesthetics_pass(state);
    EXPECT_TRUE(f64("SELECT aesthetics_score FROM detections WHERE id = 10").has_value());
    EXPECT_EQ(str("SELECT value FROM settings WHERE key = 'aesthetics_backfilled'"), "1");

    // This box has a usable thumbnail and no score, so the only thing keeping the second run from
    // scoring it is the setting stored by the first.
    box(11, 1, 0.9, std::nullopt);
    run_startup_aesthetics_pass(state);
    EXPECT_EQ(f64("SELECT aesthetics_score FROM detections WHERE id = 11"), std::nullopt);
}

TEST_F(QualityPasses, ClassificationScoresOnlyUnscoredBoxes) {
    photo(1, "p1");
    box(10, 1, std::nullopt, std::nullopt);
    box(11, 1, 0.9, 0.0);
    std::vector<std::uint8_t> rgba(100 * 100 * 4, 100);
    // Unlike in the backfill, 0.0 counts as scored here: only the NULL of box 10 is filled. The
    // return value is the number of boxes written, so a repeat and an unknown photo both give 0.
    EXPECT_EQ(store_aesthetics_while_classifying(state, "p1", rgba, 100, 100), 1);
    EXPECT_TRUE(f64("SELECT aesthetics_score FROM detections WHERE id = 10").has_value());
    EXPECT_EQ(f64("SELECT aesthetics_score FROM detections WHERE id = 11"), 0.0);
    EXPECT_EQ(store_aesthetics_while_classifying(state, "p1", rgba, 100, 100), 0);
    EXPECT_EQ(store_aesthetics_while_classifying(state, "unknown", rgba, 100, 100), 0);
}

// The focus engine of the tiny test models, with an eye detector.
std::shared_ptr<const FocusEngine> tiny_engine() {
    // Loaded once, on the first call, and shared by the tests after that. If loading throws, the
    // static stays uninitialised and the next call tries again.
    static const auto engine = [] {
        const auto dir = quillo_test::tiny_models_dir();
        auto e = FocusEngine::load(dir / "mask_tiny.onnx", dir / "eye_tiny.onnx", false, 1);
        if (!e) throw std::runtime_error(e.error().to_string());
        return std::make_shared<const FocusEngine>(std::move(*e));
    }();
    return engine;
}

TEST_F(QualityPasses, FocusSwitchesKeyedFromSettings) {
    EXPECT_FALSE(state.focus_advanced->enabled.get());
    EXPECT_TRUE(state.focus_advanced->eye_enabled.get());
    // Both values are the opposite of the defaults checked above, so the test cannot pass unless
    // the stored settings are read.
    build({{"focus_advanced_enabled", "1"}, {"focus_advanced_eye_enabled", "0"}});
    EXPECT_TRUE(state.focus_advanced->enabled.get());
    EXPECT_FALSE(state.focus_advanced->eye_enabled.get());
}

TEST_F(QualityPasses, FocusScoresPerPhotoUnderTheSwitches) {
    photo(1, "p1");
    box(10, 1, 0.9, std::nullopt, "0, 0, 1, 1");
    box(11, 1, 0.1, std::nullopt, "0, 0, 1, 1");            // below rtdetr_min_confidence (0.5)
    // On the 640 pixel image below, 0.01 is a side of only 6.4 pixels.
    box(12, 1, std::nullopt, std::nullopt, "0, 0, 0.01, 0.01");  // too small to score
    std::vector<std::uint8_t> white(640 * 640 * 4, 255);
    const auto scored = "SELECT count(*) FROM detections WHERE focus_score_advanced IS NOT NULL";

    // Switch off, or no engine: nothing is stored.
    state.focus_advanced->put(tiny_engine());
    compute_advanced_focus_for_image(state, "p1", white, 640, 640);
    EXPECT_EQ(f64(scored), 0.0);
    state.focus_advanced->put(nullptr);
    state.focus_advanced->enabled.set(true);
    compute_advanced_focus_for_image(state, "p1", white, 640, 640);
    EXPECT_EQ(f64(scored), 0.0);

    // Eye switch off: scored, eye_info NULL.
    state.focus_advanced->put(tiny_engine());
    state.focus_advanced->eye_enabled.set(false);
    compute_advanced_focus_for_image(state, "p1", white, 640, 640);
    EXPECT_EQ(f64(scored), 1.0);
    EXPECT_TRUE(str("SELECT focus_label_advanced FROM detections WHERE id = 10").has_value());
    EXPECT_EQ(str("SELECT eye_info FROM detections WHERE id = 10"), std::nullopt);
    const double sum = *f64("SELECT focus_score_advanced + focus_p_flou + focus_p_acceptable FROM detections "
                            "WHERE id = 10");
    // The three columns are shares of one whole, so they add up to 1 within rounding.
    EXPECT_NEAR(sum, 1.0, 1e-5);

    // A scored box keeps its columns; once cleared it is scored again, with eyes.
    state.focus_advanced->eye_enabled.set(true);
    // Turning the eye switch on does not revisit a box that has its focus score; `eye_info` stays
    // NULL until the columns are cleared.
    compute_advanced_focus_for_image(state, "p1", white, 640, 640);
    EXPECT_EQ(str("SELECT eye_info FROM detections WHERE id = 10"), std::nullopt);
    exec("UPDATE detections SET focus_score_advanced = NULL, focus_label_advanced = NULL, focus_p_flou = NULL, "
         "focus_p_acceptable = NULL, eye_info = NULL WHERE id = 10");
    compute_advanced_focus_for_image(state, "p1", white, 640, 640);
    auto eye = str("SELECT eye_info FROM detections WHERE id = 10");
    ASSERT_TRUE(eye);
    auto parsed = nlohmann::json::parse(*eye);
    EXPECT_TRUE(parsed["eyes"].is_array());
    // An exact comparison works because the stored text reads back as the double 0.6. A float
    // widened to double would print as a slightly different number.
    EXPECT_EQ(parsed["threshold_used"], 0.6);
    EXPECT_EQ(f64(scored), 1.0);
}

TEST_F(QualityPasses, FocusBackfillThreadIsSingleFlight) {
    photo(1, "lc:1/x");
    photo(2, "no-thumb");
    box(10, 1, 0.9, std::nullopt, "0, 0, 1, 1");
    box(20, 2, 0.9, std::nullopt, "0, 0, 1, 1");
    thumbnail("lc:1/x", 128);
    state.focus_advanced->put(tiny_engine());

    // Switch off: the pass decodes the thumbnails and stores nothing.
    EXPECT_EQ(run_focus_advanced_backfill(state), 1u);
    EXPECT_EQ(f64("SELECT focus_score_advanced FROM detections WHERE id = 10"), std::nullopt);

    // A pass already running: nothing starts.
    state.focus_advanced->backfill_running = true;
    EXPECT_FALSE(spawn_focus_advanced_backfill(state));
    // Without this reset the pass started below would be turned away as well, and the wait for the
    // flag would run out.
    state.focus_advanced->backfill_running = false;

    // Enabling the module stores the setting and starts the pass, which
    // clears its flag when it ends.
    enable_focus_advanced(state, nullptr);
    // The pass runs on its own thread, so its results may be read only after the flag drops. This
    // relies on the flag being up by the time `enable_focus_advanced` returns; otherwise the wait
    // could end before the pass began.
    EXPECT_TRUE(quillo_test::eventually([&] { return !state.focus_advanced->backfill_running.load(); }));
    EXPECT_EQ(str("SELECT value FROM settings WHERE key = 'focus_advanced_enabled'"), "1");
    EXPECT_EQ(str("SELECT focus_label_advanced FROM detections WHERE id = 10"), "blurry");
    EXPECT_EQ(f64("SELECT focus_score_advanced FROM detections WHERE id = 20"), std::nullopt);
}

TEST_F(QualityPasses, ScanWorkersFromEnvironmentThenSetting) {
    // Held for the whole test and handed to `scan_workers`, so settings are written through `w`
    // and not through the fixture's `exec`.
    auto w = state.writer->lock();
    struct Case {
        const char* env;
        const char* setting;
        std::size_t want;
    };
    // A value counts only if it is entirely a number from 1 to 32. An environment value of 33, 0
    // or "2x" falls through to the setting, and an unusable setting such as "x" or "-1" falls
    // through to 3.
    for (const auto& c : std::vector<Case>{{nullptr, nullptr, 3},
                                           {"5", nullptr, 5},
                                           {"33", "7", 7},
                                           {"0", "x", 3},
                                           {"2x", "32", 32},
                                           {nullptr, "-1", 3}}) {
        quillo_test::ScopedEnv env("QUILLO_SCAN_WORKERS", c.env);
        // Clears the row left by the previous case, so that a case without a setting really has
        // none.
        ASSERT_TRUE(w->execute("DELETE FROM settings WHERE key = 'scan_workers'"));
        if (c.setting) {
            ASSERT_TRUE(dm::set_setting(*w, "scan_workers", c.setting));
        }
        EXPECT_EQ(scan_workers(*w), c.want) << (c.env ? c.env : "-") << " " << (c.setting ? c.setting : "-");
    }
}

}  // namespace
