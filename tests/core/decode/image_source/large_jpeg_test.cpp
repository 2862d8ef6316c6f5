// JPEGs of today's largest camera sizes are analysed; one that no decode can
// hold within the memory caps is told apart as too large. The files are made
// by cjpeg, so our own encoder decides nothing of what is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <turbojpeg.h>

#include "core/decode/image_resample.h"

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

// A picture with detail everywhere (gradients crossed with a hash), so that
// any difference in decoding or filtering shows in the pixels.
Bytes textured(std::uint32_t w, std::uint32_t h) {
    Bytes px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
            const std::uint32_t n = (x * 2654435761u) ^ (y * 2246822519u);
            p[0] = static_cast<std::uint8_t>(x * 255 / w ^ (n >> 27));
            p[1] = static_cast<std::uint8_t>(y * 255 / h + (n >> 28));
            p[2] = static_cast<std::uint8_t>((x + y) / 7 + (n >> 26));
            p[3] = 255;
        }
    return px;
}

Bytes encode(const Bytes& rgba, std::uint32_t w, std::uint32_t h, int subsamp, int flags) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(tj, rgba.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGBA, &out, &size,
                               subsamp, 88, flags);
    Bytes b;
    if (rc == 0) b.assign(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return b;
}

// What libjpeg-turbo's whole-frame decode gives at the smallest DCT scale
// whose longer side still reaches 1600, reduced to 1600 on the longer side
// by the resampler (whose output is checked against Pillow's elsewhere).
::testing::AssertionResult whole_frame_reduced(const Bytes& jpeg, DecodedFrame& out) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, subsamp = 0, cs = 0;
    const auto len = static_cast<unsigned long>(jpeg.size());
    if (tjDecompressHeader3(tj, jpeg.data(), len, &w, &h, &subsamp, &cs) != 0) {
        tjDestroy(tj);
        return ::testing::AssertionFailure() << "no header";
    }
    int n = 0;
    const tjscalingfactor* f = tjGetScalingFactors(&n);
    tjscalingfactor best{1, 1};
    for (int k = 0; k < n; ++k)
        if (f[k].num < f[k].denom && std::max(TJSCALED(w, f[k]), TJSCALED(h, f[k])) >= 1600 &&
            TJSCALED(w, f[k]) < TJSCALED(w, best))
            best = f[k];
    const int sw = TJSCALED(w, best), sh = TJSCALED(h, best);
    Bytes px(std::size_t(sw) * sh * 4);
    const int rc = tjDecompress2(tj, jpeg.data(), len, px.data(), sw, 0, sh, TJPF_RGBA, 0);
    const bool ok = rc == 0 || tjGetErrorCode(tj) == TJERR_WARNING;
    tjDestroy(tj);
    if (!ok) return ::testing::AssertionFailure() << "whole-frame decode failed";
    const double ratio = 1600.0 / std::max(w, h);
    out.width = static_cast<std::uint32_t>(std::max(1.0, std::round(w * ratio)));
    out.height = static_cast<std::uint32_t>(std::max(1.0, std::round(h * ratio)));
    out.rgba = quillo_core::image_resample::resample(px, sw, sh, 4, out.width, out.height,
                                                     quillo_core::image_resample::Filter::Triangle);
    return ::testing::AssertionSuccess();
}

}  // namespace

// A sequential stream larger than the analysis size is decoded a band of
// rows at a time into the reduction. It must give exactly the pixels of the
// whole-frame decode at the same DCT scale, reduced: for every chroma
// subsampling, grey, sides that are no multiple of a block, portrait, at
// 1/2, 3/4 and 7/8, and a stream cut short (whose
// missing rows both decoders fill alike).
TEST(LargeJpeg, BandDecodeGivesTheWholeFrameDecodeReduced) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        int subsamp;
        std::size_t cut_percent;  // of the stream kept; 100 for all of it
    };
    const Case cases[] = {
        {"4:2:0 at 3/4", 2400, 1600, TJSAMP_420, 100},
        {"4:4:4 odd sides at 1/2", 3203, 2001, TJSAMP_444, 100},
        {"4:2:2 portrait at 7/8", 1201, 1850, TJSAMP_422, 100},
        {"4:4:0", 2000, 1333, TJSAMP_440, 100},
        {"grey", 2050, 1100, TJSAMP_GRAY, 100},
        {"4:2:0 cut short", 2400, 1600, TJSAMP_420, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes jpeg = encode(textured(c.w, c.h), c.w, c.h, c.subsamp, 0);
        ASSERT_FALSE(jpeg.empty());
        if (c.cut_percent < 100) jpeg.resize(jpeg.size() * c.cut_percent / 100);
        DecodedFrame want;
        ASSERT_TRUE(whole_frame_reduced(jpeg, want));
        const auto got = decode_image_bytes(jpeg, "photo.jpg");
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(got->width, want.width);
        ASSERT_EQ(got->height, want.height);
        ASSERT_EQ(got->rgba.size(), want.rgba.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < want.rgba.size(); ++i) differ += got->rgba[i] != want.rgba[i];
        EXPECT_EQ(differ, 0u) << "bytes differing of " << want.rgba.size();
    }
}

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
