// The subject cut-out: the region around the boxes, the pasted matte, the
// PNG read back by pngcheck and Pillow; where the JPEG and the masker come
// from; and the three routes over HTTP, the mask model installed through
// the download runner from a loopback server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "app/images/images_state.h"
#include "app/images/thumb_cache.h"
#include "app/models/model_downloads.h"
#include "app/quality/focus_pass.h"
#include "app/runtime/settings_mirrors.h"
#include "app/share/share_subject.h"
#include "core/models/install.h"
#include "core/quality/focus_advanced.h"
#include "support/eventually.h"
#include "support/file_server.h"
#include "tests/app/classify/classify_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/core/models/archive_fixture.h"

namespace {

namespace ss = quillo_tauri::server::share_subject;
namespace models = quillo_core::models;
namespace fs = std::filesystem;
using quillo_tauri::server::ShareState;
using nlohmann::json;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Edges are worked out in fractions, then widened to whole pixels: floor on the low side, ceil on
// the high side. The first box spans 0.4 to 0.6 and grows by 0.2 * 0.2 = 0.04 on each side. On
// 1001 columns 0.36 to 0.64 is 360.36 to 640.64, so 360 to 641, width 281; on 501 rows it is 180
// to 321, height 141. With 1000 columns the products would sit on whole numbers, where float
// rounding could tip floor or ceil.
TEST(SubjectRoi, Cases) {
    struct Case {
        const char* name;
        std::vector<ss::Box> boxes;
        std::uint32_t w, h;
        // In the order x, y, width, height, in pixels.
        ss::Region want;
    };
    // In the border case 0.9 to 1.1 grows to 0.86 to 1.14 and is clamped to 1, so 860 to 1001
    // gives 141 columns. In the union case 0.1 to 0.6 grows by 0.1 to 0.0 to 0.7, so the gap
    // between the two boxes belongs to the region and the high edge is ceil(700.7) = 701.
    const std::vector<Case> cases = {
        {"one box, 20 % grown on each side", {{0.4f, 0.4f, 0.2f, 0.2f}}, 1001, 501, {360, 180, 281, 141}},
        {"past the right border, clamped to 1", {{0.9f, 0.1f, 0.2f, 0.2f}}, 1001, 501, {860, 30, 141, 141}},
        {"no box: whole frame", {}, 1001, 501, {0, 0, 1001, 501}},
        {"zero width: whole frame", {{0.4f, 0.4f, 0.0f, 0.2f}}, 800, 600, {0, 0, 800, 600}},
        {"negative height: whole frame", {{0.4f, 0.4f, 0.2f, -0.2f}}, 800, 600, {0, 0, 800, 600}},
        {"NaN and infinity: whole frame", {{kNaN, 0.4f, 0.2f, 0.2f}, {0.1f, 0.1f, kInf, 0.2f}}, 800, 600,
         {0, 0, 800, 600}},
        {"unusable boxes ignored beside a usable one", {{kNaN, 0, 1, 1}, {0.4f, 0.4f, 0.2f, 0.2f}}, 1001, 501,
         {360, 180, 281, 141}},
        {"union of two boxes", {{0.1f, 0.1f, 0.1f, 0.1f}, {0.5f, 0.5f, 0.1f, 0.1f}}, 1001, 1001,
         {0, 0, 701, 701}},
        // x from floor(5.18) to ceil(5.32): one pixel.
        {"one pixel on an axis: whole frame", {{0.52f, 0.3f, 0.01f, 0.3f}}, 10, 100, {0, 0, 10, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = ss::subject_roi(c.boxes, c.w, c.h);
        EXPECT_EQ(r, c.want) << r.x << " " << r.y << " " << r.width << " " << r.height;
    }
}

// A matte that does not fit its region or the frame is dropped as a whole: the result keeps the
// frame's length and is zero throughout, which becomes a transparent picture and not an error.
TEST(FullFrameMatte, PastesOnlyAMatteThatFits) {
    const std::vector<std::uint8_t> m = {1, 2, 3, 4, 5, 6};  // 3 x 2
    // The region's corner is x = 1, y = 2, so the matte's first byte lands at 2 * 5 + 1 = 11 and
    // its second row starts one frame width later, at 16.
    auto full = ss::full_frame_matte(5, 4, {1, 2, 3, 2}, m);
    EXPECT_EQ(full, (std::vector<std::uint8_t>{0, 0, 0, 0, 0,  //
                                               0, 0, 0, 0, 0,  //
                                               0, 1, 2, 3, 0,  //
                                               0, 4, 5, 6, 0}));
    struct Case {
        const char* name;
        ss::Region region;
        std::size_t matte_len;
    };
    // The first two rows have the right length, 3 * 2 = 6, so the region alone is at fault: 3 + 3
    // is beyond 5 columns, 3 + 2 beyond 4 rows. The next two fit the frame but are one byte off.
    // In the last one 3 * 0 matches a length of 0 and there is nothing to paste.
    for (const Case& c : std::vector<Case>{{"past the right", {3, 0, 3, 2}, 6},
                                           {"past the bottom", {0, 3, 3, 2}, 6},
                                           {"matte too long", {0, 0, 3, 2}, 7},
                                           {"matte too short", {0, 0, 3, 2}, 5},
                                           {"empty region", {0, 0, 3, 0}, 0}}) {
        SCOPED_TRACE(c.name);
        // Filled with 9 so that even one pasted byte stands out from the zeros.
        const std::vector<std::uint8_t> mm(c.matte_len, 9);
        EXPECT_EQ(ss::full_frame_matte(5, 4, c.region, mm), std::vector<std::uint8_t>(20, 0));
    }
    // The encoder wants exactly 5 * 4 = 20 bytes and, unlike the paste above, reports a wrong
    // length as a failure.
    EXPECT_FALSE(ss::matte_png(5, 4, std::vector<std::uint8_t>(19, 0)));
    EXPECT_FALSE(ss::matte_png(5, 4, std::vector<std::uint8_t>(21, 0)));
}

// Gives the message for the first tool that is missing, or nothing when both are there. Pillow is
// tried by importing it, since python3 can be present without it.
std::optional<std::string> missing_peers() {
    if (!quillo_test::command_output({"pngcheck", "-h"})) return std::string("missing pngcheck: run scripts/bootstrap");
    if (!quillo_test::command_output({"/usr/bin/python3", "-c", "import PIL"}))
        return std::string("missing python3-pil: run scripts/bootstrap");
    return std::nullopt;
}

// Pillow's reading of a cut-out, with the region the boxes give computed
// here on its own (grown by 20 % of the union on each side, clamped, whole
// frame when no box is usable or the region is a pixel or less).
constexpr const char* kOracle = R"PY(
import json, math, sys
from PIL import Image
im = Image.open(sys.argv[1]); im.load()
boxes = json.loads(sys.argv[2]); points = json.loads(sys.argv[3])
W, H = im.size
ok = [b for b in boxes if all(math.isfinite(v) for v in b) and b[2] > 0 and b[3] > 0]
region = [0, 0, W, H]
if ok:
    x0 = min(b[0] for b in ok); y0 = min(b[1] for b in ok)
    x1 = max(b[0] + b[2] for b in ok); y1 = max(b[1] + b[3] for b in ok)
    mx = 0.2 * (x1 - x0); my = 0.2 * (y1 - y0)
    clamp = lambda v: min(max(v, 0.0), 1.0)
    lx = math.floor(clamp(x0 - mx) * W); hx = min(W, math.ceil(clamp(x1 + mx) * W))
    ly = math.floor(clamp(y0 - my) * H); hy = min(H, math.ceil(clamp(y1 + my) * H))
    if lx + 1 < hx and ly + 1 < hy:
        region = [lx, ly, hx - lx, hy - ly]
px = im.load()
grey_not_white = 0; alpha_outside = 0; alpha_inside = set()
for y in range(H):
    for x in range(W):
        g, a = px[x, y]
        if g != 255: grey_not_white += 1
        inside = region[0] <= x < region[0] + region[2] and region[1] <= y < region[1] + region[3]
        if inside: alpha_inside.add(a)
        elif a != 0: alpha_outside += 1
print(json.dumps({"mode": im.mode, "size": [W, H], "region": region, "grey_not_white": grey_not_white,
                  "alpha_outside": alpha_outside, "alpha_inside": sorted(alpha_inside),
                  "alpha_at": [px[int(p[0] * W), int(p[1] * H)][1] for p in points]}))
)PY";

// Writes the PNG to one fixed name in the test's folder, replacing the one from an earlier call,
// then lets pngcheck judge the file before Pillow reads it. If a tool fails, a one-key object
// naming it takes the place of the readings. The points are fractions of the picture, and their
// alpha values come back in the same order under "alpha_at".
json read_cutout(const quillo_test::TempDir& tmp, const std::string& png, const std::vector<ss::Box>& boxes,
                 const json& points = json::array()) {
    const auto path = tmp / "cutout.png";
    std::ofstream(path, std::ios::binary) << png;
    if (!quillo_test::command_output({"pngcheck", "-q", path.string()})) return {{"pngcheck", "failed"}};
    json b = json::array();
    // The floats widen to double without loss, so the script works from the very values that the
    // code under test was given.
    for (const auto& x : boxes) b.push_back({x.x, x.y, x.w, x.h});
    auto out = quillo_test::command_output({"/usr/bin/python3", "-c", kOracle, path.string(), b.dump(), points.dump()});
    if (!out) return {{"pillow", "failed"}};
    return json::parse(*out);
}

// A black picture with white rectangles (fractions of the picture).
std::vector<std::uint8_t> jpeg_with_patches(std::uint32_t w, std::uint32_t h, const std::vector<ss::Box>& white) {
    // The product is taken in size_t, so width times height times three cannot wrap at 32 bits.
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3, 0);
    // Edges are cut down to whole pixels and the end is excluded: 0.40 with width 0.20 on 1200
    // columns paints 480 to 719. Nothing clamps a rectangle here, so it has to lie inside the
    // picture.
    for (const auto& b : white)
        for (auto y = static_cast<std::uint32_t>(b.y * h); y < static_cast<std::uint32_t>((b.y + b.h) * h); ++y)
            for (auto x = static_cast<std::uint32_t>(b.x * w); x < static_cast<std::uint32_t>((b.x + b.w) * w); ++x)
                std::fill_n(&rgb[(std::size_t{y} * w + x) * 3], 3, 255);
    auto jpeg = quillo_core::inference::encode_jpeg_rgb(rgb, w, h, 92);
    // A failed encode comes back as an empty vector, which a caller has to check for.
    return jpeg.value_or(std::vector<std::uint8_t>{});
}

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The maskers here are plain functions, so no model is needed, and the picture's content does not
// matter: what is tested is the scaling, the region handed over, the pasting and the mapping of
// failures to status codes.
TEST(CutoutPng, ScriptedMattesOverALargeCachedPicture) {
    QUILLO_NEED_FIXTURES(missing_peers());
    quillo_test::TempDir tmp;
    const auto jpeg = jpeg_with_patches(4000, 3000, {});
    ASSERT_FALSE(jpeg.empty());
    const std::vector<ss::Box> boxes = {{0.4f, 0.4f, 0.2f, 0.2f}};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
    // Makes a masker that answers the same value for each pixel it is asked about. A non-zero
    // extra makes the matte that many bytes too long. The value and extra are captured by copy,
    // because the parameters are gone by the time the returned function runs; asked is captured by
    // reference so that the sizes can be read afterwards.
    auto fixed = [&](std::uint8_t v, std::size_t extra) -> ss::RegionMatte {
        return [&asked, v, extra](std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h) {
            EXPECT_EQ(rgb.size(), std::size_t{w} * h * 3);
            asked.emplace_back(w, h);
            return std::optional(quillo_core::Result<std::vector<std::uint8_t>>(
                std::vector<std::uint8_t>(std::size_t{w} * h + extra, v)));
        };
    };

    // Processed at 1024 x 768: only the region went through the masker.
    auto png = ss::cutout_png(jpeg, boxes, fixed(200, 0), "fp:big");
    ASSERT_TRUE(png) << png.error().error;
    json got = read_cutout(tmp, text(*png), boxes);
    EXPECT_EQ(got["mode"], "LA");
    EXPECT_EQ(got["size"], json({1024, 768}));
    EXPECT_EQ(got["grey_not_white"], 0);
    EXPECT_EQ(got["alpha_outside"], 0);
    // The matte's value reaches the alpha channel unchanged and fills the region to its edges.
    EXPECT_EQ(got["alpha_inside"], json({200}));
    ASSERT_EQ(asked.size(), 1u);
    // The box grows to 0.36 to 0.64, which on 1024 x 768 is columns 368 to 656 and rows 276 to
    // 492. The masker must therefore have been asked for 288 x 216, as the oracle works out by
    // itself.
    EXPECT_EQ(json({asked[0].first, asked[0].second}), json({got["region"][2], got["region"][3]}));

    // A matte of the wrong length: still a PNG, fully transparent.
    png = ss::cutout_png(jpeg, boxes, fixed(200, 1), "fp:big");
    ASSERT_TRUE(png) << png.error().error;
    got = read_cutout(tmp, text(*png), boxes);
    EXPECT_EQ(got["size"], json({1024, 768}));
    // One byte too many is enough for the whole matte to be dropped, so even the region is
    // transparent.
    EXPECT_EQ(got["alpha_inside"], json({0}));
    EXPECT_EQ(got["alpha_outside"], 0);

    // No masker, a failing masker, bytes that are no picture.
    ss::RegionMatte none = [](auto, auto, auto) { return std::optional<quillo_core::Result<std::vector<std::uint8_t>>>(); };
    // The context is put in front of the message, which gives the "subject mask: session run
    // failed" looked for in the log below.
    ss::RegionMatte failing = [](auto, auto, auto) {
        quillo_core::Error e("session run failed");
        e.context("subject mask");
        return std::optional<quillo_core::Result<std::vector<std::uint8_t>>>(std::unexpected(e));
    };
    // An empty optional says that there is no masker, an error inside it that the masker ran and
    // failed. The two must stay apart: the first is a 409 that an install can cure, the second a
    // 500.
    auto r = ss::cutout_png(jpeg, boxes, none, "fp:big");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 409u);
    EXPECT_EQ(r.error().error, "mask_model_missing");
    // The capture spans this one call and is ended before the first assertion, which could leave
    // the test with stderr still redirected. The caller gets just "mask_failed"; the cause goes to
    // the log with the photo's identifier.
    testing::internal::CaptureStderr();
    r = ss::cutout_png(jpeg, boxes, failing, "fp:big");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 500u);
    EXPECT_EQ(r.error().error, "mask_failed");
    EXPECT_NE(err.find("[quillo] share cut-out failed for fp:big: subject mask: session run failed"), std::string::npos)
        << err;
    const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};
    // The masker given here would succeed, so the 404 can come from the bytes alone.
    r = ss::cutout_png(junk, boxes, fixed(1, 0), "fp:big");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 404u);
    EXPECT_EQ(r.error().error, "unreadable_image");
}

