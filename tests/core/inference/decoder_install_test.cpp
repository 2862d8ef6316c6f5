// The real decoder behind the decoder link: sparse RAW reading and EXIF
// facts on a real camera file, and the detector's fallback for non-JPEG.
#include "core/inference/decoder_install.h"

#include <gtest/gtest.h>

#include "core/decode/image_source.h"
#include "core/decode/image_source/decoder_link.h"
#include "core/inference/detector.h"
#include "core/decode/raw_read.h"
#include "core/decode/image_source/photo_files.h"

namespace img = quillo_core::image_source;
namespace pf = quillo_test::photo_files;

namespace {

// The full file's decode is the reference, and both decodes get the same path, so the bytes are
// the one thing that differs between them.
TEST(DecoderInstall, SparseReadOfARealRawDecodesLikeTheWholeFile) {
    QUILLO_FIXTURES_OR_SKIP(dir);
    // Both decodes below go through the decoder link, so the real decoder is put behind it first.
    img::install_decoder();
    const auto path = dir / "IMG_5952.CR2";
    auto whole = pf::read_file(path);
    auto sparse = quillo_core::raw_read::read_for_analysis(path);
    ASSERT_TRUE(sparse) << sparse.error().to_string();
    EXPECT_TRUE(sparse->sparse);
    // Under a quarter of the file may be read, yet the decode must still come out the same.
    EXPECT_LT(sparse->bytes_read, whole.size() / 4);

    // The sparse buffer is handed over just as the whole file is, so gaps in what was read must
    // not touch the data the decoder uses.
    auto a = img::decode_image_bytes(sparse->bytes, path.string());
    auto b = img::decode_image_bytes(whole, path.string());
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(a->width, b->width);
    EXPECT_EQ(a->height, b->height);
    // Vector equality covers every pixel byte as well as the length, with no tolerance.
    EXPECT_EQ(a->rgba, b->rgba);
}

TEST(DecoderInstall, DetectorDecodesNonJpegThroughTheFallback) {
    // A PNG does not begin with the JPEG marker, so decode_jpeg_bytes needs a fallback in place
    // before it is called.
    img::install_decoder();
    // A one-pixel PNG is enough.
    std::vector<std::uint8_t> png = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53,
        0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00,
        0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E,
        0x44, 0xAE, 0x42, 0x60, 0x82};
    auto img = quillo_core::inference::decode_jpeg_bytes(png);
    ASSERT_TRUE(img) << img.error().to_string();
    EXPECT_EQ(img->width, 1u);
    EXPECT_EQ(img->height, 1u);
}

}  // namespace
