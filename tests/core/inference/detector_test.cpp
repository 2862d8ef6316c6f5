/*
 * Runs the detector's path from pixels to boxes, first piece by piece and then whole with tiny
 * ONNX models. Frames are resized and normalised into a planar tensor, the session yields box and
 * logit tensors, and decoding turns these into calibrated boxes that are thinned by overlap. The
 * run counters and the fallback image decoder are shared by the whole process, so tests that rely
 * on exact counts reset them first, and the fallback test clears its decoder at the end. Expected
 * scores are worked out here from the same formulas instead of being stored.
 */
#include "core/inference/detector.h"

#include <array>
#include <cmath>

#include <gtest/gtest.h>

#include "inference_support.h"

using namespace quillo_core;
using namespace quillo_core::inference;

namespace {

// One colour channel of the input tensor. Channels lie one after another, so channel c of pixel i
// is at c * kPlane + i.
constexpr size_t kPlane = 576 * 576;

// Scales a byte to 0..1, then subtracts the channel's mean and divides by its deviation: red 255
// gives (1 - 0.485) / 0.229, about 2.249.
float norm(int c, float v) {
    const float mean[3] = {0.485f, 0.456f, 0.406f}, sd[3] = {0.229f, 0.224f, 0.225f};
    return (v / 255.0f - mean[c]) / sd[c];
}

// Inverse of the sigmoid, so a test can name the probability it wants: 0.9 becomes ln 9, about
// 2.197. p must lie strictly between 0 and 1.
float logit(double p) { return static_cast<float>(std::log(p / (1 - p))); }

// Outputs for queries given as (cx, cy, w, h, class, probability).
struct Query {
    // Centre and size as fractions of the frame, so 0.3 with a width of 0.2 spans 0.2 to 0.4.
    float cx, cy, w, h;
    int cls;
    // The probability before the class exponent is applied.
    double p;
};
// Lays out 4 box values and 8 logits per query, in query order. The classes not asked for get -20,
// a probability near 2e-9, so they never become candidates.
std::pair<std::vector<float>, std::vector<float>> outputs(const std::vector<Query>& qs) {
    std::vector<float> boxes, logits;
    for (const auto& q : qs) {
        boxes.insert(boxes.end(), {q.cx, q.cy, q.w, q.h});
        for (int c = 0; c < 8; ++c) logits.push_back(c == q.cls ? logit(q.p) : -20.0f);
    }
    return {boxes, logits};
}

// Takes the name from the class index, so that whole detections can be compared with ==.
Detection box(float x1, float y1, float x2, float y2, float conf, uint32_t cls = 1) {
    return {detector_class_name(cls), cls, conf, x1, y1, x2, y2};
}

TEST(Preprocess, RefusesEmptyOrShortFrames) {
    // Sixteen bytes hold exactly 2 x 2 RGBA pixels, the one size accepted below.
    std::vector<std::uint8_t> px(16);
    EXPECT_FALSE(preprocess_pixels(px, 0, 4));
    EXPECT_FALSE(preprocess_pixels(px, 4, 0));
    EXPECT_FALSE(preprocess_pixels({}, 0, 0));
    EXPECT_FALSE(preprocess_pixels(px, 3, 2));  // needs 24 bytes
    EXPECT_TRUE(preprocess_pixels(px, 2, 2));
}

TEST(Preprocess, OnePixelFillsTheInput) {
    // The fourth byte is alpha, which must leave no trace in the three planes.
    std::vector<std::uint8_t> px = {200, 100, 50, 7};
    auto t = preprocess_pixels(px, 1, 1).value();
    ASSERT_EQ(t.size(), kDetectorInputLen);
    for (int c = 0; c < 3; ++c) {
        float want = norm(c, px[c]);
        EXPECT_FLOAT_EQ(t[c * kPlane], want);
        // First, last and an inner position of each plane are checked; an interleaved layout would
        // mix the channels here.
        EXPECT_FLOAT_EQ(t[c * kPlane + kPlane - 1], want);
        EXPECT_FLOAT_EQ(t[c * kPlane + 12345], want);
    }
}

TEST(Preprocess, SameSizeIsIdentityAndDoubleWidthAverages) {
    std::vector<std::uint8_t> px(576 * 576 * 4);
    // A row is 2304 bytes, so the i / 2304 term adds one more per row. Neighbouring rows and
    // columns then differ, and a shifted or swapped read would show.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 7 + i / 2304) % 251);
    auto t = preprocess_pixels(px, 576, 576).value();
    for (size_t i : {size_t{0}, size_t{577}, size_t{100000}, kPlane - 1})
        for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(t[c * kPlane + i], norm(c, px[i * 4 + c])) << i;

    // 1152 x 1: each output column is the mean of two source columns.
    std::vector<std::uint8_t> wide(1152 * 4);
    // Even columns hold red 100 and odd ones 200, so each pair averages to 150; the single row is
    // stretched over the full height.
    for (size_t x = 0; x < 1152; ++x) wide[x * 4] = static_cast<std::uint8_t>(x % 2 ? 200 : 100);
    auto w = preprocess_pixels(wide, 1152, 1).value();
    EXPECT_NEAR(w[0], norm(0, 150), 1e-5);
    EXPECT_NEAR(w[300], norm(0, 150), 1e-5);
    // The last column's partner is clamped to the edge.
    EXPECT_NEAR(w[575], norm(0, 150), 1e-5);
}

TEST(DecodeOutputs, RejectsMismatchedTensors) {
    // 2400 logits at 8 per query make 300 queries, which need 300 * 4 = 1200 box values. Every
    // logit is far too low for a detection, yet the call succeeds: an empty result is not an
    // error.
    std::vector<float> logits(2400, -20), boxes(1200, 0.1f);
    EXPECT_TRUE(decode_model_outputs(boxes, logits));
    std::vector<float> boxes_bad(1204, 0.1f);
    EXPECT_EQ(decode_model_outputs(boxes_bad, logits).error().to_string(),
              "box tensor has 1204 values, expected 1200 for 300 queries — outputs swapped or the model contract "
              "changed");
    std::vector<float> logits_bad(2404, -20);
    EXPECT_EQ(decode_model_outputs(boxes, logits_bad).error().to_string(),
              "class-logit tensor has 2404 values, not a multiple of 8 — outputs swapped or the model contract "
              "changed");
    EXPECT_FALSE(decode_model_outputs({}, {}));
}

TEST(DecodeOutputs, ThresholdsAndCalibration) {
    auto [b, l] = outputs({{0.3f, 0.3f, 0.2f, 0.2f, 1, 0.2},      // bird p = 0.2
                           {0.7f, 0.7f, 0.2f, 0.2f, 0, 0.02},     // amphibian: 0.037, dropped
                           {0.5f, 0.2f, 0.1f, 0.1f, 3, 0.009}});  // no candidate
    // The cut is applied to the calibrated score. The bird's 0.2 is raised to 0.6083 and becomes
    // about 0.376, which is kept.
    auto d = decode_model_outputs(b, l).value();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].className, "bird");
    EXPECT_EQ(d[0].classIndex, 1u);
    EXPECT_NEAR(d[0].confidence, std::pow(0.2, 0.6083), 1e-5);
    EXPECT_NEAR(d[0].x1, 0.2f, 1e-6);
    EXPECT_NEAR(d[0].y2, 0.4f, 1e-6);

    // Boxes are clamped to the frame; a box collapsing to nothing is dropped.
    auto [b2, l2] = outputs({{0.05f, 0.5f, 0.5f, 0.4f, 3, 0.9}, {1.2f, 0.5f, 0.2f, 0.2f, 3, 0.9}});
    // The first box spans -0.2 to 0.3 and is cut to 0.0 to 0.3. The second spans 1.1 to 1.3, so
    // both its sides clamp to 1 and no width is left.
    auto d2 = decode_model_outputs(b2, l2).value();
    ASSERT_EQ(d2.size(), 1u);
    EXPECT_EQ(d2[0].x1, 0.0f);
    EXPECT_NEAR(d2[0].x2, 0.3f, 1e-6);
}