// Shared ground for the tests below: the application state with its own temporary folder, and
// helpers that put photos, boxes and cached JPEGs where the share code looks for them. The tests
// build a ShareState over this state or start the routes on it.
struct SubjectCutout : ::testing::Test, quillo_test::StateFixture {
    fs::path models_dir = tmp / "models";
    // This has to be the folder in which the share code looks for cached pictures; otherwise
    // cache() would write files that photo_bytes never finds.
    fs::path thumbs = tmp / "thumbnails";
    models::ResourceSpec onnx = *models::ModelManifest::embedded().by_id("focus-mask-onnx");

    SubjectCutout() {
        // With the switch off the ONNX entry is picked on any platform, so the tests do not depend
        // on the system they run on.
        state.mirrors->coreml_enabled.set(false);
        state.downloads->models_dir = models_dir;
        // A pause asked for by the download runner returns at once, so failing downloads do not
        // slow the tests.
        state.downloads->pause = [](std::chrono::seconds) {};
    }
    // Goes through the application's own key and path functions, so the file lands where a real
    // cached picture would. The display flag chooses between the display JPEG and the thumbnail.
    // An assertion that fails here ends this helper but not the calling test.
    void cache(const std::string& lr_id, bool display, const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(quillo_tauri::server::images::write_cache_file(
            quillo_tauri::server::images::thumb_path_for(thumbs, quillo_tauri::server::images::cache_key(lr_id),
                                                         display),
            bytes));
    }
    // The query result has two layers: the outer one says whether the statement ran, the inner one
    // whether a value came back. If either is missing the test is marked as failed and 0 is
    // returned; ASSERT cannot be used in a function that returns a value. The writer lock is
    // released on return, so box() can take it next.
    std::int64_t photo(const std::string& lr_id, std::optional<std::string> thumb_path = std::nullopt) {
        auto w = state.writer->lock();
        auto id = w->query_i64("INSERT INTO images (lr_id, catalog, thumbnail_path) VALUES (?, 'Main', ?) RETURNING id",
                               quillo_core::db::params(lr_id, thumb_path));
        EXPECT_TRUE(id && *id);
        return id && *id ? **id : 0;
    }
    // The left edge and the confidence may be left empty, which stores NULL, for the rows that
    // photo_boxes has to skip or count regardless of the floor.
    void box(std::int64_t image, std::optional<double> x, double y, double w, double h, std::optional<double> conf) {
        auto c = state.writer->lock();
        auto r = c->execute(
            "INSERT INTO detections (image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, rtdetr_confidence, "
            "state, candidates) VALUES (?, ?, ?, ?, ?, 'bird', ?, 'to_review', '[]')",
            quillo_core::db::params(image, x, y, w, h, conf));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    static std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
};

// The sources are added from the least to the most preferred and stay in place, so each new answer
// shows that the later one wins over all those already there. The other way round, the first would
// hide the rest.
TEST_F(SubjectCutout, PhotoBytesAndBoxesComeFromTheCachesAndTheFloor) {
    const ShareState share(state);
    EXPECT_FALSE(ss::photo_bytes(share, "fp:a"));
    // The row's own thumbnail path, then the cached thumbnail, the display
    // JPEG and the plug-in's hi-res JPEG, each preferred to the one before.
    const auto stored = tmp / "elsewhere" / "a.jpg";
    quillo_tauri::server::images::write_cache_file(stored, bytes("stored"));
    const auto id = photo("fp:a", stored.string());
    EXPECT_EQ(ss::photo_bytes(share, "fp:a"), bytes("stored"));
    cache("fp:a", false, bytes("thumb"));
    EXPECT_EQ(ss::photo_bytes(share, "fp:a"), bytes("thumb"));
    cache("fp:a", true, bytes("display"));
    EXPECT_EQ(ss::photo_bytes(share, "fp:a"), bytes("display"));
    state.images->hires.with([](auto& h) { h.insert("fp:a", bytes("hires")); });
    EXPECT_EQ(ss::photo_bytes(share, "fp:a"), bytes("hires"));
    // An identifier that would climb out of the cache names no file there.
    cache("fp:a", true, bytes("display"));
    EXPECT_FALSE(ss::photo_bytes(share, "../thumbnails/fp:a"));

    // 0.5 is exact in float and in double, so the box at the floor compares as equal and shows
    // that the floor itself is included.
    state.mirrors->rtdetr_min_confidence.set(0.5f);
    box(id, 0.1, 0.1, 0.2, 0.2, std::nullopt);  // no confidence: counts
    box(id, 0.2, 0.2, 0.2, 0.2, 0.5);           // at the floor: counts
    box(id, 0.3, 0.3, 0.2, 0.2, 0.49);          // below: left out
    box(id, std::nullopt, 0.4, 0.2, 0.2, 0.9);  // a NULL corner: skipped
    auto boxes = ss::photo_boxes(share, "fp:a");
    std::vector<float> xs;
    for (const auto& b : boxes) xs.push_back(b.x);
    // The order in which the boxes come back is not relied on, so the left edges are sorted before
    // the comparison.
    std::sort(xs.begin(), xs.end());
    EXPECT_EQ(xs, (std::vector<float>{0.1f, 0.2f}));
    // An unknown photo gives an empty list and no error; subject_roi turns such a list into the
    // whole frame.
    EXPECT_TRUE(ss::photo_boxes(share, "fp:none").empty());
}

// Two choices are tested here: which manifest entry the system and the switch select, and which
// file on disk is then taken as the model. They meet at the end, where the selected entry decides
// which file goes first.
TEST_F(SubjectCutout, ModelPathPickAndCapabilitySizes) {
    ShareState share(state);
    EXPECT_FALSE(ss::mask_model_path(share));
    const auto m = models::ModelManifest::embedded();
    struct Pick {
        const char* name;
        bool platform, enabled;
        const char* id;
    };
    // The CoreML entry needs both the platform and the switch; with one of them missing the ONNX
    // entry is picked. The size shown to the user has to follow the pick.
    for (const Pick& p : std::vector<Pick>{{"Linux, switch on", false, true, "focus-mask-onnx"},
                                           {"CoreML system, switch off", true, false, "focus-mask-onnx"},
                                           {"CoreML system, switch on", true, true, "focus-mask-coreml"}}) {
        SCOPED_TRACE(p.name);
        share.coreml_platform = p.platform;
        state.mirrors->coreml_enabled.set(p.enabled);
        ASSERT_TRUE(ss::mask_spec(share));
        EXPECT_EQ(ss::mask_spec(share)->id, p.id);
        EXPECT_EQ(ss::capabilities(share)["subjectMask"]["sizeBytes"], m.by_id(p.id)->size);
    }
    // These figures tie the test to the embedded manifest. If its entries change, they must change
    // too, along with the sizeBytes expected in the HTTP tests.
    EXPECT_EQ(m.by_id("focus-mask-onnx")->size, 165114970u);
    EXPECT_EQ(m.by_id("focus-mask-coreml")->size, 82144845u);
    // The loop leaves the CoreML entry selected. Going back to ONNX makes 6c4f2b.onnx the picked
    // entry's own file for the last check.
    share.coreml_platform = false;

    // The fixed names in their order, each in the models folder before the
    // data folder's "models".
    ASSERT_EQ(share.data_dir, tmp.path());
    // The content is no model, which does not matter: mask_model_path goes by what exists and does
    // not load it.
    auto touch = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    };
    // The data folder starts out as the temporary folder itself, so its "models" would be the same
    // directory as models_dir. Moving it gives two separate places, without which their order
    // could not be seen.
    share.data_dir = tmp.path() / "data";
    touch(share.data_dir / "models" / "6c4f2b.onnx");
    EXPECT_EQ(ss::mask_model_path(share), share.data_dir / "models" / "6c4f2b.onnx");
    fs::create_directories(share.data_dir / "models" / "6c4f0d.mlmodelc");
    // The .mlmodelc name comes before the .onnx one. It is a directory, so the search must accept
    // more than regular files.
    EXPECT_EQ(ss::mask_model_path(share), share.data_dir / "models" / "6c4f0d.mlmodelc");
    fs::create_directories(models_dir / "6c4f0d.mlpackage");
    // The order of names outranks the order of folders: the .mlpackage lies in the preferred
    // folder but still loses to the .mlmodelc in the data folder.
    EXPECT_EQ(ss::mask_model_path(share), share.data_dir / "models" / "6c4f0d.mlmodelc");
    touch(models_dir / "6c4f2b.onnx");  // the picked entry's own file wins
    // As a fixed name the .onnx file lost to the .mlmodelc above. It wins now because it is what
    // the picked entry installs, and that is looked for first.
    EXPECT_EQ(ss::mask_model_path(share), models_dir / "6c4f2b.onnx");
    // Ready means that a model file was found, not that it loads: this one holds a single "x".
    EXPECT_EQ(ss::capabilities(share)["subjectMask"]["ready"], true);
}

