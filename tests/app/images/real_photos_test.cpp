// Thumbnails of real photos, checked by ImageMagick's `identify`. Runs when
// the sample photos are present: the Debian darknet pictures in the
// fixtures cache, and the eight EXIF orientation samples of Debian's
// golang-github-rwcarlsen-goexif-dev, fetched by tools/fetch-fixtures.

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/decode/image_source/photo_files.h"

#include "app/images/thumb_cache.h"
#include "core/decode/image_source.h"
#include "tests/support/test_support.h"


using namespace quillo_tauri::server::images;

namespace {

using quillo_test::command_output;

// Takes a photo through the whole thumbnail path: read, decode, encode with the size 800, write to
// `out`. The frame returned is decoded again from the finished JPEG, so it shows what was stored.
// Any step that fails gives nullopt.
std::optional<Frame> thumbnail_frame(const fs::path& photo, const fs::path& out) {
    auto bytes = read_cache_file(photo);
    if (!bytes) return std::nullopt;
    auto frame = quillo_core::image_source::decode_image_bytes(*bytes, photo.string());
    if (!frame) return std::nullopt;
    auto jpeg = encode_thumb_from_rgba(frame->rgba, frame->width, frame->height, 800);
    if (!jpeg || !write_cache_file(out, *jpeg)) return std::nullopt;
    return decode_jpeg_rgba(*jpeg);
}

TEST(RealPhotos, DarknetThumbnailsOpenInIdentify) {
    const fs::path dir = quillo_test::fixtures_dir() / "darknet";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({dir / "eagle.jpg"}, "run tools/fetch_detector_data"));
    QUILLO_NEED_FIXTURES(command_output({"identify", "-version"}) ? std::nullopt
                                                      : std::optional<std::string>("identify missing: run scripts/bootstrap"));
    quillo_test::TempDir tmp;
    int seen = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        // Other files in the folder are passed over, as only the pictures are to be decoded.
        if (e.path().extension() != ".jpg") continue;
        const fs::path out = tmp / e.path().filename().string();
        auto t = thumbnail_frame(e.path(), out);
        ASSERT_TRUE(t) << e.path();
        // `identify` reads the file on disk independently of our decoder, so both have to agree on
        // the size and the format.
        auto dims = command_output({"identify", "-format", "%w %h %m", out.string()});
        ASSERT_TRUE(dims) << out;
        EXPECT_EQ(*dims, fmt::format("{} {} JPEG", t->width, t->height)) << e.path();
        // The limit is checked on the shorter side; the longer one may exceed 800.
        EXPECT_LE(std::min(t->width, t->height), 800u);
        ++seen;
    }
    // A folder without a single .jpg would otherwise pass without having tested anything.
    EXPECT_GT(seen, 0);
}

// The eight orientation samples show the same upright picture once turned.
TEST(RealPhotos, OrientationSamplesComeOutUpright) {
    QUILLO_FIXTURES_OR_SKIP(dir);
    quillo_test::TempDir tmp;
    // The first sample is the reference that the other seven are compared with.
    auto ref = thumbnail_frame(fs::path(dir) / "f1-exif.jpg", tmp / "f1.jpg");
    ASSERT_TRUE(ref);
    for (int i = 2; i <= 8; ++i) {
        const std::string name = fmt::format("f{}-exif.jpg", i);
        auto t = thumbnail_frame(fs::path(dir) / name, tmp / name);
        ASSERT_TRUE(t) << name;
        // Equal sizes are asserted first because the loop below indexes both frames by the same k;
        // with a smaller reference it would read past the end.
        ASSERT_EQ(t->width, ref->width) << name;
        ASSERT_EQ(t->height, ref->height) << name;
        double diff = 0;
        for (std::size_t k = 0; k < t->rgba.size(); ++k) diff += std::abs(int(t->rgba[k]) - int(ref->rgba[k]));
        // The mean difference per byte, alpha included, on a scale of 0 to 255. JPEG loss keeps it
        // from being exactly 0, so a small difference is allowed.
        EXPECT_LT(diff / static_cast<double>(t->rgba.size()), 12.0) << name;
    }
}

}  // namespace
