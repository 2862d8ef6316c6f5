/*
 * Feeds hand-made records to the analysis dump and compares what lands on disk: the CSV lines, the
 * frame PNG, the detector's view and the crops of the strongest boxes. The journey sentence is
 * also checked on its own, without files, by changing one record step by step. Expected lines and
 * sentences are written out whole, so a change of wording, rounding or column order in the dump
 * has to be repeated here. Pictures are read back with the project's decoder and in the last test
 * also with Pillow, so the two readers must agree.
 */
#include "app/analysis/diag_dump.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/decode/image_source.h"
#include "support/test_support.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;

// getline drops the line feed and makes no extra entry after the last one, so a header and two
// records give exactly 3 lines. A file that cannot be opened gives an empty list.
std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(DiagDump, OneRowPerPhotoUnderOneHeaderAndTheFramePngNamedByTheThumbnailKey) {
    quillo_test::TempDir tmp;
    // The dump folder is a sibling of the thumbnail folder, not a child of it.
    const fs::path dir = diag_dump_dir(tmp / "thumbnails");
    EXPECT_EQ(dir, tmp.path() / "analysis_diag");

    // 4 x 3 pixels of 4 bytes, 48 bytes of 200. Alpha is 200 as well, so the comparison at the end
    // also shows that the PNG keeps partial transparency.
    std::vector<std::uint8_t> frame(4 * 3 * 4, 200);
    DiagRecord seen;
    seen.tag = "direct";
    // An id that needs both kinds of escaping. In the CSV its quotes are doubled; in the PNG's
    // name ':' becomes '_', '/' becomes ~2F and '"' becomes ~22, giving G_1~2F~22x~22.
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
    // The weaker box comes first on purpose: the row must still name the bird as top class and
    // list 0.9000 before 0.3000, so the dump has to order the boxes itself.
    seen.boxes = {b, a};
    // The score is rounded twice: 0.8123 with four decimals in its column, 0.812 with three in the
    // sentence.
    seen.best_species = std::pair{std::string("Passer domesticus"), 0.8123f};
    diag_dump_analysis(dir, seen);

    // A photo without pixels still gets its row: sizes and box count are 0, preview_edge,
    // top_cosine and frame_png stay empty, and the sentence explains the skip instead of
    // describing a detection.
    DiagRecord skipped;
    skipped.tag = "direct";
    skipped.lr_id = "G2";
    skipped.pixel_source = "skip_no_pixels";
    skipped.source_path = "G2";
    skipped.orientation = "AB";
    // The second call finds the CSV already there and must append without another header.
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
    // PNG is lossless, so the decoded bytes can be compared exactly with the frame.
    auto decoded = quillo_core::image_source::decode_content_full(bytes, true);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 4u);
    EXPECT_EQ(decoded->height, 3u);
    EXPECT_EQ(decoded->rgba, frame);
}

// One record is changed in place, so the order of the steps counts: no boxes, then a 0.4 box under
// a 0.5 threshold, then the same box over a 0.3 threshold.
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
    // No preview_edge is set, so the ~800px in the sentence can only come from the 800 x 533
    // frame. An empty box list has its own wording, distinct from a box that was dropped.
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
    // Only the threshold moves: 40% now passes 30%. best_species is still unset, so the text goes
    // on to the species step and ends with the detection deleted.
    r.keep_threshold = 0.3f;
    EXPECT_EQ(diag_journey(r),
              "Lightroom EXPORTED a fresh ~800px JPEG thumbnail (re-rendered from the original file) and sent it to "
              "Quillo; analysis frame 800×533px. The animal detector (RT-DETR) ran on a 576×576 version: strongest box "
              "'bird' at 40% confidence (≥ 30% keep-threshold) → kept. The species model (BioCLIP) then encoded a "
              "224×224 crop, but no species scored above the 0.50 similarity gate → the detection is DELETED (no "
              "species). The photo does NOT show up in Quillo.");
}