// Follows with_masker through its sources: no model at all, a file that fails to load, a good file
// that is loaded and kept, and last the engine's masker, which goes before the kept one. The call
// gives back the callback's result, or nothing when there is no masker to pass to it.
TEST_F(SubjectCutout, MaskerIsTheEnginesOrLoadedOnceAndKept) {
    ShareState share(state);
    share.data_dir = tmp.path() / "data";
    EXPECT_FALSE(ss::with_masker(share, [](const ss::Masker&) { return 1; }));
    EXPECT_EQ(ss::capabilities(share)["subjectMask"]["ready"], false);

    // A file that is no model: the load error is kept and written out.
    fs::create_directories(models_dir);
    std::ofstream(models_dir / "6c4f2b.onnx") << "not a model";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ss::with_masker(share, [](const ss::Masker&) { return 1; }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quillo] share cut-out: mask model failed to load: "), std::string::npos) << err;
    const auto last = share.last_error->get();
    ASSERT_TRUE(last);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with "load: ". The same text is what the capabilities show.
    EXPECT_EQ(last->rfind("load: ", 0), 0u) << *last;
    EXPECT_EQ(ss::capabilities(share)["subjectMask"]["error"], *last);

    // The real file: loaded once, the error cleared, kept when the file goes.
    fs::copy_file(quillo_test::tiny_models_dir() / "mask_tiny.onnx", models_dir / "6c4f2b.onnx",
                  fs::copy_options::overwrite_existing);
    // The failed load does not block a later one: the next call tries the file again, and success
    // clears the kept error.
    EXPECT_EQ(ss::with_masker(share, [](const ss::Masker& m) { return m.session_count(); }), 1u);
    const auto own = share.own_masker->get();
    ASSERT_NE(own, nullptr);
    EXPECT_FALSE(share.last_error->get());
    fs::remove(models_dir / "6c4f2b.onnx");
    // Comparing addresses shows that it is the very same masker. With the file gone a fresh load
    // could not succeed, and ready now rests on the loaded masker instead of a file.
    EXPECT_EQ(ss::with_masker(share, [&](const ss::Masker& m) { return &m == own.get(); }), true);
    EXPECT_EQ(ss::capabilities(share)["subjectMask"]["ready"], true);

    // A loaded advanced-focus engine is used and the module's own slot is
    // neither read nor filled.
    ShareState fresh(state);
    auto engine = quillo_core::focus_advanced::FocusAdvancedEngine::load(
        quillo_test::tiny_models_dir() / "mask_tiny.onnx", std::nullopt, false, 1);
    ASSERT_TRUE(engine) << engine.error().to_string();
    // The test keeps its own pointer to the engine, so that the masker's address can be compared
    // after the state has received it.
    auto held = std::make_shared<const quillo_core::focus_advanced::FocusAdvancedEngine>(std::move(*engine));
    state.focus_advanced->put(held);
    EXPECT_EQ(ss::with_masker(fresh, [&](const ss::Masker& m) { return &m == &held->masker(); }), true);
    EXPECT_EQ(fresh.own_masker->get(), nullptr);
    EXPECT_EQ(ss::capabilities(fresh)["subjectMask"]["ready"], true);
}