TEST(DecodeOutputs, EdgeSliversAndTopTwenty) {
    // Both boxes are 0.08 wide and full height; what sets them apart is that the first touches the
    // left edge.
    auto [b, l] = outputs({{0.04f, 0.5f, 0.08f, 1.0f, 3, 0.9}, {0.06f, 0.5f, 0.08f, 1.0f, 1, 0.9}});
    auto d = decode_model_outputs(b, l).value();
    ASSERT_EQ(d.size(), 1u);  // 0.00-0.08 is a sliver, 0.02-0.10 stays
    EXPECT_NEAR(d[0].x1, 0.02f, 1e-6);

    // Seven columns 0.135 apart and five rows 0.16 apart keep the 0.02 boxes from overlapping, so
    // the limit of 20 does the cutting and not the overlap rule. Probabilities rise with i from
    // 0.5 to 0.84, so the input is in the reverse of the expected order.
    std::vector<Query> many;
    for (int i = 0; i < 35; ++i)
        many.push_back({0.05f + 0.025f * (i % 7) * 5.4f, 0.1f + 0.16f * (i / 7), 0.02f, 0.02f, 3, 0.5 + i * 0.01});
    // Thin 0.02 boxes away from the edges survive the sliver rule.
    auto [bm, lm] = outputs(many);
    auto dm = decode_model_outputs(bm, lm).value();
    ASSERT_EQ(dm.size(), 20u);
    for (size_t i = 1; i < dm.size(); ++i) EXPECT_GE(dm[i - 1].confidence, dm[i].confidence);
    EXPECT_NEAR(dm[0].confidence, std::pow(0.84, 0.7164), 1e-4);
}

