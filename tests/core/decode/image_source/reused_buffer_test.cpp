// A frame decoded into a buffer that held another picture: every pixel is
// the decoder's, as djpeg (libjpeg-turbo's own tool) decodes the same file,
// whether the buffer was larger, smaller or the same size, and a damaged
// file is refused as it is with a fresh buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/decode/image_source.h"
#include "core/sync/byte_shelf.h"
#include "support/test_support.h"

namespace {

namespace is = quillo_core::image_source;

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The RGB pixels of a binary PPM (djpeg's output), none when it is not one.
std::optional<std::vector<std::uint8_t>> ppm_pixels(const std::vector<std::uint8_t>& ppm, int w, int h) {
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    if (ppm.size() != head.size() + std::size_t(w) * h * 3 || !std::equal(head.begin(), head.end(), ppm.begin()))
        return std::nullopt;
    return std::vector<std::uint8_t>(ppm.begin() + static_cast<std::ptrdiff_t>(head.size()), ppm.end());
}

::testing::AssertionResult same_as_djpeg(const is::DecodedFrame& f, const std::vector<std::uint8_t>& rgb) {
    if (std::size_t{f.width} * f.height * 3 != rgb.size() || f.rgba.size() != std::size_t{f.width} * f.height * 4)
        return ::testing::AssertionFailure() << "sizes differ";
    for (std::size_t i = 0, n = std::size_t{f.width} * f.height; i < n; ++i)
        for (int c = 0; c < 4; ++c) {
            const int want = c == 3 ? 255 : rgb[i * 3 + c];
            if (f.rgba[i * 4 + c] != want)
                return ::testing::AssertionFailure() << "pixel " << i << " channel " << c << ": "
                                                     << int(f.rgba[i * 4 + c]) << " against " << want;
        }
    return ::testing::AssertionSuccess();
}

TEST(ReusedFrameBuffer, EveryPixelIsTheDecodersWhateverTheBufferHeld) {
    quillo_test::TempDir dir;
    // Noisy pictures (every pixel differs from its neighbours) of three
    // sizes, chroma halved both ways as cameras and hosts write them.
    const std::string script =
        "import sys\n"
        "from PIL import Image\n"
        "for name, w, h, seed in (('big', 1700, 1200, 1), ('small', 900, 700, 2), ('same', 1700, 1200, 3)):\n"
        "    im = Image.effect_noise((w, h), 90).convert('RGB')\n"
        "    im = Image.merge('RGB', (im.split()[0], im.rotate(90, expand=False).split()[1],\n"
        "                             Image.linear_gradient('L').resize((w, h))))\n"
        "    im.save(sys.argv[1] + '/' + name + '.jpg', quality=88, subsampling=2)\n";
    {
        std::ofstream(dir / "make.py") << script;
    }
    ASSERT_EQ(std::system(("/usr/bin/python3 " + (dir / "make.py").string() + " " + dir.path().string()).c_str()), 0)
        << "Pillow missing (python3-pil)";
    struct Shot {
        const char* name;
        int w, h;
    };
    const Shot shots[] = {{"big", 1700, 1200}, {"small", 900, 700}, {"same", 1700, 1200}, {"big", 1700, 1200}};
    quillo_core::sync::ByteShelf shelf(1, std::size_t{64} << 20);
    // The first buffer holds nothing the decoder wrote.
    shelf.give(std::vector<std::uint8_t>(std::size_t{1700} * 1200 * 4 + 12345, 0xAB));
    for (const auto& s : shots) {
        SCOPED_TRACE(s.name);
        const auto jpg = dir / (std::string(s.name) + ".jpg");
        const auto ppm = dir / (std::string(s.name) + ".ppm");
        ASSERT_EQ(std::system(("djpeg -ppm -outfile " + ppm.string() + " " + jpg.string()).c_str()), 0)
            << "djpeg missing (libjpeg-turbo-progs)";
        const auto want = ppm_pixels(read_file(ppm), s.w, s.h);
        ASSERT_TRUE(want);
        const auto bytes = read_file(jpg);
        ASSERT_EQ(shelf.kept(), 1u);
        auto got = is::decode_jpeg_full(bytes, shelf.take(std::size_t(s.w) * s.h * 4));
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(same_as_djpeg(*got, *want));
        shelf.give(std::move(got->rgba));
    }
    // A file cut short: refused with a used buffer exactly as with a fresh one.
    auto cut = read_file(dir / "big.jpg");
    cut.resize(cut.size() / 2);
    const auto fresh = is::decode_jpeg_full(cut);
    const auto reused = is::decode_jpeg_full(cut, shelf.take(std::size_t{1700} * 1200 * 4));
    ASSERT_FALSE(fresh);
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error().kind, fresh.error().kind);
    EXPECT_EQ(reused.error().message, fresh.error().message);
}

}  // namespace