TEST(DiagDump, DetectorViewAndCropsOfTheStrongestBoxes) {
    quillo_test::TempDir tmp;
    const fs::path dir = tmp / "analysis_diag";
    // A 40 x 20 frame: red on the left half, blue on the right.
    const std::uint32_t w = 40, h = 20;
    std::vector<std::uint8_t> frame(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Row by row, four bytes a pixel: column 19 is the last red one, column 20 the first
            // blue one.
            auto* p = &frame[(std::size_t{y} * w + x) * 4];
            p[0] = x < w / 2 ? 255 : 0, p[1] = 0, p[2] = x < w / 2 ? 0 : 255, p[3] = 255;
        }
    // Corners are fractions of the frame, so x = 0.5 is the border between columns 19 and 20 of
    // 40.
    auto box = [](const char* cls, float conf, float x1, float y1, float x2, float y2) {
        quillo_core::inference::Detection d;
        d.className = cls, d.confidence = conf, d.x1 = x1, d.y1 = y1, d.x2 = x2, d.y2 = y2;
        return d;
    };
    DiagRecord r;
    r.tag = "source";
    r.lr_id = "p1";
    r.pixel_source = "master";
    r.frame = frame;
    r.frame_w = w;
    r.frame_h = h;
    // Positions after sorting: 0 the blue half, 1 the red half, 2 a box on
    // the right border (no pixels), 3 below 0.2 ends the crops.
    r.boxes = {box("small bird", 0.5f, 0.0f, 0.0f, 0.5f, 1.0f), box("x", 0.1f, 0, 0, 1, 1),
               box("b\u00e9te/1", 0.9f, 0.5f, 0.0f, 1.0f, 1.0f), box("edge", 0.3f, 1.0f, 0.0f, 1.2f, 1.0f)};
    diag_dump_analysis(dir, r);

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before comparing. The list also
    // proves absences: the box without pixels and the one at 0.1 leave no file. In a class name
    // both space and '/' turn into '_', while the accented letter stays.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"analysis_diag.csv", "source_bioclip_p1_det0_b\u00e9te_1.png",
                                               "source_bioclip_p1_det1_small_bird.png", "source_frame_p1.png",
                                               "source_rtdetr_p1.png"}));
    auto decode = [&](const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return quillo_core::image_source::decode_content_full(bytes, true);
    };
    const auto view = decode("source_rtdetr_p1.png");
    ASSERT_TRUE(view);
    // The view is square although the frame is 2:1. Only its size is checked here, not how the
    // frame is fitted into it.
    EXPECT_EQ(view->width, 576u);
    EXPECT_EQ(view->height, 576u);
    struct Crop {
        const char* name;
        std::uint8_t red, blue;
    };
    for (const Crop c : {Crop{"source_bioclip_p1_det0_b\u00e9te_1.png", 0, 255},
                         Crop{"source_bioclip_p1_det1_small_bird.png", 255, 0}}) {
        SCOPED_TRACE(c.name);
        const auto crop = decode(c.name);
        ASSERT_TRUE(crop);
        ASSERT_EQ(crop->width, 224u);
        ASSERT_EQ(crop->height, 224u);
        // Each crop holds one half only: every pixel keeps its colour.
        for (std::size_t i = 0; i < crop->rgba.size(); i += 4) {
            // Exact equality, with no tolerance: a crop reaching one column over the middle, or a
            // resize that blends in pixels from outside the box, would mix the colours and fail.
            ASSERT_EQ(crop->rgba[i], c.red) << i;
            ASSERT_EQ(crop->rgba[i + 2], c.blue) << i;
        }
    }

    // Pillow reads the same pictures, and Python's csv the row.
    const char* script = R"(
import csv, json, os, sys
from PIL import Image
d = sys.argv[1]
out = {}
for n in sorted(os.listdir(d)):
    if n.endswith('.png'):
        im = Image.open(os.path.join(d, n)); im.load()
        rgb = im.convert('RGB')
        out[n] = [im.size[0], im.size[1], list(rgb.getpixel((0, 0))), list(rgb.getpixel((im.size[0] - 1, 0)))]
rows = list(csv.reader(open(os.path.join(d, 'analysis_diag.csv'), newline='', encoding='utf-8')))
out['csv'] = [len(r) for r in rows]
out['frame_png'] = rows[1][14]
print(json.dumps(out))
)";
    // Pillow is Debian's python3-pil, for the system's interpreter.
    auto printed = quillo_test::command_output({"/usr/bin/python3", "-c", script, dir.string()});
    ASSERT_TRUE(printed) << "python3-pil is missing";
    const auto got = nlohmann::json::parse(*printed);
    using J = nlohmann::json;
    // Each entry is width, height, then the top left and top right pixels; the whole frame shows
    // red and blue, a crop the same colour twice.
    EXPECT_EQ(got["source_frame_p1.png"], J::parse("[40, 20, [255, 0, 0], [0, 0, 255]]"));
    EXPECT_EQ(got["source_rtdetr_p1.png"][0], 576);
    EXPECT_EQ(got["source_rtdetr_p1.png"][1], 576);
    EXPECT_EQ(got["source_bioclip_p1_det0_b\u00e9te_1.png"], J::parse("[224, 224, [0, 0, 255], [0, 0, 255]]"));
    EXPECT_EQ(got["source_bioclip_p1_det1_small_bird.png"], J::parse("[224, 224, [255, 0, 0], [255, 0, 0]]"));
    // One header and one record, 16 fields each.
    EXPECT_EQ(got["csv"], J::parse("[16, 16]"));
    EXPECT_EQ(got["frame_png"], "source_frame_p1.png");
}

}  // namespace
