// TIFFs far larger than the analysis needs are reduced while they are read:
// the full raster is never held.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include <tiffio.h>
#include <zlib.h>

#include "core/decode/image_source.h"
#include "core/decode/image_source/fixtures.h"
#include "support/test_support.h"

using namespace quillo_core::image_source;
using fixtures::Bytes;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

std::uint64_t status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
    return 0;
}

// Resets the peak resident size; false where the kernel does not allow it.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
}

Bytes deflate(const Bytes& raw) {
    uLongf n = compressBound(raw.size());
    Bytes out(n);
    compress2(out.data(), &n, raw.data(), raw.size(), 6);
    out.resize(n);
    return out;
}

constexpr std::uint32_t kSide = 12032;  // 553 MiB as RGBA: beyond the decode caps
constexpr std::uint32_t kUnit = 512;    // tile side, or rows of a strip

// An RGB TIFF of kSide x kSide, black but for a red top-left and a blue
// bottom-right unit; each unit is written precompressed, so the file is
// small and quick to make.
Bytes big_tiff(const std::filesystem::path& dir, bool tiled) {
    const auto path = dir / "big.tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kSide);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kSide);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    const std::uint32_t unit_w = tiled ? kUnit : kSide;
    if (tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, kUnit);
        TIFFSetField(t, TIFFTAG_TILELENGTH, kUnit);
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kUnit);
    }
    auto unit = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        Bytes raw(std::size_t{unit_w} * kUnit * 3);
        for (std::size_t i = 0; i < raw.size(); i += 3) raw[i] = r, raw[i + 1] = g, raw[i + 2] = b;
        return deflate(raw);
    };
    const Bytes black = unit(0, 0, 0), red = unit(255, 0, 0), blue = unit(0, 0, 255);
    const std::uint32_t across = (kSide + unit_w - 1) / unit_w, down = (kSide + kUnit - 1) / kUnit;
    for (std::uint32_t i = 0; i < across * down; ++i) {
        const Bytes& u = i == 0 ? red : i == across * down - 1 ? blue : black;
        auto* data = const_cast<std::uint8_t*>(u.data());
        if (tiled)
            TIFFWriteRawTile(t, i, data, static_cast<tmsize_t>(u.size()));
        else
            TIFFWriteRawStrip(t, i, data, static_cast<tmsize_t>(u.size()));
    }
    TIFFClose(t);
    return fixtures::read_file(path);
}

}  // namespace

TEST(BigTiff, DecodesToTheAnalysisSizeWithoutTheFullRaster) {
    quillo_test::TempDir dir;
    for (const bool tiled : {true, false}) {
        SCOPED_TRACE(tiled ? "tiled" : "stripped");
        const Bytes file = big_tiff(dir.path(), tiled);
        ASSERT_LT(file.size(), 8u << 20);
        const bool peak_known = reset_peak();
        const std::uint64_t before_kb = status_kb("VmRSS");
        auto r = decode_image_bytes(file, "big.tif");
        const std::uint64_t growth_mib = (status_kb("VmHWM") - std::min(before_kb, status_kb("VmHWM"))) / 1024;
        ASSERT_TRUE(r);
        EXPECT_EQ(r->width, kAnalysisMaxSide);
        EXPECT_EQ(r->height, kAnalysisMaxSide);
        // The full raster alone would be 553 MiB. Under AddressSanitizer the
        // freed strips stay resident in its quarantine, so the peak says
        // nothing about what the decoder held; the normal build checks it.
        if (peak_known && !kAddressSanitizer) {
            EXPECT_LT(growth_mib, 128u);
        }
        auto px = [&](std::uint32_t x, std::uint32_t y) {
            const std::uint8_t* p = &r->rgba[(std::size_t{y} * r->width + x) * 4];
            return std::array<int, 3>{p[0], p[1], p[2]};
        };
        EXPECT_EQ(px(20, 20), (std::array<int, 3>{255, 0, 0}));
        EXPECT_EQ(px(1580, 1580), (std::array<int, 3>{0, 0, 255}));
        EXPECT_EQ(px(800, 800), (std::array<int, 3>{0, 0, 0}));
        // A strip spans the whole width.
        EXPECT_EQ(px(1580, 20), tiled ? (std::array<int, 3>{0, 0, 0}) : (std::array<int, 3>{255, 0, 0}));
    }
}