TEST(DecodeOutputs, OneQueryMayYieldSeveralClassesButNmsKeepsOne) {
    std::vector<float> boxes = {0.5f, 0.5f, 0.4f, 0.4f};
    // One query passes for bird and mammal. After calibration bird has 0.9^0.6083, about 0.938,
    // and mammal 0.8^0.7164, about 0.852, so bird is the one that stays.
    std::vector<float> logits = {-20, logit(0.9), -20, logit(0.8), -20, -20, 5, 5};
    auto d = decode_model_outputs(boxes, logits).value();
    ASSERT_EQ(d.size(), 1u);  // the same box twice: suppressed as nested
    EXPECT_EQ(d[0].className, "bird");
    // The last two logits are ignored for the raw top score.
    EXPECT_NEAR(raw_top_score(logits), 0.9f, 1e-5);
    // Scores that are not numbers must not spread into the result, which falls back to 0.
    EXPECT_EQ(raw_top_score(std::vector<float>{NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN}), 0.0f);
}

TEST(Nms, OverlapAndNesting) {
    // IoU 0.7, different classes: only the stronger stays.
    auto a = box(0.0f, 0.0f, 1.0f, 0.5f, 0.9f, 1);
    // The shared area is 0.35 and the union 0.5, which gives the 0.7.
    auto b = box(0.0f, 0.0f, 0.7f, 0.5f, 0.8f, 3);
    auto r = apply_nms({b, a});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], a);
    // A small box inside a larger, stronger one goes, whatever the IoU.
    auto big = box(0.1f, 0.1f, 0.9f, 0.9f, 0.9f);
    // Here the IoU is only 0.01 / 0.64, about 0.016, so nesting must be tested apart from overlap.
    auto small = box(0.2f, 0.2f, 0.3f, 0.3f, 0.6f);
    EXPECT_EQ(apply_nms({small, big}), std::vector<Detection>{big});
    // When the larger one is weaker, it is the one removed.
    auto weak_big = box(0.1f, 0.1f, 0.9f, 0.9f, 0.3f);
    // The strongest box is taken first, whatever the input order, so 0.6 beats 0.3 although the
    // weaker box surrounds it.
    EXPECT_EQ(apply_nms({weak_big, small}), std::vector<Detection>{small});
    // Disjoint boxes stay, strongest first.
    auto left = box(0.0f, 0.0f, 0.4f, 0.4f, 0.5f), right = box(0.6f, 0.6f, 1.0f, 1.0f, 0.7f);
    EXPECT_EQ(apply_nms({left, right}), (std::vector<Detection>{right, left}));
}

