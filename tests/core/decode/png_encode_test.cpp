// PNG encoding, read back by pngcheck and Pillow rather than by our own
// decoder.
#include <gtest/gtest.h>

#include <fstream>

#include "core/decode/png_encode.h"
#include "support/test_support.h"

namespace {

namespace pe = quillo_core::png_encode;

// Returns the reason the peers cannot be used, or nothing when both answer. For pngcheck, success
// of either command is enough.
std::optional<std::string> missing_peers() {
    if (!quillo_test::command_output({"pngcheck", "-h"}) && !quillo_test::command_output({"which", "pngcheck"}))
        return std::string("missing pngcheck: run scripts/bootstrap");
    if (!quillo_test::command_output({"/usr/bin/python3", "-c", "import PIL"}))
        return std::string("missing python3-pil: run scripts/bootstrap");
    return std::nullopt;
}

void write(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a peer process opens the file.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Mode, size and every pixel as Pillow reads them, one line.
std::string pillow_pixels(const std::filesystem::path& p) {
    // Image.open reads little more than the header; load() forces the pixel data to be decoded, so
    // damaged data fails here.
    auto out = quillo_test::command_output(
        {"/usr/bin/python3", "-c",
         "import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
         "print(im.mode, im.size[0], im.size[1], list(im.getdata()))",
         p.string()});
    // The placeholder makes an unreadable file fail the text comparison with a clear message,
    // where reading an empty optional would be undefined.
    return out.value_or("(unreadable)");
}

TEST(PngEncode, GreyAlphaAndRgbaReadBackByPeers) {
    QUILLO_NEED_FIXTURES(missing_peers());
    quillo_test::TempDir tmp;
    // 3 x 2 pixels, rows top to bottom.
    const std::vector<std::uint8_t> ga = {255, 0, 255, 128, 0, 255, 10, 20, 30, 40, 50, 60};
    // The 12 bytes are 3 x 2 pixels of grey then alpha. The first pixel is white with alpha 0, so
    // an encoder that dropped colour under full transparency would be noticed.
    auto png = pe::encode_grey_alpha(ga, 3, 2);
    ASSERT_TRUE(png);
    write(tmp / "ga.png", *png);
    EXPECT_TRUE(quillo_test::command_output({"pngcheck", "-q", (tmp / "ga.png").string()}));
    EXPECT_EQ(pillow_pixels(tmp / "ga.png"),
              "LA 3 2 [(255, 0), (255, 128), (0, 255), (10, 20), (30, 40), (50, 60)]\n");

    // Eight different values, so swapped channels or swapped rows would change the printed line.
    const std::vector<std::uint8_t> rgba = {1, 2, 3, 4, 250, 251, 252, 253};
    png = pe::encode_rgba(rgba, 1, 2);
    ASSERT_TRUE(png);
    write(tmp / "rgba.png", *png);
    EXPECT_TRUE(quillo_test::command_output({"pngcheck", "-q", (tmp / "rgba.png").string()}));
    EXPECT_EQ(pillow_pixels(tmp / "rgba.png"), "RGBA 1 2 [(1, 2, 3, 4), (250, 251, 252, 253)]\n");
}

TEST(PngEncode, RefusesShortBuffersAndEmptySides) {
    // Twelve bytes fit exactly 3 x 2 grey-alpha pixels (3 x 2 x 2) or 3 x 1 RGBA pixels (3 x 1 x
    // 4).
    const std::vector<std::uint8_t> px(12, 0);
    struct Case {
        const char* name;
        std::uint32_t w, h;
        bool grey_alpha;
        bool ok;
    };
    // The short rows need more than the 12 bytes given: 3 x 3 x 2 = 18 for grey-alpha and 2 x 2 x
    // 4 = 16 for RGBA.
    for (const Case& c : std::vector<Case>{{"ga fits", 3, 2, true, true},
                                           {"ga one row short", 3, 3, true, false},
                                           {"ga zero width", 0, 2, true, false},
                                           {"ga zero height", 3, 0, true, false},
                                           {"rgba fits", 3, 1, false, true},
                                           {"rgba short", 2, 2, false, false}}) {
        SCOPED_TRACE(c.name);
        const auto png = c.grey_alpha ? pe::encode_grey_alpha(px, c.w, c.h) : pe::encode_rgba(px, c.w, c.h);
        EXPECT_EQ(png.has_value(), c.ok);
    }
}

}  // namespace
