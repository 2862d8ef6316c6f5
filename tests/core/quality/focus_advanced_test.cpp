/*
 * Tests focus scoring from the inside out: the compiled-in classifier and its strict JSON parser,
 * the eye record, the Laplacian measures, then the whole engine on synthetic frames, and last a
 * real photo against a blurred copy. The classifier turns named features into three probabilities,
 * and two thresholds turn those into a label. The engine tests run crop, mask, features and
 * classifier together, with tiny model files or a fake eye model behind them. Frames are RGBA
 * bytes and boxes are fractions of the photo. The CoreML backend hook is process-wide state, so
 * the test that installs it also clears it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/quality/aesthetics.h"
#include "core/quality/focus_advanced.h"
#include "core/inference/coreml_session.h"
#include "core/inference/detector.h"
#include "core/inference/inference_support.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace fa = quillo_core::focus_advanced;

// The compiled-in document's fields, rebuilt as text for the parse cases.
nlohmann::ordered_json classifier_doc() {
    // Starting from the live values means each parse case differs from an accepted document only
    // by the change it makes itself.
    const auto& c = fa::CLASSIFIER();
    nlohmann::ordered_json d;
    d["features"] = c.features;
    d["log1p_features"] = c.log1p_features;
    d["scaler_mean"] = c.scaler_mean;
    d["scaler_scale"] = c.scaler_scale;
    d["coef"] = c.coef;
    d["intercept"] = c.intercept;
    d["classes"] = c.classes;
    d["medians"] = c.medians;
    d["T_net"] = c.T_net;
    d["T_flou"] = c.T_flou;
    return d;
}

TEST(FocusClassifier, CompiledInDocument) {
    const auto& c = fa::CLASSIFIER();
    // The order matters, not just the set: means, scales and coefficients are matched to features
    // by position, so index 5 below is lap_patch_m and index 8 is subj_frac.
    EXPECT_EQ(c.features, (std::vector<std::string>{"lap_salw", "lap_salw_norm", "lap_p90", "lap_p95", "lap_max",
                                                    "lap_patch_m", "lap_p90_m", "lap_max_m", "subj_frac"}));
    EXPECT_EQ(c.log1p_features.size(), 7u);
    // Class order gives the meaning of the intercept and coefficient rows: row 0 is flou, row 1
    // acceptable and row 2 net.
    EXPECT_EQ(c.classes, (std::vector<std::string>{"flou", "acceptable", "net"}));
    EXPECT_EQ(c.T_net, 0.72);
    EXPECT_EQ(c.T_flou, 0.5800000000000001);
    EXPECT_EQ(c.intercept[0], -0.3825539371802665);
    EXPECT_EQ(c.coef[2][5], 1.2997083240414948);
    EXPECT_EQ(c.scaler_scale[8], 0.17221296754509618);
    EXPECT_EQ(c.medians.at("lap_max"), 3044.3500000000004);
}

TEST(FocusClassifier, StrictParse) {
    EXPECT_TRUE(fa::ClassifierSpec::parse(classifier_doc().dump()));
    // Other keys are ignored.
    auto extra = classifier_doc();
    extra["usage"] = "note";
    EXPECT_TRUE(fa::ClassifierSpec::parse(extra.dump()));

    for (const char* key : {"features", "log1p_features", "scaler_mean", "scaler_scale", "coef", "intercept",
                            "classes", "medians", "T_net", "T_flou"}) {
        auto d = classifier_doc();
        // Exactly one key is removed from a fresh document each time, so the message must name
        // that key and no other.
        d.erase(key);
        auto r = fa::ClassifierSpec::parse(d.dump());
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error().to_string(), fmt::format("missing field `{}`", key));
    }

    std::string text = classifier_doc().dump();
    // Position 1 is just after the opening brace, so the text now holds T_flou twice. This has to
    // be done on the text, since a JSON object in memory keeps one value per key.
    text.insert(1, "\"T_flou\":0.1,");
    auto dup = fa::ClassifierSpec::parse(text);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(), "duplicate field `T_flou`");

    // One replacement value for one key; everything else in the document stays valid, so a
    // rejection can only come from that value.
    struct Bad {
        const char* name;
        const char* key;
        nlohmann::ordered_json value;
    };
    // The first two rows have the wrong element type. The last two have the wrong length: 8 scales
    // for 9 features, and 2 intercepts for 3 classes.
    const Bad bad[] = {
        {"text threshold", "T_net", "0.7"},
        {"numbers as text", "scaler_mean", std::vector<std::string>(9, "1")},
        {"short scale", "scaler_scale", std::vector<double>(8, 1.0)},
        {"two classes", "intercept", std::vector<double>(2, 0.0)},
    };
    for (const auto& b : bad) {
        auto d = classifier_doc();
        d[b.key] = b.value;
        EXPECT_FALSE(fa::ClassifierSpec::parse(d.dump())) << b.name;
    }
    // Text that is valid JSON but not an object, and text that is not complete JSON, both come
    // back as errors rather than exceptions.
    EXPECT_FALSE(fa::ClassifierSpec::parse("[1, 2]"));
    EXPECT_FALSE(fa::ClassifierSpec::parse("{"));
}

// A one-feature classifier whose intercepts are the log-probabilities wanted.
fa::ClassifierSpec fixed_probabilities(double p0, double p1, double p2) {
    // Zero coefficients leave the intercepts as the only class scores, and softmax of log(p) gives
    // p back when the three values sum to 1. Callers must therefore pass probabilities that sum to
    // 1, in the order flou, acceptable, net. The thresholds are kept from the compiled-in
    // document.
    fa::ClassifierSpec s = fa::CLASSIFIER();
    s.features = {"f"};
    s.log1p_features = {};
    s.scaler_mean = {0};
    s.scaler_scale = {1};
    s.coef = {{0}, {0}, {0}};
    s.intercept = {std::log(p0), std::log(p1), std::log(p2)};
    return s;
}

TEST(FocusClassifier, LabelsAtTheThresholds) {
    struct Case {
        double p0, p1, p2;
        const char* label;
    };
    // Reaching a threshold is enough: 0.72 for net gives sharp and 0.58 for flou gives blurry,
    // while 0.70 and 0.579 fall short and give soft. The second and third rows keep flou at 0.58
    // and vary the rest, so the label does not depend on how the remainder is split.
    const Case cases[] = {
        {0.08, 0.20, 0.72, "sharp"},
        {0.58, 0.101, 0.319, "blurry"},
        {0.58, 0.001, 0.419, "blurry"},
        {0.20, 0.10, 0.70, "soft"},
        {0.579, 0.2, 0.221, "soft"},
    };
    for (const auto& c : cases) {
        const auto r = fa::classify(fixed_probabilities(c.p0, c.p1, c.p2), {});
        EXPECT_EQ(r.label, c.label) << c.p0 << " " << c.p1 << " " << c.p2;
        EXPECT_NEAR(r.p_net, c.p2, 1e-6);
        EXPECT_NEAR(r.p_flou, c.p0, 1e-6);
        EXPECT_NEAR(r.p_acceptable, c.p1, 1e-6);
    }
    // Just under the sharp threshold: 0.719 against 0.72, with flou far below its own limit,
    // leaves the middle label.
    const auto edge = fa::classify(fixed_probabilities(0.1, 0.181, 0.719), {});
    EXPECT_EQ(edge.label, "soft");
}

TEST(FocusClassifier, FlatCropIsBlurryAndMissingFeaturesTakeMedians) {
    // A crop without any detail has zero for each Laplacian measure. The subject fraction is
    // varied from none to all of the crop to show that the mask size cannot lift such a crop out
    // of blurry.
    for (float subj : {0.0f, 0.3f, 1.0f}) {
        std::map<std::string, float> f;
        for (const auto& name : fa::CLASSIFIER().features) f[name] = 0.0f;
        f["subj_frac"] = subj;
        const auto r = fa::classify(fa::CLASSIFIER(), f);
        EXPECT_GT(r.p_flou, 0.999f) << subj;
        EXPECT_EQ(r.label, "blurry");
    }
    std::map<std::string, float> medians;
    for (const auto& [k, v] : fa::CLASSIFIER().medians) medians[k] = static_cast<float>(v);
    const auto from_medians = fa::classify(fa::CLASSIFIER(), medians);
    // Two features are NaN and the other seven are absent from the map. Both kinds of gap must be
    // filled with the median, so the result has to match the run above where each median was
    // passed explicitly.
    std::map<std::string, float> nans = {{"lap_salw", NAN}, {"lap_p90", NAN}};
    const auto from_missing = fa::classify(fa::CLASSIFIER(), nans);
    EXPECT_NEAR(from_missing.p_net, from_medians.p_net, 1e-5f);
    EXPECT_NEAR(from_missing.p_flou, from_medians.p_flou, 1e-5f);
}

TEST(EyeInfo, KeysInOrderAndReadBack) {
    fa::EyeInfo info;
    EXPECT_EQ(info.to_json_text(), R"({"eyes":[],"threshold_used":0.6})");
    // These values are exact binary fractions, so the text is short and the value read back can be
    // compared with plain equality.
    info.eyes = {{0.25f, 0.5f, 0.75f}, {0.125f, 1.0f, 0.0625f}};
    const std::string text = info.to_json_text();
    EXPECT_EQ(text, R"({"eyes":[{"x":0.25,"y":0.5,"confidence":0.75},{"x":0.125,"y":1.0,"confidence":0.0625}],)"
                    R"("threshold_used":0.6})");
    auto back = fa::EyeInfo::parse(text);
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_EQ(back->eyes.size(), 2u);
    EXPECT_EQ(back->eyes[1].confidence, 0.0625f);
    EXPECT_EQ(back->threshold_used, 0.6);
    // 32-bit values in their shortest form; a value that is not finite is null.
    fa::EyeInfo odd;
    odd.eyes = {{0.41f, 0.32f, std::nanf("")}};
    EXPECT_EQ(odd.to_json_text(), R"({"eyes":[{"x":0.41,"y":0.32,"confidence":null}],"threshold_used":0.6})");

    // Both levels are strict: a missing list and a missing member inside one eye are each reported
    // by name.
    EXPECT_EQ(fa::EyeInfo::parse(R"({"threshold_used":0.6})").error().to_string(), "missing field `eyes`");
    EXPECT_EQ(fa::EyeInfo::parse(R"({"eyes":[{"x":1,"y":1}],"threshold_used":0.6})").error().to_string(),
              "missing field `confidence`");
}

TEST(LapLocalPercentiles, FlatAndSmallMasks) {
    const std::uint32_t w = 120, h = 80;
    // Equal neighbours cancel in a Laplacian, so a constant image gives exactly zero whatever its
    // grey level.
    std::vector<float> flat(w * h, 77.0f);
    const auto zeros = fa::lap_local_percentiles(flat, w, h, std::nullopt);
    EXPECT_EQ(zeros, (std::array<float, 3>{0, 0, 0}));

    std::vector<float> noisy(w * h);
    std::uint32_t seed = 7;
    // A small generator with a fixed seed, so the noise is the same on each run. The unsigned
    // product wraps by design, and the top 8 bits give grey levels from 0 to 255.
    for (auto& v : noisy) v = static_cast<float>((seed = seed * 1103515245u + 12345u) >> 24);
    const auto all = fa::lap_local_percentiles(noisy, w, h, std::nullopt);
    // The three results come in ascending order, which holds for any image because they are
    // growing percentiles of the same values.
    EXPECT_GT(all[0], 0.0f);
    EXPECT_LE(all[0], all[1]);
    EXPECT_LE(all[1], all[2]);
    // Under 50 subject pixels: the whole image counts.
    std::vector<std::uint8_t> few(w * h, 0);
    for (int i = 0; i < 49; ++i) few[i] = 1;
    EXPECT_EQ(fa::lap_local_percentiles(noisy, w, h, std::span<const std::uint8_t>(few)), all);
    // A subject on a flat half only sees that half's zero variance, away
    // from the border with the noisy half.
    std::vector<float> half = noisy;
    std::vector<std::uint8_t> left(w * h, 0);
    // Columns 0 to 59 become flat, but only columns 0 to 19 are marked as subject, which keeps 40
    // columns between the mask and the noise. The mask has 20 * 80 = 1600 pixels, well above the
    // 50 needed for it to be used.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w / 2; ++x) half[y * w + x] = 10.0f, left[y * w + x] = x < 20;
    const auto masked = fa::lap_local_percentiles(half, w, h, std::span<const std::uint8_t>(left));
    EXPECT_EQ(masked[0], 0.0f);
    // The same image without the mask takes in the noisy half, which shows that the zero above
    // came from the mask and not from the image.
    EXPECT_GT(fa::lap_local_percentiles(half, w, h, std::nullopt)[2], 0.0f);
}

class FocusEngine : public ::testing::Test {
protected:
    // Throws on a failed load because gtest's ASSERT macros cannot be used in a function that
    // returns a value; gtest reports the exception as a failure of the calling test.
    static fa::FocusAdvancedEngine load(bool with_eyes) {
        const auto dir = quillo_test::tiny_models_dir();
        std::optional<fs::path> eye;
        if (with_eyes) eye = dir / "eye_tiny.onnx";
        auto e = fa::FocusAdvancedEngine::load(dir / "mask_tiny.onnx", eye, false, 2);
        if (!e) throw std::runtime_error(e.error().to_string());
        return std::move(*e);
    }
};

// A white disc on black: a sharp-edged subject for the tiny mask network.
std::vector<std::uint8_t> disc_frame(std::uint32_t w, std::uint32_t h) {
    // Filling with 255 first sets the alpha bytes, since the loop writes only the three colour
    // bytes of each pixel.
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 255);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // The arithmetic is done in float, so pixels left of or above the centre get negative
            // offsets instead of wrapping as unsigned values would. The radius is a third of the
            // height, about 33 pixels for a 100 x 100 frame.
            const float dx = x - w / 2.0f, dy = y - h / 2.0f;
            const std::uint8_t v = dx * dx + dy * dy < (h / 3.0f) * (h / 3.0f) ? 255 : 0;
            std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
            p[0] = p[1] = p[2] = v;
        }
    return px;
}

TEST_F(FocusEngine, BoxSizeAndBufferRules) {
    const auto engine = load(false);
    EXPECT_FALSE(engine.has_eye_detector());
    const auto px = disc_frame(100, 100);
    // On a 100 pixel frame the box is 47 x 50 here and 48 x 50 below. Only the width changes, so
    // 48 is accepted and 47 is not.
    EXPECT_FALSE(engine.score_detection(px, 100, 100, 0.0f, 0.0f, 0.47f, 0.5f, true));
    auto scored = engine.score_detection(px, 100, 100, 0.0f, 0.0f, 0.48f, 0.5f, true);
    ASSERT_TRUE(scored);
    // Eyes were asked for, but an engine loaded without an eye model leaves the record unset and
    // the time at zero instead of failing.
    EXPECT_FALSE(scored->eye_info);
    EXPECT_EQ(scored->eye_ms, 0.0);
    EXPECT_NEAR(scored->p_net + scored->p_flou + scored->p_acceptable, 1.0f, 1e-5f);
    // Clamped to the photo: the same crop as the whole frame.
    auto clamped = engine.score_detection(px, 100, 100, -0.2f, -0.1f, 1.5f, 1.5f, false);
    auto whole = engine.score_detection(px, 100, 100, 0.0f, 0.0f, 1.0f, 1.0f, false);
    ASSERT_TRUE(clamped && whole);
    EXPECT_EQ(clamped->p_net, whole->p_net);
    EXPECT_EQ(clamped->label, whole->label);

    // Three refusals: a buffer one byte shorter than width * height * 4, a frame of zero width,
    // and a box that is 50 pixels wide on paper but only 10 once cut at the right edge of the
    // photo.
    EXPECT_FALSE(engine.score_detection(std::span(px).first(px.size() - 1), 100, 100, 0, 0, 1, 1, false));
    EXPECT_FALSE(engine.score_detection(px, 0, 100, 0, 0, 1, 1, false));
    EXPECT_FALSE(engine.score_detection(px, 100, 100, 0.9f, 0.0f, 0.5f, 1.0f, false));

    // A flat grey photo is blurry.
    std::vector<std::uint8_t> grey(100 * 100 * 4, 128);
    auto flat = engine.score_detection(grey, 100, 100, 0, 0, 1, 1, false);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->label, "blurry");
    EXPECT_GT(flat->p_flou, 0.999f);
}

TEST_F(FocusEngine, EyesAreRecordedAsPhotoFractions) {
    const auto engine = load(true);
    EXPECT_TRUE(engine.has_eye_detector());
    // A white 640 x 640 crop in the right half of a 1280 x 640 photo: the
    // tiny eye model finds its probe points at their canvas positions.
    std::vector<std::uint8_t> px(1280 * 640 * 4, 255);
    // The box starts at x = 640 and covers the full height, so crop positions must be shifted and
    // halved in x but only scaled in y. The expected eye is at x = 0.5 + 0.5 * 100 / 640 =
    // 0.578125 and y = 500 / 640 = 0.78125.
    auto r = engine.score_detection(px, 1280, 640, 0.5f, 0.0f, 0.5f, 1.0f, true);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->eye_info);
    EXPECT_EQ(r->eye_info->threshold_used, 0.6);
    ASSERT_FALSE(r->eye_info->eyes.empty());
    const auto& best = r->eye_info->eyes.front();
    // The first of the two probe points of weight 1, at (100, 500).
    EXPECT_NEAR(best.x, 0.5f + 0.5f * (100.0f / 640), 1e-6f);
    EXPECT_NEAR(best.y, 500.0f / 640, 1e-6f);
    EXPECT_NEAR(best.confidence, 1.0f, 1e-5f);
    EXPECT_GE(r->eye_ms, 0.0);

    // The flag of the call decides too: with a detector loaded but eyes not asked for, no record
    // is made.
    auto off = engine.score_detection(px, 1280, 640, 0.5f, 0.0f, 0.5f, 1.0f, false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->eye_info);
    EXPECT_EQ(off->eye_ms, 0.0);
}

// An eye of confidence 0.6 centres the patch; at 0.59 the most salient
// point of the subject does. The eye sits on a flat black corner, the
// subject is a checkerboard in the opposite corner, so the patch measure and
// with it the sharp probability tell which centre was used.
TEST_F(FocusEngine, EyeCentresThePatchFromConfidence06) {
    quillo_test::IsolatedHome home;
    namespace inf = quillo_core::inference;
    // Static because a member function of a local class cannot use the automatic variables of the
    // enclosing function. It lets one loaded session answer with different confidences.
    static float eye_confidence = 0;
    struct FakeEyes : inf::CoreMLModel {
        std::optional<std::string> model_version() const override { return std::nullopt; }
        quillo_core::Result<std::vector<inf::OutputTensor>> predict(std::string_view, std::span<const float>,
                                                                    std::span<const std::uint64_t>,
                                                                    std::span<const std::string>) override {
            // Crop 128 x 128 on the canvas at scale 5: crop (20, 20) is (100, 100).
            return std::vector<inf::OutputTensor>{{{90, 90, 110, 110}, {1, 4}}, {{eye_confidence}, {1}}};
        }
    };
    inf::set_coreml_backend_for_tests(
        [](const fs::path&, int) -> quillo_core::Result<std::shared_ptr<inf::CoreMLModel>> {
            return std::make_shared<FakeEyes>();
        });
    auto session = quillo_core::eye_detector::load_session("/models/2e91a7.mlmodelc", true, "EYE_DETECTOR");
    // The hook is cleared before the first assertion, so a failed load cannot leave the fake in
    // place for later tests. The loaded session goes on using the model it already has.
    inf::set_coreml_backend_for_tests({});
    ASSERT_TRUE(session) << session.error().to_string();
    std::vector<inf::ModelSession> sessions{std::move(*session)};
    auto masker = quillo_core::subject_mask::SubjectMasker::load(quillo_test::tiny_models_dir() / "mask_tiny.onnx",
                                                                 false, 1);
    ASSERT_TRUE(masker);
    const fa::FocusAdvancedEngine engine(std::move(*masker), quillo_core::eye_detector::EyeDetector(std::move(sessions)));

    std::vector<std::uint8_t> px(128 * 128 * 4, 255);
    for (std::uint32_t y = 0; y < 128; ++y)
        for (std::uint32_t x = 0; x < 128; ++x) {
            const bool subject = x >= 64 && y >= 64;
            // Neighbouring pixels alternate between black and white, which gives a strong
            // Laplacian response all over the subject, while the eye at (20, 20) lies in the flat
            // area.
            const std::uint8_t v = subject && (x + y) % 2 ? 255 : 0;
            std::uint8_t* p = &px[(y * 128 + x) * 4];
            p[0] = p[1] = p[2] = v;
        }
    // The fake reads this value at prediction time, so it must be set before each call. The frame
    // and box are the same in both calls and only the confidence differs.
    eye_confidence = 0.6f;
    auto on_eye = engine.score_detection(px, 128, 128, 0, 0, 1, 1, true);
    eye_confidence = 0.59f;
    auto on_subject = engine.score_detection(px, 128, 128, 0, 0, 1, 1, true);
    ASSERT_TRUE(on_eye && on_subject);
    // Both runs record the eye, including the one at 0.59: the threshold chooses the patch centre
    // and does not filter what is stored. The eye at crop (20, 20) gives x = 20 / 128 = 0.15625.
    for (const auto* r : {&*on_eye, &*on_subject}) {
        ASSERT_TRUE(r->eye_info);
        ASSERT_EQ(r->eye_info->eyes.size(), 1u);
        EXPECT_FLOAT_EQ(r->eye_info->eyes[0].x, 20.0f / 128);
    }
    EXPECT_LT(on_eye->p_net, on_subject->p_net);
}

TEST(FocusModels, FoundUnderTheirInstalledNames) {
    quillo_test::TempDir a, b;
    // The temporary stream is closed at the end of the statement, so the file exists before the
    // search. Its content is not a model, because the search goes by file name alone.
    std::ofstream(b / "6c4f2b.onnx") << "x";
    auto found = fa::find_models({a.path(), b.path()}, false);
    ASSERT_TRUE(found.mask);
    EXPECT_EQ(*found.mask, b / "6c4f2b.onnx");
    EXPECT_FALSE(found.eye);
    // The eye model goes into the other directory, so the two models are looked up independently
    // and need not be stored side by side.
    std::ofstream(a / "2e91b3.onnx") << "x";
    EXPECT_EQ(fa::find_models({a.path(), b.path()}, false).eye, a / "2e91b3.onnx");
}

// A real photo and a blurred copy of it: the focus measures must rank them.
TEST(FocusRealPhoto, SharpAboveBlurred) {
    const fs::path photo = quillo_test::fixtures_dir() / "darknet" / "eagle.jpg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({photo}, "run tools/fetch_detector_data"));
    std::ifstream f(photo, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
    auto img = quillo_core::inference::decode_jpeg_bytes(bytes);
    ASSERT_TRUE(img) << img.error().to_string();
    const std::uint32_t w = img->width, h = img->height;

    // Two passes of a 9-pixel box blur along each axis.
    std::vector<std::uint8_t> blurred = img->rgba;
    // Averages up to nine pixels along one axis. Near an edge only the pixels inside the image
    // count, so at x = 0 five values are summed and divided by 5, which keeps the border from
    // darkening. Results go to a separate buffer, since writing in place would feed blurred pixels
    // into their neighbours.
    auto pass = [&](bool along_x) {
        std::vector<std::uint8_t> out(blurred.size());
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c) {
                    int sum = 0, n = 0;
                    for (int d = -4; d <= 4; ++d) {
                        // Signed coordinates are needed here: a negative offset at the border must
                        // be seen as below zero, not as a huge unsigned number.
                        const long xx = along_x ? long(x) + d : long(x), yy = along_x ? long(y) : long(y) + d;
                        if (xx < 0 || yy < 0 || xx >= long(w) || yy >= long(h)) continue;
                        sum += blurred[(std::size_t(yy) * w + std::size_t(xx)) * 4 + c];
                        ++n;
                    }
                    out[(std::size_t{y} * w + x) * 4 + c] = static_cast<std::uint8_t>(sum / n);
                }
        blurred = std::move(out);
    };
    for (int i = 0; i < 2; ++i) pass(true), pass(false);

    const auto dir = quillo_test::tiny_models_dir();
    auto engine = fa::FocusAdvancedEngine::load(dir / "mask_tiny.onnx", std::nullopt, false, 1);
    ASSERT_TRUE(engine) << engine.error().to_string();
    // The same box is used for both images, so any difference in the results comes from the
    // pixels.
    const float bx = 0.2f, by = 0.2f, bw = 0.55f, bh = 0.65f;
    auto sharp = engine->score_detection(img->rgba, w, h, bx, by, bw, bh, false);
    auto soft = engine->score_detection(blurred, w, h, bx, by, bw, bh, false);
    ASSERT_TRUE(sharp && soft);
    EXPECT_GT(sharp->p_net, soft->p_net);
    EXPECT_LT(sharp->p_flou, soft->p_flou);
    // The sharp photo may be labelled sharp or soft; only its blurred copy has a fixed label.
    EXPECT_NE(sharp->label, "blurry");
    EXPECT_EQ(soft->label, "blurry");

    // The box and the last argument are the same in both calls, so the gap in the overall score
    // comes from the focus part.
    const auto a_sharp = quillo_core::aesthetics::score_detection(img->rgba, w, h, bx, by, bw, bh, 0.9f);
    const auto a_soft = quillo_core::aesthetics::score_detection(blurred, w, h, bx, by, bw, bh, 0.9f);
    EXPECT_GT(a_sharp.focus_score, 4 * a_soft.focus_score);
    EXPECT_GT(a_sharp.score, a_soft.score);
}

}  // namespace