TEST(Detection, JsonHasSortedKeys) {
    auto j = box(0.25f, 0.5f, 0.75f, 1.0f, 0.5f, 3).to_json();
    EXPECT_EQ(j.dump(), R"({"classIndex":3,"className":"mammal","confidence":0.5,"x1":0.25,"x2":0.75,"y1":0.5,"y2":1.0})");
    EXPECT_STREQ(detector_class_name(6), "unknown");
    // An exponent of 1 leaves the raw probability unchanged for a class without a name.
    EXPECT_EQ(detector_class_exponent(6), 1.0f);
}

TEST(DetectorRun, TinyModelEndToEndAndCounters) {
    // Earlier tests in the same process also count their runs, and the numbers below are absolute.
    reset_detector_counters_for_tests();
    auto stats0 = detector_runtime_stats();
    EXPECT_EQ(stats0.to_json().dump(),
              R"({"imagesNoDetection":0,"imagesSeen":0,"maxRawScoreRecent":null,"recentWindow":200})");
    // With no run since the reset there is nothing to sum up, so no line comes back.
    EXPECT_FALSE(take_detector_segment_summary());

    auto session = load_rtdetr_from_file(quillo_test::tiny_models_dir() / "detector_tiny.onnx", false).value();
    auto white = quillo_test::solid_rgba(40, 30, 255, 255, 255);
    auto black = quillo_test::solid_rgba(40, 30, 0, 0, 0);

    auto w = run_rtdetr_sync(session, white, 40, 30).value();
    ASSERT_EQ(w.size(), 2u);
    float r_mean = norm(0, 255), g_mean = norm(1, 255);
    // The expected scores follow the tiny model: the bird logit is twice the red mean, the mammal
    // logit three times the green mean less 2. On white these are about 4.50 and 5.29, or 0.989
    // and 0.995 as probabilities.
    double bird_p = 1 / (1 + std::exp(-2.0 * r_mean)), mammal_p = 1 / (1 + std::exp(-(3.0 * g_mean - 2)));
    // The mammal scores higher on white, so it comes first.
    EXPECT_EQ(w[0].className, "mammal");
    EXPECT_NEAR(w[0].confidence, std::pow(mammal_p, 0.7164), 1e-4);
    EXPECT_NEAR(w[0].x1, 0.15f, 1e-6);
    EXPECT_NEAR(w[0].y2, 0.4f, 1e-6);
    EXPECT_EQ(w[1].className, "bird");
    EXPECT_NEAR(w[1].confidence, std::pow(bird_p, 0.6083), 1e-4);
    EXPECT_NEAR(w[1].x1, 0.3f, 1e-6);
    EXPECT_NEAR(w[1].y1, 0.2f, 1e-6);

    // Black gives a bird logit near -4.24, a raw 0.014 that calibrates to about 0.075, while the
    // mammal's 0.0003 is no candidate. The box is returned, yet being under 0.5 it makes this
    // photo count as one without an animal.
    auto b = run_rtdetr_sync(session, black, 40, 30).value();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_LT(b[0].confidence, 0.5f);

    for (int i = 0; i < 2; ++i) ASSERT_TRUE(run_rtdetr_sync(session, white, 40, 30));
    // One white, one black and two more white runs make four photos, one of them without an
    // animal, hence 25 %.
    auto line = take_detector_segment_summary();
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("[detector] batch summary: 4 photo(s), 1 without an animal ≥ 0.5          (25 %), "
                                  "best raw score "))
        << *line;
    EXPECT_TRUE(line->ends_with(", on CPU")) << *line;
    // Taking the summary empties the segment, while the running totals read below keep their four
    // photos.
    EXPECT_FALSE(take_detector_segment_summary());

    auto stats = detector_runtime_stats();
    EXPECT_EQ(stats.imagesSeen, 4u);
    EXPECT_EQ(stats.imagesNoDetection, 1u);
    // The best score is the raw one, before the class exponent.
    EXPECT_NEAR(*stats.maxRawScoreRecent, bird_p > mammal_p ? bird_p : mammal_p, 1e-4);

    // A failed run changes no counter.
    EXPECT_FALSE(run_rtdetr_sync(session, white, 0, 30));
    EXPECT_EQ(detector_runtime_stats().imagesSeen, 4u);
}

