/*
 * Checks the way from an RGB crop to eye centres: the crop is scaled onto a padded 640 x 640
 * canvas, a model session returns boxes and scores for it, and these are filtered and mapped back
 * to crop pixels. The canvas and the output decoding are tested alone with numbers made by hand.
 * The whole detector then runs on a tiny ONNX model and on a fake Core ML backend, and model
 * loading is tested with its fallback and its errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include "core/quality/eye_detector.h"
#include "core/inference/coreml_session.h"
#include "core/inference/inference_support.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ed = quillo_core::eye_detector;
namespace inf = quillo_core::inference;

// Three bytes per pixel without alpha, the layout that make_canvas and detect take.
std::vector<std::uint8_t> solid_rgb(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    return std::vector<std::uint8_t>(std::size_t{w} * h * 3, v);
}

// Boxes of 20 x 20 canvas pixels centred on the given points.
std::vector<float> boxes_at(const std::vector<std::pair<float, float>>& centres) {
    // Each box is four floats, left, top, right, bottom, so its centre is the given point.
    std::vector<float> b;
    for (auto [x, y] : centres) b.insert(b.end(), {x - 10, y - 10, x + 10, y + 10});
    return b;
}

TEST(EyeDetector, RawOutputsToEyes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Centres are in canvas pixels, the wanted eyes in crop pixels, strongest first. The scale is
    // canvas pixels per crop pixel; w and h are the size of the crop.
    struct Case {
        const char* name;
        std::vector<std::pair<float, float>> centres;
        std::vector<float> scores;
        float scale;
        std::uint32_t w, h;
        std::vector<ed::RawEyeCandidate> want;
    };
    // Mapping back divides by the scale: (320, 160) / 0.5 = (640, 320). The score limit is
    // inclusive, so 0.05 stays and 0.0499 goes. The close boxes are 20 wide and 10 apart: they
    // share 200 of 600 square pixels, an overlap of one third, which is enough to suppress the
    // weaker. In the last row (630, 500) lies outside a 600 x 400 crop and moves to its last
    // pixel, (599, 399).
    const Case cases[] = {
        {"half scale maps the canvas back to the crop", {{320, 160}}, {0.9f}, 0.5f, 1280, 640, {{640, 320, 0.9f}}},
        {"scores under 0.05 and NaN are dropped",
         {{100, 100}, {300, 100}, {500, 100}},
         {0.0499f, 0.05f, nan},
         1.0f, 640, 640,
         {{300, 100, 0.05f}}},
        {"the weaker of two close boxes is suppressed",
         {{100, 100}, {110, 100}},
         {0.6f, 0.8f},
         1.0f, 640, 640,
         {{110, 100, 0.8f}}},
        {"eight separated eyes: the five best",
         {{50, 50}, {150, 50}, {250, 50}, {350, 50}, {450, 50}, {550, 50}, {50, 300}, {150, 300}},
         {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f},
         1.0f, 640, 640,
         {{150, 300, 0.8f}, {50, 300, 0.7f}, {550, 50, 0.6f}, {450, 50, 0.5f}, {350, 50, 0.4f}}},
        {"a centre in the padding is clamped to the crop",
         {{630, 500}},
         {0.9f},
         1.0f, 600, 400,
         {{599, 399, 0.9f}}},
    };
    for (const auto& c : cases) {
        auto eyes = ed::eyes_from_outputs(boxes_at(c.centres), c.scores, c.scale, c.w, c.h);
        ASSERT_TRUE(eyes) << c.name << ": " << eyes.error().to_string();
        // Fatal, because the loop indexes the result by the wanted count.
        ASSERT_EQ(eyes->size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_FLOAT_EQ((*eyes)[i].x, c.want[i].x) << c.name << " #" << i;
            EXPECT_FLOAT_EQ((*eyes)[i].y, c.want[i].y) << c.name << " #" << i;
            EXPECT_FLOAT_EQ((*eyes)[i].score, c.want[i].score) << c.name << " #" << i;
        }
    }
}

TEST(EyeDetector, BoxesShorterThanScoresFail) {
    // Four scores need 16 box values; 12 cover only three boxes, so the call has to fail rather
    // than read past the end.
    const std::vector<float> scores(4, 0.9f);
    auto short_boxes = ed::eyes_from_outputs(std::vector<float>(12, 0.0f), scores, 1.0f, 100, 100);
    ASSERT_FALSE(short_boxes);
    EXPECT_EQ(short_boxes.error().to_string(), "boxes/scores shape mismatch: 12 vs 4");
    // Extra box values past four per score are ignored.
    auto extra = ed::eyes_from_outputs(boxes_at({{10, 10}, {50, 10}, {90, 10}, {10, 50}, {50, 50}}), scores, 1.0f,
                                       100, 100);
    ASSERT_TRUE(extra);
    // Five boxes came with four scores. The centres are at least 40 apart and the boxes 20 wide,
    // so none is lost to suppression and the count shows that the fifth box went unused.
    EXPECT_EQ(extra->size(), 4u);
}

TEST(EyeDetector, CanvasIsTopLeftOnGreyPadding) {
    // 1280 x 640 scales by one half and fills the canvas's top half.
    auto rgb = solid_rgb(1280, 640, 200);
    const auto canvas = ed::make_canvas(rgb, 1280, 640);
    // The smaller of 640 / 1280 and 640 / 640, so that the longer side fits.
    EXPECT_FLOAT_EQ(canvas.scale, 0.5f);
    ASSERT_EQ(canvas.values.size(), 3u * 640 * 640);
    for (std::size_t ch = 0; ch < 3; ++ch) {
        // The values are planar: all of one channel, then all of the next. Row 319 is the last one
        // the crop covers and row 320 the first of the padding.
        const float* p = canvas.values.data() + ch * 640 * 640;
        EXPECT_EQ(p[0], 200.0f);
        EXPECT_EQ(p[319 * 640 + 639], 200.0f);
        EXPECT_EQ(p[320 * 640], ed::kCanvasPad);
        EXPECT_EQ(p[639 * 640 + 639], ed::kCanvasPad);
    }
    // A tall narrow crop fills the left columns only; each channel keeps its
    // own value on the 0-255 scale.
    std::vector<std::uint8_t> tall(10 * 40 * 3);
    for (std::size_t i = 0; i < tall.size(); i += 3) tall[i] = 10, tall[i + 1] = 20, tall[i + 2] = 30;
    // Small crops are enlarged: 640 / 40 = 16, which makes the crop 160 columns wide and the full
    // 640 rows high.
    const auto t = ed::make_canvas(tall, 10, 40);
    EXPECT_FLOAT_EQ(t.scale, 16.0f);
    EXPECT_EQ(t.values[0], 10.0f);
    // Second channel, last row, column 159: the last pixel the crop covers. The next check reads
    // column 160 of the third channel, the first padded one.
    EXPECT_EQ(t.values[640 * 640 + 639 * 640 + 159], 20.0f);
    EXPECT_EQ(t.values[2 * 640 * 640 + 160], ed::kCanvasPad);
}

TEST(EyeDetector, DetectRunsTheModelRoundRobin) {
    const auto model = quillo_test::tiny_models_dir() / "eye_tiny.onnx";
    std::vector<inf::ModelSession> sessions;
    for (int i = 0; i < 2; ++i) {
        auto s = ed::load_session(model, false, "EYE_DETECTOR");
        ASSERT_TRUE(s) << s.error().to_string();
        sessions.push_back(std::move(*s));
    }
    const ed::EyeDetector detector(std::move(sessions));
    EXPECT_EQ(detector.session_count(), 2u);
    // White crop: probe points on the crop score their weight, the one in the
    // grey padding scores 0; the second-best point is next to the best.
    const auto rgb = solid_rgb(1280, 640, 255);
    // Three calls on two sessions go past the end of the list and wrap round; each call must give
    // the same eyes.
    for (int call = 0; call < 3; ++call) {
        auto eyes = detector.detect(rgb, 1280, 640);
        ASSERT_TRUE(eyes) << eyes.error().to_string();
        ASSERT_EQ(eyes->size(), 3u);
        // Canvas position (330, 165) at scale 0.5.
        EXPECT_FLOAT_EQ((*eyes)[0].x, 660);
        EXPECT_FLOAT_EQ((*eyes)[0].y, 330);
        EXPECT_NEAR((*eyes)[0].score, 1.0f, 1e-6f);
        EXPECT_FLOAT_EQ((*eyes)[1].x, 40);
        EXPECT_NEAR((*eyes)[1].score, 0.8f, 1e-6f);
        EXPECT_FLOAT_EQ((*eyes)[2].x, 1200);
        EXPECT_FLOAT_EQ((*eyes)[2].y, 200);
    }
    // The grey padding of the canvas scores nothing.
    auto none = detector.detect(solid_rgb(48, 48, 114), 48, 48);
    // A square crop fills the canvas, so this grey covers all of it. Finding no eye is a success
    // with an empty list, not an error.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // 48 x 48 x 3 is 6912 bytes; one byte less is refused, and the message gives the size
    // received.
    auto short_buf = detector.detect(std::vector<std::uint8_t>(48 * 48 * 3 - 1), 48, 48);
    ASSERT_FALSE(short_buf);
    EXPECT_EQ(short_buf.error().to_string(), "tampon RGB de 6911 octets pour un crop 48x48");
}

TEST(EyeDetector, CoreMLModelFallsBackToItsOnnxTwin) {
    quillo_test::IsolatedHome home;  // the fallback writes a durable log line
    quillo_test::TempDir dir;
    const auto coreml = dir / "2e91a7.mlmodelc";
    // An empty directory stands in for the Core ML model, so there is nothing in it to load.
    fs::create_directories(coreml);

    // With no ONNX file beside it, loading fails and the error names the role that was passed in.
    auto lonely = ed::load_session(coreml, true, "EYE_DETECTOR");
    ASSERT_FALSE(lonely);
    EXPECT_NE(lonely.error().to_string().find("chargement du modèle EYE_DETECTOR"), std::string::npos)
        << lonely.error().to_string();

    // The ONNX file has another stem than the Core ML directory, so swapping the extension alone
    // would not find it.
    fs::copy_file(quillo_test::tiny_models_dir() / "eye_tiny.onnx", dir / "2e91b3.onnx");
    // The fallback must work whether or not acceleration is asked for.
    for (bool accelerate : {true, false}) {
        auto s = ed::load_session(coreml, accelerate, "EYE_DETECTOR");
        ASSERT_TRUE(s) << s.error().to_string();
        EXPECT_TRUE(s->is_onnx());
    }

    // There is no fallback for an ONNX path: this fails although another ONNX file lies in the
    // same directory.
    auto missing = ed::load_session(dir / "absent.onnx", false, "EYE_DETECTOR");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().contexts().back(), "chargement du modèle EYE_DETECTOR: " + (dir / "absent.onnx").string());
}

// A Core ML backend gets the canvas as "image" and answers "boxes" and "scores".
TEST(EyeDetector, CoreMLSessionIsRunWithItsNames) {
    quillo_test::IsolatedHome home;
    // Answers in place of a real Core ML model and checks each request on the way.
    struct Fake : inf::CoreMLModel {
        std::optional<std::string> model_version() const override { return std::nullopt; }
        quillo_core::Result<std::vector<inf::OutputTensor>> predict(
            std::string_view input, std::span<const float> values, std::span<const std::uint64_t> shape,
            std::span<const std::string> outputs) override {
            EXPECT_EQ(input, "image");
            EXPECT_EQ(shape.size(), 4u);
            EXPECT_EQ(values.size(), 3u * 640 * 640);
            EXPECT_EQ(outputs.size(), 2u);
            EXPECT_EQ(outputs[0], "boxes");
            EXPECT_EQ(outputs[1], "scores");
            // One box from (10, 10) to (30, 30) with score 0.7; the second braces hold each
            // tensor's shape.
            return std::vector<inf::OutputTensor>{{{10, 10, 30, 30}, {1, 4}}, {{0.7f}, {1}}};
        }
    };
    // Has to be set before load_session, which gets its model from this hook. The path is ignored,
    // so no model file is needed.
    inf::set_coreml_backend_for_tests(
        [](const fs::path&, int) -> quillo_core::Result<std::shared_ptr<inf::CoreMLModel>> {
            return std::make_shared<Fake>();
        });
    quillo_test::TempDir dir;
    auto s = ed::load_session(dir / "2e91a7.mlmodelc", true, "EYE_DETECTOR");
    // Cleared before the assertion that may leave the test, so the fake does not reach later
    // tests. The loaded session keeps its model and still answers in detect below.
    inf::set_coreml_backend_for_tests({});
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_FALSE(s->is_onnx());
    std::vector<inf::ModelSession> one{std::move(*s)};
    const ed::EyeDetector detector(std::move(one));
    auto eyes = detector.detect(solid_rgb(64, 64, 0), 64, 64);
    ASSERT_TRUE(eyes) << eyes.error().to_string();
    ASSERT_EQ(eyes->size(), 1u);
    EXPECT_FLOAT_EQ((*eyes)[0].x, 2.0f);  // centre 20 on the canvas, scale 10
}

}  // namespace
