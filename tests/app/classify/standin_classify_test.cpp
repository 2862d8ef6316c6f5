// A real photo through per-image classification with the stand-in engine
// built by scripts/bootstrap (outside the repository). Without it the test
// skips, unless CI or QUILLO_REQUIRE_FIXTURES is set.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/classify/reclassify.h"
#include "photo_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace quillo_tauri::server;


}  // namespace

TEST(StandinClassifyImage, TheEagleIsNamedStoredAndJournaled) {
    const fs::path fx = quillo_test::fixtures_dir();  // read before the isolated home replaces HOME
    const auto engine_dir = fx / "engine";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(
        {engine_dir / "encoder.onnx", engine_dir / "catalog.json", engine_dir / "index", fx / "darknet" / "eagle.jpg"}));
    quillo_test::PhotoFixture s(false);
    auto loaded = quillo_core::bioclip::BioclipEngine::from_file(engine_dir / "encoder.onnx", engine_dir / "index",
                                                                 engine_dir / "catalog.json", false, true,
                                                                 std::nullopt, false);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    install_engine(*s.state.species, std::shared_ptr<quillo_core::bioclip::BioclipEngine>(std::move(*loaded)));

    std::ifstream f(fx / "darknet" / "eagle.jpg", std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
    auto img = quillo_core::inference::decode_jpeg_bytes(bytes);
    ASSERT_TRUE(img) << img.error().to_string();

    // Stored as ingest stores it: the photo row and its box (the reference
    // set's box of the eagle), no candidates yet.
    s.add_photo("eagle", 10);
    s.add_box(10, {1, 0.175f, 0.17f, 0.6f, 0.695f, "bird"});
    reclassify_image_from_rgba(s.state, "eagle", img->rgba, img->width, img->height, std::nullopt, 0, "test");

    EXPECT_EQ(s.top_label(1), "Haliaeetus leucocephalus (bald eagle)");
    // The photo has no place: the geographic pass leaves the list unset.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE id = 1 AND candidates_geo IS NULL"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM changes WHERE lr_id = 'eagle' AND kind = 'analysis_done'"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detection_embeddings WHERE detection_id = 1"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE id = 1 AND crop_long_px > 300"), 1);
}
