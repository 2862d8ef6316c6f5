#include "app/analysis/diag_dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/decode/image_source.h"
#include "support/test_support.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(DiagDump, OneRowPerPhotoUnderOneHeaderAndTheFramePngNamedByTheThumbnailKey) {
    quillo_test::TempDir tmp;
    const fs::path dir = diag_dump_dir(tmp / "thumbnails");
    EXPECT_EQ(dir, tmp.path() / "analysis_diag");

    std::vector<std::uint8_t> frame(4 * 3 * 4, 200);
    DiagRecord seen;
    seen.tag = "direct";
    seen.lr_id = "G:1/\"x\"";
    seen.source_file = fs::path("/photos/IMG_1.CR3");
    seen.keep_threshold = 0.5f;
    seen.pixel_source = "preview";
    seen.source_path = "/c/2/2A1B/2A1B-5e_1024";
    seen.preview_edge = 1024;
    seen.orientation = "AB";
    seen.frame = frame;
    seen.frame_w = 4;
    seen.frame_h = 3;
    quillo_core::inference::Detection a, b;
    a.className = "bird";
    a.confidence = 0.9f;
    b.className = "mammal";
    b.confidence = 0.3f;
    seen.boxes = {b, a};
    seen.best_species = std::pair{std::string("Passer domesticus"), 0.8123f};
    diag_dump_analysis(dir, seen);

    DiagRecord skipped;
    skipped.tag = "direct";
    skipped.lr_id = "G2";
    skipped.pixel_source = "skip_no_pixels";
    skipped.source_path = "G2";
    skipped.orientation = "AB";
    diag_dump_analysis(dir, skipped);

    const auto lines = lines_of(dir / "analysis_diag.csv");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "tag,id_global,filename,source,src_path,preview_edge,orient,frame_w,frame_h,n_boxes,top_class,top_conf,"
              "top_cosine,all_confs,frame_png,journey");
    EXPECT_EQ(lines[1],
              "direct,\"G:1/\"\"x\"\"\",\"IMG_1.CR3\",preview,\"/c/2/2A1B/2A1B-5e_1024\",1024,AB,4,3,2,\"bird\",0.9000,"
              "0.8123,\"0.9000;0.3000\",direct_frame_G_1~2F~22x~22.png,\"Quillo read a Lightroom preview JPEG already "
              "cached on disk (the Previews.lrdata pyramid, found via previews.db — no new export was requested) — no "
              "Lightroom export, read straight from disk (/c/2/2A1B/2A1B-5e_1024, level 1024px) → analysis frame "
              "4×3px. The animal detector (RT-DETR) ran on a 576×576 version: strongest box 'bird' at 90% confidence "
              "(≥ 50% keep-threshold) → kept. The species model (BioCLIP) then encoded a 224×224 crop: best match "
              "Passer domesticus at cosine 0.812 (≥ 0.50 species-gate) → species accepted. The photo SHOWS UP in "
              "Quillo.\"");
    EXPECT_EQ(lines[2],
              "direct,\"G2\",\"G2\",skip_no_pixels,\"G2\",,AB,0,0,0,\"\",0.0000,,\"\",,\"No rendered preview, original "
              "file, or in-catalog thumbnail was available on this machine, so the photo was skipped entirely and "
              "never analysed — it does NOT show up in Quillo.\"");

    // The PNG holds the frame as it was.
    std::ifstream png(dir / "direct_frame_G_1~2F~22x~22.png", std::ios::binary);
    ASSERT_TRUE(png) << "frame PNG missing";
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
    auto decoded = quillo_core::image_source::decode_content_full(bytes, true);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 4u);
    EXPECT_EQ(decoded->height, 3u);
    EXPECT_EQ(decoded->rgba, frame);
}

TEST(DiagDump, DetectorSentenceFollowsTheThresholdAndTheSpeciesVerdict) {
    quillo_core::inference::Detection weak;
    weak.className = "bird";
    weak.confidence = 0.4f;
    DiagRecord r;
    r.tag = "plugin";
    r.pixel_source = "master";
    r.frame_w = 800;
    r.frame_h = 533;
    r.keep_threshold = 0.5f;
    EXPECT_EQ(diag_journey(r),
              "Lightroom EXPORTED a fresh ~800px JPEG thumbnail (re-rendered from the original file) and sent it to "
              "Quillo; analysis frame 800×533px. The animal detector (RT-DETR) found no boxes at all → the photo does "
              "NOT show up in Quillo.");
    r.boxes = {weak};
    EXPECT_EQ(diag_journey(r),
              "Lightroom EXPORTED a fresh ~800px JPEG thumbnail (re-rendered from the original file) and sent it to "
              "Quillo; analysis frame 800×533px. The animal detector (RT-DETR) ran on a 576×576 version: strongest box "
              "'bird' at 40% confidence — BELOW the 50% keep-threshold, so it is dropped. No animal box survives, so "
              "the photo does NOT show up in Quillo (the species model never runs).");
    r.keep_threshold = 0.3f;
    EXPECT_EQ(diag_journey(r),
              "Lightroom EXPORTED a fresh ~800px JPEG thumbnail (re-rendered from the original file) and sent it to "
              "Quillo; analysis frame 800×533px. The animal detector (RT-DETR) ran on a 576×576 version: strongest box "
              "'bird' at 40% confidence (≥ 30% keep-threshold) → kept. The species model (BioCLIP) then encoded a "
              "224×224 crop, but no species scored above the 0.50 similarity gate → the detection is DELETED (no "
              "species). The photo does NOT show up in Quillo.");
}

}  // namespace