// The mask model as it is published: zipped, with its digest in the
// manifest the loopback server answers.
struct Publish {
    fs::path zip;
    // Stays null when zipping fails, which is what callers check before they start a server.
    json manifest;
};
// The model is copied under its published name first, because the name inside the zip has to agree
// with the manifest's install_as.
Publish publish(const fs::path& dir, const fs::path& model) {
    fs::create_directories(dir);
    fs::copy_file(model, dir / "6c4f2b.onnx", fs::copy_options::overwrite_existing);
    Publish p;
    p.zip = dir / "6c4f2b.onnx.zip";
    if (!models_test::zip_entries(dir, p.zip, "6c4f2b.onnx")) return p;
    // The row is made after the zip is written, so that it describes the finished file. Its file
    // entry has to match the path under which the tests serve the zip, packs/6c4f2b.onnx.zip.
    const auto row = models_test::resource_for(p.zip, "focus-mask-onnx", "6c4f2b.onnx", "1", models::Role::FocusMask);
    p.manifest = json{{"resources",
                       {{{"id", row.id}, {"file", row.file}, {"install_as", row.install_as}, {"version", "1"},
                         {"model_version", "1.0"}, {"role", "focusmask"}, {"backend", "onnx"}, {"size", row.size},
                         {"sha256", *row.sha256}}}}};
    return p;
}

