// Small files that declare huge pictures: every decoding road must refuse
// them from the header, before it allocates the pixels they ask for.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include <zlib.h>

#include "core/decode/decode_caps.h"
#include "core/decode/image_source.h"
#include "core/decode/image_source/fixtures.h"
#include "core/decode/psd.h"
#include "core/inference/detector.h"
#include "support/test_support.h"

using namespace quillo_core;
using image_source::decode_image_bytes;
using fixtures::Bytes;

namespace {

// Kilobytes of a /proc/self/status line ("VmHWM:   1234 kB").
std::uint64_t status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
    return 0;
}

// Growth of the peak resident size over `fn`, in MiB; none when the peak
// cannot be reset.
std::optional<std::uint64_t> peak_growth_mib(const std::function<void()>& fn) {
    {
        std::ofstream clear("/proc/self/clear_refs");
        if (!clear) return std::nullopt;
        clear << "5";
        if (!clear.flush()) return std::nullopt;
    }
    const std::uint64_t before = status_kb("VmRSS");
    fn();
    const std::uint64_t peak = status_kb("VmHWM");
    return peak > before ? (peak - before) / 1024 : 0;
}

void put_be16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v >> 8), b[at + 1] = std::uint8_t(v);
}
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (24 - 8 * i));
}
void put_le16(Bytes& b, std::size_t at, std::uint16_t v) { b[at] = std::uint8_t(v), b[at + 1] = std::uint8_t(v >> 8); }
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
std::size_t find(const Bytes& b, std::initializer_list<std::uint8_t> needle) {
    const auto it = std::search(b.begin(), b.end(), needle.begin(), needle.end());
    return it == b.end() ? std::string::npos : static_cast<std::size_t>(it - b.begin());
}

const Bytes& tiny_rgba() {
    static const Bytes px = fixtures::quadrants(16, 16);
    return px;
}

// A 16 x 16 JPEG whose frame header claims 65500 x 30000.
Bytes huge_jpeg() {
    Bytes b = fixtures::encode_jpeg(tiny_rgba(), 16, 16);
    const std::size_t sof = find(b, {0xFF, 0xC0});
    put_be16(b, sof + 5, 30000);
    put_be16(b, sof + 7, 65500);
    return b;
}

// A 16 x 16 PNG whose IHDR claims 60000 x 60000, its CRC made good.
Bytes huge_png() {
    Bytes b = fixtures::encode_png(tiny_rgba(), 16, 16);
    put_be32(b, 16, 60000);
    put_be32(b, 20, 60000);
    put_be32(b, 29, static_cast<std::uint32_t>(crc32(0, b.data() + 12, 17)));
    return b;
}

// An uncompressed grey TIFF of `w` x `h` with one strip of 16 bytes.
Bytes huge_tiff(std::uint32_t w, std::uint32_t h) {
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    const std::vector<Entry> entries = {{256, 4, w}, {257, 4, h}, {258, 3, 8},  {259, 3, 1}, {262, 3, 1},
                                        {273, 4, 0}, {277, 3, 1}, {278, 4, h}, {279, 4, 16}};
    const std::size_t ifd = 8, data = ifd + 2 + entries.size() * 12 + 4;
    Bytes b(data + 16, 0x80);
    b[0] = 'I', b[1] = 'I', b[2] = 42, b[3] = 0;
    put_le32(b, 4, ifd);
    put_le16(b, ifd, static_cast<std::uint16_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = ifd + 2 + i * 12;
        put_le16(b, at, entries[i].tag);
        put_le16(b, at + 2, entries[i].type);
        put_le32(b, at + 4, 1);
        put_le32(b, at + 8, entries[i].tag == 273 ? static_cast<std::uint32_t>(data) : entries[i].value);
    }
    put_le32(b, data - 4, 0);
    return b;
}

// A lossless WebP whose header claims 16384 x 16384 (1 GiB as RGBA).
Bytes huge_webp() {
    Bytes b = fixtures::encode_webp(tiny_rgba(), 16, 16);
    const std::uint32_t bits = b[21] | b[22] << 8 | b[23] << 16 | std::uint32_t{b[24]} << 24;
    put_le32(b, 21, (bits & 0xF0000000u) | 16383u | 16383u << 14);
    return b;
}

Bytes huge_gif() {
    Bytes b = fixtures::encode_gif_quadrants(16, 16);
    put_le16(b, 6, 65535);
    put_le16(b, 8, 65535);
    return b;
}

Bytes huge_bmp() {
    Bytes b = fixtures::encode_bmp(tiny_rgba(), 16, 16);
    put_le32(b, 18, 60000);
    put_le32(b, 22, 60000);
    return b;
}

