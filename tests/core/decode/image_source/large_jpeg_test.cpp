// JPEGs of today's largest camera sizes are analysed; one that no decode can
// hold within the memory caps is told apart as too large. The files are made
// by cjpeg, so our own encoder decides nothing of what is read.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/decode/image_source.h"
#include "core/decode/image_source/cjpeg_quadrants.h"
#include "core/decode/image_source/fixtures.h"
#include "support/test_support.h"

using namespace quillo_core::image_source;
using fixtures::Bytes;

namespace {

::testing::AssertionResult colour_near(const DecodedFrame& f, std::uint32_t x, std::uint32_t y,
                                       const cjpeg_quadrants::Rgb& want) {
    const std::uint8_t* p = &f.rgba[(std::size_t{y} * f.width + x) * 4];
    for (int c = 0; c < 3; ++c)
        if (std::abs(int(p[c]) - int(want[c])) > 16)
            return ::testing::AssertionFailure() << "at (" << x << ", " << y << ") got (" << int(p[0]) << ","
                                                 << int(p[1]) << "," << int(p[2]) << ")";
    return ::testing::AssertionSuccess();
}

}  // namespace

// A 151-megapixel frame (14204 x 10652) is past the caps at full size as
// RGBA; decoded at 1/8 in the DCT it is 1776 x 1332, and the frame is then
// fitted to 1600 on its longer side: 1600 x round(10652 * 1600 / 14204) =
// 1600 x 1200. A progressive 24-megapixel file, whose decode holds its
// coefficients whole (about 72 MB), decodes as before.
TEST(LargeJpeg, CameraSizesAreDecodedToTheAnalysisSize) {
    QUILLO_NEED_FIXTURES(cjpeg_quadrants::missing_cjpeg());
    quillo_test::TempDir dir;
    struct Case {
        const char* name;
        std::uint32_t w, h;
        std::vector<std::string> args;
        std::uint32_t want_w, want_h;
    };
    const Case cases[] = {
        {"151 MP baseline 4:2:0", 14204, 10652, {}, 1600, 1200},
        {"24 MP progressive", 6000, 4000, {"-progressive"}, 1600, 1067},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "photo.jpg";
        ASSERT_TRUE(cjpeg_quadrants::write(path, c.w, c.h, c.args));
        const Bytes bytes = fixtures::read_file(path);
        const auto frame = decode_image_bytes(bytes, "photo.jpg");
        ASSERT_TRUE(frame) << frame.error().message();
        EXPECT_EQ(frame->width, c.want_w);
        EXPECT_EQ(frame->height, c.want_h);
        const std::uint32_t w = frame->width, h = frame->height;
        EXPECT_TRUE(colour_near(*frame, w / 4, h / 4, cjpeg_quadrants::kColours[0]));
        EXPECT_TRUE(colour_near(*frame, w * 3 / 4, h / 4, cjpeg_quadrants::kColours[1]));
        EXPECT_TRUE(colour_near(*frame, w / 4, h * 3 / 4, cjpeg_quadrants::kColours[2]));
        EXPECT_TRUE(colour_near(*frame, w * 3 / 4, h * 3 / 4, cjpeg_quadrants::kColours[3]));
    }
}

// A progressive stream is read whole into its DCT coefficients, two bytes
// each, at full size whatever the scale: one declaring 20000 x 15000 in
// 4:2:0 needs 300 M pixels * 1.5 / 64 blocks * 128 bytes, about 900 MB, past
// the 512 MiB cap. It is too large, said with its size. The same size
// declared by a sequential stream of a few kilobytes is no such picture (each
// of its 7 million blocks takes at least two bits): undecodable, as before.
TEST(LargeJpeg, APictureNoDecodeCanHoldIsTooLarge) {
    QUILLO_NEED_FIXTURES(cjpeg_quadrants::missing_cjpeg());
    quillo_test::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        DecodeError::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {"progressive", {"-progressive"}, DecodeError::Kind::TooLarge,
         "image of 20000 x 15000 pixels is larger than the decoder accepts: "},
        {"sequential", {}, DecodeError::Kind::Decode, "could not decode image "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "small.jpg";
        ASSERT_TRUE(cjpeg_quadrants::write(path, 64, 48, c.args));
        const Bytes bytes = cjpeg_quadrants::declaring(fixtures::read_file(path), 20000, 15000);
        ASSERT_FALSE(bytes.empty());
        // The generic road and the TIFF road, which reads with a larger
        // limit, say the same.
        for (const std::string name : {"dir/huge.jpg", "dir/huge.tif"}) {
            const auto frame = decode_image_bytes(bytes, name);
            ASSERT_FALSE(frame) << name;
            EXPECT_EQ(frame.error().kind, c.kind) << name;
            EXPECT_EQ(frame.error().message(), c.message + name);
        }
    }
}
