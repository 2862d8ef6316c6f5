// The stand-in detector on real photos. The photos and the model are built
// by tools/fetch_detector_data into a cache outside the repository; without
// them these tests skip, unless CI or QUILLO_REQUIRE_FIXTURES is set.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/inference/detector.h"
#include "support/test_support.h"

using namespace quillo_core::inference;
namespace fs = std::filesystem;

namespace {

float iou(const Detection& d, const std::vector<float>& b) {
    float iw = std::max(0.0f, std::min(d.x2, b[2]) - std::max(d.x1, b[0]));
    float ih = std::max(0.0f, std::min(d.y2, b[3]) - std::max(d.y1, b[1]));
    float inter = iw * ih;
    float uni = (d.x2 - d.x1) * (d.y2 - d.y1) + (b[2] - b[0]) * (b[3] - b[1]) - inter;
    return uni > 0 ? inter / uni : 0;
}

// Confidence a real animal must reach, and above which a box must be an animal.
constexpr float kFound = 0.3f;
constexpr float kConfident = 0.45f;
constexpr float kMatchIou = 0.5f;

TEST(RealDetector, FindsTheAnimalsInTheDarknetPhotos) {
    auto model = quillo_test::fixtures_dir() / "detector" / "centernet-animals.onnx";
    auto photos = quillo_test::fixtures_dir() / "darknet";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({model, photos / "eagle.jpg"}, "run tools/fetch_detector_data"));
    auto session = load_rtdetr_from_file(model, false);
    ASSERT_TRUE(session) << session.error().to_string();

    std::ifstream in(fs::path(QUILLO_SOURCE_DIR) / "tests/core/inference/data/darknet_animals.json");
    auto truth = nlohmann::json::parse(in);
    for (const auto& photo : truth["photos"]) {
        std::string file = photo["file"];
        SCOPED_TRACE(file);
        std::ifstream f(photos / file, std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
        auto img = decode_jpeg_bytes(bytes);
        ASSERT_TRUE(img) << img.error().to_string();
        EXPECT_EQ(img->width, photo["size"][0].get<std::uint32_t>());
        EXPECT_EQ(img->height, photo["size"][1].get<std::uint32_t>());
        auto dets = run_rtdetr_sync(*session, img->rgba, img->width, img->height);
        ASSERT_TRUE(dets) << dets.error().to_string();

        std::string seen;
        for (const auto& d : *dets)
            seen += fmt::format("  {} {:.3f} [{:.3f} {:.3f} {:.3f} {:.3f}]\n", d.className, d.confidence, d.x1, d.y1,
                                d.x2, d.y2);
        // Every animal is found, as its class, where it is, by its own box.
        std::vector<bool> used(dets->size(), false);
        for (const auto& animal : photo["animals"]) {
            auto box = animal["box"].get<std::vector<float>>();
            int best = -1;
            float best_iou = 0;
            for (size_t i = 0; i < dets->size(); ++i) {
                const auto& d = (*dets)[i];
                float v = iou(d, box);
                if (!used[i] && d.confidence >= kFound && d.className == animal["class"] && v > best_iou) {
                    best = static_cast<int>(i);
                    best_iou = v;
                }
            }
            EXPECT_GE(best_iou, kMatchIou) << "no box for the " << animal["what"].get<std::string>() << "\n" << seen;
            if (best >= 0) used[static_cast<size_t>(best)] = true;
        }
        // Confident boxes are animals: none lands on the person, bicycle or truck alone.
        for (const auto& d : *dets) {
            if (d.confidence < kConfident) continue;
            float on_animal = 0;
            for (const auto& animal : photo["animals"]) on_animal = std::max(on_animal, iou(d, animal["box"]));
            EXPECT_GE(on_animal, 0.3f) << "confident box off every animal: " << d.to_json().dump() << "\n" << seen;
        }
    }
}

}  // namespace