TEST(DetectorRun, RecentWindowKeepsTheLastTwoHundred) {
    reset_detector_counters_for_tests();
    auto session = load_rtdetr_from_file(quillo_test::tiny_models_dir() / "detector_tiny.onnx", false).value();
    auto white = quillo_test::solid_rgba(2, 2, 255, 255, 255);
    auto black = quillo_test::solid_rgba(2, 2, 0, 0, 0);
    // The 50 white runs come first, so the 200 black ones push each of them out of the window. The
    // totals still count all 250; only the recent maximum, near 0.014, forgets them.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(run_rtdetr_sync(session, white, 2, 2));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(run_rtdetr_sync(session, black, 2, 2));
    auto stats = detector_runtime_stats();
    EXPECT_EQ(stats.imagesSeen, 250u);
    EXPECT_EQ(stats.imagesNoDetection, 200u);
    // Only black runs remain in the window: the best is the black bird.
    EXPECT_NEAR(*stats.maxRawScoreRecent, 1 / (1 + std::exp(-2.0 * norm(0, 0))), 1e-4);
}

// The model loads without complaint; the absent output shows up at the first run, under the
// "session.run" context.
TEST(DetectorRun, ModelWithoutTheNamedOutputIsRefused) {
    auto session = load_rtdetr_from_file(quillo_test::tiny_models_dir() / "detector_no_labels.onnx", false).value();
    auto r = run_rtdetr_sync(session, quillo_test::solid_rgba(4, 4, 1, 2, 3), 4, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().contexts().back(), "session.run");
}

TEST(Jpeg, EncodeDecodeRoundTrip) {
    std::vector<std::uint8_t> rgb(32 * 16 * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = 200;
        rgb[i + 1] = 120;
        rgb[i + 2] = 40;
    }
    auto jpeg = encode_jpeg_rgb(rgb, 32, 16, 90);
    ASSERT_TRUE(jpeg);
    // Every JPEG stream opens with the bytes FF D8.
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    auto img = decode_jpeg_bytes(*jpeg).value();
    EXPECT_EQ(img.width, 32u);
    EXPECT_EQ(img.height, 16u);
    ASSERT_EQ(img.rgba.size(), 32u * 16 * 4);
    // JPEG is lossy, so colours may be off by a few steps; alpha is not stored and is filled in as
    // 255.
    EXPECT_NEAR(img.rgba[0], 200, 4);
    EXPECT_NEAR(img.rgba[1], 120, 4);
    EXPECT_NEAR(img.rgba[2], 40, 4);
    EXPECT_EQ(img.rgba[3], 255);

    EXPECT_FALSE(encode_jpeg_rgb(rgb, 0, 16, 90));
    // A 32 x 16 RGB image needs 1536 bytes, so ten must be refused before encoding.
    EXPECT_FALSE(encode_jpeg_rgb(std::span(rgb).first(10), 32, 16, 90));
}