std::optional<std::string> missing_zip() {
    if (!models_test::run("command -v zip")) return std::string("missing zip: run scripts/bootstrap");
    return missing_peers();
}

// The whole path over HTTP, from the refusals before the install to the finished picture, with a
// real but tiny model and a picture whose right answer is known.
TEST_F(SubjectCutout, InstallOverHttpThenCutOut) {
    QUILLO_NEED_FIXTURES(missing_zip());
    const auto pub = publish(tmp / "publish", quillo_test::tiny_models_dir() / "mask_tiny.onnx");
    ASSERT_FALSE(pub.manifest.is_null());
    auto server = std::make_unique<quillo_test::FileServer>();
    server->serve_file("packs/6c4f2b.onnx.zip", pub.zip);
    server->serve_bytes("manifest.json", pub.manifest.dump());
    state.downloads->base = server->base();

    // The subject and, far from it, a white patch whose box is below the floor.
    state.mirrors->rtdetr_min_confidence.set(0.5f);
    // The subject's region grows to 0.36 to 0.64 across and 0.24 to 0.66 down. The faint patch
    // ends at 0.15 in both directions, so it lies clear of the region unless its box is wrongly
    // counted.
    const ss::Box subject{0.40f, 0.30f, 0.20f, 0.30f};
    const ss::Box faint{0.05f, 0.05f, 0.10f, 0.10f};
    const auto id = photo("fp:bird");
    // The subject has no confidence and therefore counts; the faint box has 0.1 against a floor of
    // 0.5.
    box(id, subject.x, subject.y, subject.w, subject.h, std::nullopt);
    box(id, faint.x, faint.y, faint.w, faint.h, 0.1);
    // Both patches are equally white, so the picture gives the model no reason to treat them
    // differently; it is the region that must keep the faint one out.
    cache("fp:bird", true, jpeg_with_patches(1200, 900, {subject, faint}));

    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);

    // The photo is looked for before the model: both are missing here, and the answer is about the
    // photo.
    auto r = client.get("/subject-mask/fp%3Anone");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"no_image"})");
    r = client.get("/subject-mask/fp%3Abird");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"mask_model_missing"})");
    r = client.get("/share/capabilities");
    ASSERT_EQ(r.status, 200);
    // The body is compared as text, so the order of the keys and the absence of spaces count too.
    EXPECT_EQ(r.body, R"({"subjectMask":{"error":null,"installing":false,"ready":false,"received":0,)"
                      R"("sizeBytes":165114970,"total":0}})");

    r = client.request("POST", "/share/subject-mask/install", {}, "", 120000);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_TRUE(fs::exists(models_dir / "6c4f2b.onnx"));
    // The count is taken after the first install, so that the second one can be shown to add no
    // request.
    const auto fetched = server->requests().size();
    r = client.get("/share/capabilities");
    EXPECT_EQ(json::parse(r.body)["subjectMask"]["ready"], true);
    EXPECT_EQ(json::parse(r.body)["subjectMask"]["installing"], false);

    // Installed: a second install only loads, nothing is fetched.
    r = client.request("POST", "/share/subject-mask/install", {}, "", 120000);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(server->requests().size(), fetched);

    r = client.get("/subject-mask/fp%3Abird");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "image/png");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    // Points: the subject's centre, the faint patch's centre.
    const json points = {{subject.x + subject.w / 2, subject.y + subject.h / 2},
                         {faint.x + faint.w / 2, faint.y + faint.h / 2}};
    const json got = read_cutout(tmp, r.body, {subject}, points);
    EXPECT_EQ(got["mode"], "LA");
    // 1200 x 900 is brought down to 1024 x 768, with the proportions kept.
    EXPECT_EQ(got["size"], json({1024, 768}));
    EXPECT_EQ(got["grey_not_white"], 0);
    EXPECT_EQ(got["alpha_outside"], 0);
    // The centres fall at about (0.5, 0.45) and (0.1, 0.1): fully opaque on the subject, fully
    // transparent on the patch, although both are white in the photo.
    EXPECT_EQ(got["alpha_at"], json({255, 0}));
    EXPECT_GT(got["alpha_inside"].size(), 1u);  // the black margin around the subject is cut away
}