Bytes huge_psd() {
    fixtures::PsdSpec spec;
    spec.width = 16, spec.height = 16, spec.compression = 1, spec.planes = fixtures::rgb_planes(tiny_rgba());
    Bytes b = fixtures::build_psd(spec);
    put_be32(b, 14, 30000);
    put_be32(b, 18, 30000);
    return b;
}

// A HEIF whose primary item claims 30000 x 30000; empty without an encoder.
Bytes huge_heif() {
    Bytes b = fixtures::encode_heif(tiny_rgba(), 16, 16, false);
    const std::initializer_list<std::uint8_t> ispe = {'i', 's', 'p', 'e'};
    std::size_t patched = 0;
    for (auto it = std::search(b.begin(), b.end(), ispe.begin(), ispe.end()); it != b.end();
         it = std::search(it + 1, b.end(), ispe.begin(), ispe.end()), ++patched) {
        const auto at = static_cast<std::size_t>(it - b.begin());
        put_be32(b, at + 8, 30000);
        put_be32(b, at + 12, 30000);
    }
    return patched ? b : Bytes{};
}

// A camera RAW file whose only preview is the lying JPEG.
Bytes raw_with_huge_preview() {
    Bytes b(256, 0x11);
    fixtures::append(b, huge_jpeg());
    return b;
}

struct Case {
    std::string name;
    std::function<Bytes()> make;
    std::function<bool(const Bytes&)> refused;  // true when the road refused
};

bool image_source_refuses(const Bytes& b, const std::string& path) { return !decode_image_bytes(b, path); }

std::vector<Case> cases() {
    auto road = [](std::string path) {
        return [path](const Bytes& b) { return image_source_refuses(b, path); };
    };
    return {
        {"jpeg", huge_jpeg, road("a.jpg")},
        {"jpeg_for_the_detector", huge_jpeg,
         [](const Bytes& b) {
             auto r = inference::decode_jpeg_bytes(b);
             return !r && r.error().message().find("larger than the decoder accepts") != std::string::npos;
         }},
        {"jpeg_full_size", huge_jpeg,
         [](const Bytes& b) {
             auto r = image_source::decode_jpeg_full(b);
             return !r && r.error().kind == image_source::FullJpegError::Kind::TooLarge;
         }},
        {"jpeg_named_tiff", huge_jpeg, road("a.tif")},
        {"raw_preview", raw_with_huge_preview, road("a.nef")},
        {"png", huge_png, road("a.png")},
        {"tiff_beyond_every_limit", [] { return huge_tiff(60000, 60000); }, road("a.tif")},
        {"tiff_beyond_the_caps", [] { return huge_tiff(20000, 20000); }, road("a.tif")},
        {"webp", huge_webp, road("a.webp")},
        {"gif", huge_gif, road("a.gif")},
        {"bmp", huge_bmp, road("a.bmp")},
        {"psd", huge_psd, [](const Bytes& b) { return !psd::decode_psd(b) && image_source_refuses(b, "a.psd"); }},
        {"heif", huge_heif, road("a.heic")},
    };
}

}  // namespace

TEST(DecodeCaps, CapsAgreeWithTheByteLimit) {
    EXPECT_TRUE(decode_caps::within_caps(16384, 8192));  // exactly 512 MiB as RGBA
    EXPECT_FALSE(decode_caps::within_caps(16384, 8193));
    EXPECT_FALSE(decode_caps::within_caps(8192, 8192, 9));
    EXPECT_FALSE(decode_caps::within_caps(0, 10));
    EXPECT_FALSE(decode_caps::within_caps(std::uint64_t{1} << 40, 1));  // no overflow into a small product
    EXPECT_FALSE(decode_caps::within_caps(1, decode_caps::kMaxDecodedPixels + 1, 1));
}

TEST(DecodeCaps, HostileHeadersAreRefusedBeforeAllocating) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const Bytes b = c.make();
        if (b.empty()) continue;  // no encoder for the format on this machine
        ASSERT_LT(b.size(), 64u * 1024) << "the fixture must stay small";
        bool refused = false;
        const auto growth = peak_growth_mib([&] { refused = c.refused(b); });
        EXPECT_TRUE(refused);
        if (growth) {
            EXPECT_LT(*growth, 64u) << "peak resident memory grew by " << *growth << " MiB";
        }
    }
}

// The caps refuse only what is too large: a picture at the limit's edge of
// one side still decodes.
TEST(DecodeCaps, ALongNarrowPictureWithinTheCapsDecodes) {
    const std::uint32_t w = 6000, h = 8;
    const Bytes jpeg = fixtures::encode_jpeg(fixtures::solid(w, h, {10, 200, 30, 255}), w, h);
    auto full = image_source::decode_jpeg_full(jpeg);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width, w);
    auto r = inference::decode_jpeg_bytes(jpeg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->height, h);
}