TEST(Jpeg, OtherFormatsGoToTheFallbackDecoder) {
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0};
    // This first call expects that no fallback is set yet, so the bytes end in a plain "JPEG
    // decode" error.
    auto none = decode_jpeg_bytes(png);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().contexts().back(), "JPEG decode");

    set_fallback_image_decoder([](std::span<const std::uint8_t> b) -> Result<RgbaImage> {
        if (b.size() > 1 && b[1] == 'P') return RgbaImage{std::vector<std::uint8_t>(4, 9), 1, 1};
        return fail("unknown format");
    });
    auto img = decode_jpeg_bytes(png);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 1u);
    auto junk = decode_jpeg_bytes(std::vector<std::uint8_t>{1, 2, 3});
    ASSERT_FALSE(junk);
    // The fallback's own message survives, wrapped in the "JPEG decode" context.
    EXPECT_EQ(junk.error().to_string(), "JPEG decode: unknown format");
    // The decoder slot is global, so it is emptied here for the tests that follow.
    set_fallback_image_decoder(nullptr);
}

TEST(DetectorRun, IdentifyStageDecodesRunsAndReports) {
    auto session = load_rtdetr_from_file(quillo_test::tiny_models_dir() / "detector_tiny.onnx", false).value();
    std::vector<std::uint8_t> rgb(48 * 32 * 3, 250);
    auto jpeg = *encode_jpeg_rgb(rgb, 48, 32, 90);
    std::string line;
    // A start time 25 ms in the past stands for the wait in the queue, from which queue_ms is
    // measured.
    auto queued = std::chrono::steady_clock::now() - std::chrono::milliseconds(25);
    // The callback writes to a local string that is read right after the call, so the line must be
    // delivered before the stage returns.
    auto r = identify_detector_stage(session, jpeg, "cat:42", queued, [&](std::string_view l) { line = l; });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->frame.width, 48u);
    EXPECT_EQ(r->detections.size(), 2u);
    EXPECT_TRUE(line.starts_with("stage=rtdetr lr_id=cat:42 px=48x32 queue_ms=")) << line;
    EXPECT_NE(line.find(" decode_ms="), std::string::npos);
    EXPECT_NE(line.find(" infer_ms="), std::string::npos);
    // The bytes fail in the decode step, and the stage must cope with having no callback.
    auto bad = identify_detector_stage(session, std::vector<std::uint8_t>{0, 1}, "x", queued, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().contexts().back(), "JPEG decode");
}

TEST(Jpeg, ProbeSpecFromAReferenceImage) {
    std::vector<std::uint8_t> rgb(64 * 64 * 3, 128);
    auto spec = ane_probe_spec(*encode_jpeg_rgb(rgb, 64, 64, 90));
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->input_name, "tensors");
    EXPECT_EQ(spec->output_name, "linear_122");
    // One image of 3 channels at 576 x 576; the product of the shape is the number of input values
    // checked below.
    EXPECT_EQ(spec->input_shape, (std::vector<std::uint64_t>{1, 3, 576, 576}));
    EXPECT_EQ(spec->input_values.size(), kDetectorInputLen);
    EXPECT_FALSE(spec->compare_as_embedding);
    auto bad = ane_probe_spec(std::vector<std::uint8_t>{1, 2});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().contexts().back(), "decode the embedded ANE probe reference image");
}

}  // namespace

// Names must match to the letter: a capital or a trailing space gives kUnknownClass, but the name
// itself is kept as it came. The confidence is set to 1, and the coordinates pass through
// unclamped, as the values 1 to 4 show.
TEST(DetectionFromRow, ClassIndexByExactName) {
    struct Case {
        const char* name;
        std::uint32_t index;
    };
    const Case cases[] = {{"amphibian", 0}, {"bird", 1},      {"insect", 2},  {"mammal", 3},
                          {"marine animals", 4}, {"reptiles", 5}, {"Bird", kUnknownClass},
                          {"bird ", kUnknownClass}, {"", kUnknownClass}, {"unknown", kUnknownClass}};
    for (const auto& c : cases) {
        const Detection d = detection_from_row(c.name, 1, 2, 3, 4);
        EXPECT_EQ(d.classIndex, c.index) << c.name;
        EXPECT_EQ(d.className, c.name);
        EXPECT_EQ(d.confidence, 1.0f);
        EXPECT_EQ((std::array{d.x1, d.y1, d.x2, d.y2}), (std::array{1.0f, 2.0f, 3.0f, 4.0f}));
    }
}
