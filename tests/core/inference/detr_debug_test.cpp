/*
 * Checks the optional dump of detector inputs and results, which is steered by two environment
 * variables. With a folder set, each detector run writes its frame's files once and adds lines to
 * a shared manifest. The settings are taken up on reload, so each test that changes the variables
 * reloads after setting them. The last test covers the helpers that turn a tensor back into pixels
 * and write PNG data.
 */
#include "core/inference/detr_debug.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/inference/detector.h"
#include "inference_support.h"
#include "support/test_support.h"

using namespace quillo_core::inference;
namespace fs = std::filesystem;

namespace {

// Line ends are stripped, and a file that cannot be opened yields an empty list.
std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(DetrDebug, OffWithoutTheVariable) {
    quillo_test::ScopedEnv dump("QUILLO_DETR_DUMP", nullptr);
    detr_debug::reload_settings_for_tests();
    EXPECT_FALSE(detr_debug::dump_dir());
    auto px = quillo_test::solid_rgba(2, 2, 1, 2, 3);
    // A valid frame and tensor are passed, so the refusal comes from the missing folder alone.
    EXPECT_FALSE(detr_debug::dump_input(px, 2, 2, preprocess_pixels(px, 2, 2).value()));
    EXPECT_EQ(detr_debug::tag(), "untagged");
}

TEST(DetrDebug, DumpsEachFrameOnceAndLogsEveryRun) {
    quillo_test::TempDir tmp;
    // Neither folder level exists yet, so the dump has to create both.
    auto dir = tmp / "nested" / "dump";
    quillo_test::ScopedEnv dump("QUILLO_DETR_DUMP", dir.c_str());
    quillo_test::ScopedEnv tag("QUILLO_DETR_TAG", "t1");
    detr_debug::reload_settings_for_tests();
    ASSERT_EQ(detr_debug::dump_dir(), dir);

    auto session = load_rtdetr_from_file(quillo_test::tiny_models_dir() / "detector_tiny.onnx", false).value();
    auto px = quillo_test::solid_rgba(6, 4, 255, 255, 255);
    ASSERT_TRUE(run_rtdetr_sync(session, px, 6, 4));
    auto files = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    EXPECT_EQ(files, 4);  // src.png, in576.png, in576.f32, manifest.tsv
    auto f32 = std::find_if(fs::directory_iterator(dir), fs::directory_iterator(),
                            [](const fs::directory_entry& e) { return e.path().extension() == ".f32"; });
    ASSERT_NE(f32, fs::directory_iterator());
    // The tensor is stored as bare 4-byte floats with no header.
    EXPECT_EQ(fs::file_size(f32->path()), kDetectorInputLen * 4);
    // The second run has the same pixels, so an unchanged write time shows that the file was
    // reused.
    auto when = fs::last_write_time(f32->path());
    ASSERT_TRUE(run_rtdetr_sync(session, px, 6, 4));
    EXPECT_EQ(fs::last_write_time(f32->path()), when);

    auto lines = lines_of(dir / "manifest.tsv");
    // Each run adds an INPUT and a DETS line, so two runs make four even though the image files
    // are written once.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("t1\tINPUT\tt1-")) << lines[0];
    EXPECT_NE(lines[0].find("\t6x4\tsrc="), std::string::npos);
    EXPECT_TRUE(lines[1].starts_with("t1\tDETS\tt1-")) << lines[1];
    EXPECT_NE(lines[1].find("\tn=2\tmammal="), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("@[0.1500,0.2000,0.3500,0.4000]"), std::string::npos) << lines[1];
    // The INPUT lines are identical because the same frame gets the same name again.
    EXPECT_EQ(lines[0], lines[2]);

    detr_debug::log_runtime("/m/238bfa.mlmodelc", "3.0", kUnitsCpuAndGpu);
    EXPECT_EQ(lines_of(dir / "manifest.tsv").back(),
              "t1\tRUNTIME\tmodel=/m/238bfa.mlmodelc\tversion=3.0\tunits=cpu_and_gpu\tos=macos\tos_major=?\t"
              "encrypted=no");
    detr_debug::reload_settings_for_tests();
}

TEST(DetrDebug, DenormaliseAndPng) {
    std::vector<std::uint8_t> px(576 * 576 * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i % 253);
    auto t = preprocess_pixels(px, 576, 576).value();
    auto rgb = detr_debug::denormalize_input_tensor(t).value();
    // Undoing the normalisation must give back the exact byte, so rounding has to be to the
    // nearest value. A step of 997 samples the image without checking every pixel.
    for (size_t i = 0; i < 576 * 576; i += 997)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(rgb[i * 3 + c], px[i * 4 + c]) << i;
    EXPECT_FALSE(detr_debug::denormalize_input_tensor(std::span(t).first(1000)));

    auto png = detr_debug::encode_png(std::vector<std::uint8_t>(3 * 2 * 4, 7), 3, 2, 4);
    // The signature takes 8 bytes and the header chunk 25, so anything up to 33 would hold no
    // image data.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    // Width fills bytes 16 to 19 and height 20 to 23, so for small sizes the value sits in the
    // last byte of each.
    EXPECT_EQ(png[19], 3);  // width, big-endian
    EXPECT_EQ(png[23], 2);  // height
    EXPECT_EQ(png[25], 6);  // RGBA
}

}  // namespace