// Takes one state through three failed installs in a row: a download cut off, a file with the
// wrong digest and a model that does not load. Each attempt also shows that the one before it
// cleared the installing flag, as a leftover flag would give 409.
TEST_F(SubjectCutout, InstallRefusesASecondOneAndKeepsNothingUnverified) {
    QUILLO_NEED_FIXTURES(missing_zip());
    const auto pub = publish(tmp / "publish", quillo_test::tiny_models_dir() / "mask_tiny.onnx");
    ASSERT_FALSE(pub.manifest.is_null());
    auto server = std::make_unique<quillo_test::FileServer>();
    server->serve_file("packs/6c4f2b.onnx.zip", pub.zip);
    server->serve_bytes("manifest.json", pub.manifest.dump());
    state.downloads->base = server->base();
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);

    // The manifest is answered; the model's body then stalls.
    server->queue(quillo_test::Fault{});
    server->queue(quillo_test::Fault::of(quillo_test::Fault::stall));
    // Written by the installer thread and read only after the join. It is declared before the
    // thread because the thread holds a reference to it.
    quillo_test::Reply first;
    std::thread installer([&] {
        quillo_test::Client c(served.port);
        first = c.request("POST", "/share/subject-mask/install", {}, "", 120000);
    });
    // Whatever fails below, the stall ends and the installer is joined.
    struct Ender {
        std::unique_ptr<quillo_test::FileServer>& server;
        std::thread& t;
        // The order matters: the server has to go first, since the installer is waiting on the
        // stalled body and a join before that would hang. Without the join, an early return from a
        // failed assertion would destroy a running std::thread, which ends the whole process.
        ~Ender() {
            server.reset();
            if (t.joinable()) t.join();
        }
    } ender{server, installer};
    quillo_test::Client client(served.port);
    const auto zip_size = fs::file_size(pub.zip);
    // The installing flag alone could already be set while the manifest is fetched. A total equal
    // to the zip's size shows that the download itself is under way, so the second request is sure
    // to meet a running install.
    ASSERT_TRUE(quillo_test::eventually([&] {
        const auto caps = json::parse(client.get("/share/capabilities").body)["subjectMask"];
        return caps["installing"] == true && caps["total"] == zip_size;
    }));
    auto r = client.request("POST", "/share/subject-mask/install", {}, "", 120000);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"already_installing"})");

    // The server goes away under the stalled download: 502, flag cleared.
    server.reset();
    installer.join();
    EXPECT_EQ(first.status, 502) << first.body;
    auto caps = json::parse(client.get("/share/capabilities").body)["subjectMask"];
    EXPECT_EQ(caps["installing"], false);
    EXPECT_EQ(caps["ready"], false);
    // The failed request and the later capabilities carry the same text, so a client that missed
    // the reply can still learn the reason.
    EXPECT_EQ(caps["error"], json::parse(first.body)["error"]);

    // A corrupted file of the right size: refused by its digest, nothing
    // installed, nothing loaded.
    std::ifstream in(pub.zip, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // XOR with a non-zero value always changes the byte and leaves the length alone. The size
    // still matches the manifest, so the digest is what has to catch it.
    body[body.size() / 2] ^= 0x55;
    server = std::make_unique<quillo_test::FileServer>();
    server->serve_bytes("packs/6c4f2b.onnx.zip", body);
    server->serve_bytes("manifest.json", pub.manifest.dump());
    // The new server has an address of its own, so the runner must be pointed at it again.
    state.downloads->base = server->base();
    r = client.request("POST", "/share/subject-mask/install", {}, "", 120000);
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_FALSE(fs::exists(models_dir / "6c4f2b.onnx"));
    caps = json::parse(client.get("/share/capabilities").body)["subjectMask"];
    EXPECT_EQ(caps["ready"], false);
    EXPECT_EQ(caps["installing"], false);
    EXPECT_EQ(caps["error"], json::parse(r.body)["error"]);

    // A model file that does not load: 500 with the load error.
    fs::create_directories(models_dir);
    // A file that is already in place counts as installed, so the request goes straight to
    // loading. The server still offers the corrupted zip, and a download would have ended in 502
    // instead of 500.
    std::ofstream(models_dir / "6c4f2b.onnx") << "not a model";
    r = client.request("POST", "/share/subject-mask/install", {}, "", 120000);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body)["error"].get<std::string>().rfind("load: ", 0), 0u) << r.body;
}

}  // namespace
