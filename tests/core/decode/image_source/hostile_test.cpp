// Hostile inputs: cut-off files, lying headers, loops and random damage.
// Each must end in an answer (a frame or the decode error), never a crash,
// a read outside the buffer (the sanitizer build checks) or a giant
// allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include <zlib.h>

#include "core/decode/heic.h"
#include "core/decode/image_source.h"
#include "core/decode/image_source/fixtures.h"
#include "core/decode/pixel_sig.h"
#include "core/decode/psd.h"
#include "support/test_support.h"

using namespace quillo_core::image_source;
using fixtures::Bytes;

namespace {

struct Sample {
    std::string path;
    Bytes bytes;
};

// Builds the nine samples on the first call and keeps them in a static cache, as encoding them is
// the slow part. Each call returns a copy, so a test may damage what it gets. The temporary folder
// serves only the TIFF encoder.
std::vector<Sample> samples() {
    static std::vector<Sample> cache;
    if (!cache.empty()) return cache;
    quillo_test::TempDir dir;
    const std::uint32_t w = 48, h = 40;
    const Bytes px = fixtures::quadrants(w, h);
    const Bytes jpeg = fixtures::with_exif(fixtures::encode_jpeg(px, w, h), fixtures::exif_orientation_block(6));
    fixtures::PsdSpec psd;
    psd.width = w, psd.height = h, psd.compression = 1, psd.planes = fixtures::rgb_planes(px, true);
    psd.channels = 4;
    psd.resources = fixtures::resource(1058, fixtures::exif_orientation_block(3));
    Bytes raw = fixtures::exif_orientation_block(8);
    raw.insert(raw.end(), 200, 0x11);
    fixtures::append(raw, jpeg);
    fixtures::append(raw, fixtures::encode_jpeg(px, w, h, 70));
    cache = {
        {"a.jpg", jpeg},
        {"a.png", fixtures::encode_png(px, w, h, fixtures::exif_orientation_block(2))},
        {"a.tif", fixtures::encode_tiff(dir.path(), px, w, h, true, 5)},
        {"a.webp", fixtures::encode_webp(px, w, h)},
        {"a.bmp", fixtures::encode_bmp(px, w, h)},
        {"a.gif", fixtures::encode_gif_quadrants(w, h, 3)},
        {"a.psd", fixtures::build_psd(psd)},
        {"a.heic", fixtures::encode_heif(px, w, h, true)},
        {"a.nef", raw},
    };
    return cache;
}

// Runs every entry point that reads untrusted bytes.
void exercise(const Bytes& b, const std::string& path) {
    // A refusal is a good answer here. Only a returned frame is checked: four bytes for each pixel
    // and no side above the analysis limit. A failed ASSERT leaves this function alone, so the
    // caller's loop goes on with its next input.
    auto r = decode_image_bytes(b, path);
    if (r) {
        ASSERT_EQ(r->rgba.size(), std::size_t{r->width} * r->height * 4) << path;
        ASSERT_LE(std::max(r->width, r->height), kAnalysisMaxSide) << path;
    }
    (void)exif_orientation(b);
    (void)raw_container_orientation(b);
    (void)embedded_jpeg_ranges(b);
    (void)quillo_core::pixel_sig::pixel_sig(b);
    (void)quillo_core::psd::exif_bytes(b);
    (void)quillo_core::psd::replace_xmp(b, Bytes{'x'});
}

// Gives the damage tests their meaning: a sample that was refused even when intact would take them
// no further than that first refusal.
TEST(Hostile, EverySampleDecodes) {
    for (const auto& s : samples()) {
        ASSERT_FALSE(s.bytes.empty()) << s.path;
        EXPECT_TRUE(decode_image_bytes(s.bytes, s.path)) << s.path;
    }
}

TEST(Hostile, TruncatedFiles) {
    for (const auto& s : samples()) {
        // Cuts each sample at about 60 evenly spaced lengths: 6,000 bytes give a step of 100 and
        // cuts at 0, 100, up to 5,900. The lower bound of 1 keeps the loop moving for samples
        // under 60 bytes. Length 0 covers the empty file.
        const std::size_t step = std::max<std::size_t>(1, s.bytes.size() / 60);
        for (std::size_t n = 0; n < s.bytes.size(); n += step)
            exercise(Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(n)), s.path);
    }
}

TEST(Hostile, RandomDamage) {
    // The fixed seed and plain rng() draws, with no library distribution, repeat the same sequence
    // on every run. The generator is shared by all samples, so a sample added in the middle
    // changes the damage done to those after it.
    std::mt19937 rng(20261217);
    for (const auto& s : samples()) {
        for (int round = 0; round < 150; ++round) {
            Bytes b = s.bytes;
            // One to eight hits per round, which may land on the same byte. A hit flips one bit,
            // writes FF or 00 (the extremes of a size field, and FF also opens a JPEG marker), or
            // writes a random value.
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < flips; ++i) {
                const std::size_t at = rng() % b.size();
                switch (rng() % 4) {
                    case 0: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
                    case 1: b[at] = 0xFF; break;
                    case 2: b[at] = 0x00; break;
                    default: b[at] = static_cast<std::uint8_t>(rng()); break;
                }
            }
            exercise(b, s.path);
        }
    }
}

// Rewrites the PNG IHDR size and its CRC.
Bytes png_claiming(const Bytes& png, std::uint32_t w, std::uint32_t h) {
    Bytes b = png;
    for (int i = 0; i < 4; ++i) {
        // Width sits at byte 16 and height at byte 20, both big-endian: 100000 is written as 00 01
        // 86 A0. The input must be a PNG whose first chunk is IHDR, at least 33 bytes long.
        b[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
        b[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    // The CRC covers the 4-byte chunk type at offset 12 and the 13 data bytes, 17 in all, and is
    // stored at 29. With a stale CRC the file could be refused for its checksum before the size
    // mattered.
    const uLong crc = crc32(0, b.data() + 12, 17);
    for (int i = 0; i < 4; ++i) b[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return b;
}

TEST(Hostile, HugeDeclaredSizesAreRefused) {
    quillo_test::TempDir dir;
    const Bytes px = fixtures::quadrants(16, 16);
    Bytes jpeg = fixtures::encode_jpeg(px, 16, 16);
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            // After the FF C0 marker come two length bytes and one precision byte, so height is at
            // i + 5 and width at i + 7. The loop bound i + 8 < size keeps these writes inside the
            // buffer.
            jpeg[i + 5] = jpeg[i + 6] = jpeg[i + 7] = jpeg[i + 8] = 0xFF;  // 65535 x 65535
            break;
        }
    Bytes webp = fixtures::encode_webp(px, 16, 16);  // VP8L: 14-bit sides after the signature byte
    // Both sides are stored minus one, 14 bits each, lowest bits first. FF FF FF 0F sets exactly
    // those 28 bits, which declares 16384 x 16384 and leaves the four bits above them zero.
    webp[21] = 0xFF, webp[22] = 0xFF, webp[23] = 0xFF, webp[24] = 0x0F;
    Bytes bmp = fixtures::encode_bmp(px, 16, 16);
    // The width is a little-endian 32-bit field at offset 18, so these bytes declare 0x0FFFFFFF,
    // or 268,435,455 pixels. The height is left as encoded.
    bmp[18] = bmp[19] = bmp[20] = 0xFF, bmp[21] = 0x0F;
    Bytes tiff = fixtures::encode_tiff(dir.path(), px, 16, 16);
    // Width and length are the first two IFD entries libtiff writes.
    const std::uint32_t ifd = tiff[4] | (tiff[5] << 8) | (tiff[6] << 16) | (tiff[7] << 24);
    for (int e = 0; e < 2; ++e) {
        // An IFD is a 2-byte entry count followed by 12-byte entries: tag, type, count, then the
        // value at offset 8. The type is changed as well, because a SHORT would have only two of
        // the four value bytes read.
        const std::size_t value = ifd + 2 + e * 12 + 8;
        tiff[ifd + 2 + e * 12 + 2] = 4;  // LONG
        tiff[value] = 0x40, tiff[value + 1] = 0x42, tiff[value + 2] = 0x0F, tiff[value + 3] = 0;  // 1,000,000
    }
    struct Case {
        const char* path;
        Bytes bytes;
    } cases[] = {
        {"huge.png", png_claiming(fixtures::encode_png(px, 16, 16), 100000, 100000)},
        {"huge.jpg", jpeg},
        {"huge.cr2", [&] {
             // Puts the oversized JPEG at offset 100, so it is met as a picture embedded in a RAW
             // file and not as a JPEG from byte 0.
             Bytes raw(100, 0);
             fixtures::append(raw, jpeg);
             return raw;
         }()},
        {"huge.webp", webp},
        {"huge.bmp", bmp},
        {"huge.tif", tiff},
    };
    for (const auto& c : cases) {
        const auto r = decode_image_bytes(c.bytes, c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().kind, DecodeError::Kind::Decode) << c.path;
    }
}

TEST(Hostile, IfdLoopsAndChains) {
    quillo_test::TempDir dir;
    Bytes tiff = fixtures::encode_tiff(dir.path(), fixtures::quadrants(16, 16), 16, 16, false, 3);
    const std::uint32_t ifd = tiff[4] | (tiff[5] << 8) | (tiff[6] << 16) | (tiff[7] << 24);
    const std::uint16_t count = static_cast<std::uint16_t>(tiff[ifd] | (tiff[ifd + 1] << 8));
    // The first IFD names itself as the next one: libtiff stops the loop,
    // our orientation walk reads the first IFD only.
    const std::size_t next = ifd + 2 + std::size_t{count} * 12;
    // The link to the next IFD follows the last entry: with the IFD at 8 and 12 entries it would
    // be at 8 + 2 + 144 = 154. It is written little-endian, the order in which the offset was read
    // above.
    for (int i = 0; i < 4; ++i) tiff[next + i] = static_cast<std::uint8_t>(ifd >> (8 * i));
    const auto r = decode_image_bytes(tiff, "loop.tif");
    ASSERT_TRUE(r);
    EXPECT_EQ(exif_orientation(tiff), 3);
    // An EXIF block whose entry count claims 65,535 entries.
    Bytes block = fixtures::exif_orientation_block(6);
    // The count follows the 8-byte TIFF header, and FF FF reads the same in either byte order.
    // 65,535 entries would need 786,420 bytes, so no orientation is expected, although the block
    // was built with 6.
    block[8] = block[9] = 0xFF;
    EXPECT_EQ(exif_orientation(fixtures::with_exif(fixtures::encode_jpeg_solid(8, 8), block)), std::nullopt);
}

TEST(Hostile, IsoBoxesAndHeifItemsOutOfRange) {
    // A meta box whose iloc claims many items and extents past the file.
    Bytes iinf{0, 0, 0, 0, 0, 1};
    Bytes infe{2, 0, 0, 0, 0, 1, 0, 0, 'E', 'x', 'i', 'f'};
    fixtures::append(iinf, fixtures::box("infe", infe));
    // Version 1 with 4-byte offsets and lengths, claiming 65,535 items but holding one. Its single
    // extent starts at 0x7FFFFFF0 and is 64 long, so its end, 0x80000030, lies past the file and
    // also past the largest signed 32-bit number.
    Bytes iloc{1, 0, 0, 0, 0x44, 0x00, 0xFF, 0xFF, 0, 1, 0, 0, 0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xF0, 0, 0, 0, 64};
    Bytes meta{0, 0, 0, 0};
    fixtures::append(meta, fixtures::box("iinf", iinf));
    fixtures::append(meta, fixtures::box("iloc", iloc));
    Bytes file = fixtures::box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0});
    fixtures::append(file, fixtures::box("meta", meta));
    EXPECT_EQ(exif_orientation(file), std::nullopt);
    EXPECT_FALSE(decode_image_bytes(file, "x.heic"));
    EXPECT_FALSE(quillo_core::heic::decode_heic(file, 1600));
    EXPECT_FALSE(quillo_core::heic::decode_heic({}, 1600));
}

// A CR3 without a preview goes to the RAW developer, which reads a box whose
// 64-bit size is zero over and over. Wherever such a box sits, the file
// ends in the decode error instead of a hang.
TEST(Hostile, CrxBoxesWithAZeroLargeSize) {
    // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long. Forty zero bytes follow, whatever size is declared. The type must have
    // four characters.
    auto large = [](const char* type, std::uint64_t size) {
        Bytes b{0, 0, 0, 1};
        b.insert(b.end(), type, type + 4);
        for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        b.insert(b.end(), 40, 0);
        return b;
    };
    auto crx = [](const Bytes& rest) {
        Bytes f = fixtures::box("ftyp", {'c', 'r', 'x', ' ', 0, 0, 0, 1, 'c', 'r', 'x', ' ', 'i', 's', 'o', 'm'});
        fixtures::append(f, rest);
        return f;
    };
    const Bytes canon_uuid{0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                           0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
    struct Case {
        const char* where;
        // Takes the declared size, so the same nesting is built once with 0 and once with 16, the
        // length of the header itself.
        std::function<Bytes(std::uint64_t)> file;
    };
    const Case cases[] = {
        {"top", [&](std::uint64_t n) { return crx(large("free", n)); }},
        {"trak", [&](std::uint64_t n) { return crx(fixtures::box("moov", fixtures::box("trak", large("mdia", n)))); }},
        {"stbl",
         [&](std::uint64_t n) {
             return crx(fixtures::box(
                 "moov", fixtures::box("trak", fixtures::box("mdia", fixtures::box("minf", fixtures::box(
                                                                                           "stbl", large("stsd", n)))))));
         }},
        {"uuid",
         [&](std::uint64_t n) {
             // A uuid box opens with its 16-byte identifier, so the bad box has to come after it
             // to be read as a child.
             Bytes u = canon_uuid;
             fixtures::append(u, large("CNCV", n));
             return crx(fixtures::box("moov", fixtures::box("uuid", u)));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        for (const char* path : {"r.cr3", "r.raf"}) {
            const auto bad = decode_image_bytes(c.file(0), path);
            ASSERT_FALSE(bad);
            EXPECT_EQ(bad.error().kind, DecodeError::Kind::RawNoPreview);
            // With a sound size the developer ends by itself (no sensor).
            EXPECT_FALSE(decode_image_bytes(c.file(16), path));
        }
        exercise(c.file(0), "r.cr3");
    }
}

}  // namespace

namespace {

// Inputs that once crashed a fuzz target, replayed through every entry point.
TEST(Hostile, FuzzRegressions) {
    const std::filesystem::path dir = std::filesystem::path(QUILLO_SOURCE_DIR) / "fuzz" / "regressions";
    ASSERT_TRUE(std::filesystem::exists(dir));
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const Bytes b = fixtures::read_file(e.path());
        // The name is passed along with the bytes and can steer the decoder, so each input is
        // tried under five extensions and with none.
        for (const char* path : {"r.jpg", "r.tif", "r.cr3", "r.psd", "r.heic", "r"}) exercise(b, path);
        ++n;
    }
    // An empty folder would otherwise pass without having replayed anything.
    EXPECT_GT(n, 0);
}

}  // namespace

namespace {

// Decoding holds no shared state: many threads at once give the answers
// one thread gives.
TEST(Hostile, ConcurrentDecodesAgree) {
    // Taken before any thread starts, because samples() fills its cache without a lock. The
    // threads then only read this copy and the expected pixels.
    const auto all = samples();
    std::vector<std::vector<std::uint8_t>> want;
    for (const auto& s : all) want.push_back(decode_image_bytes(s.bytes, s.path)->rgba);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round)
                for (std::size_t i = 0; i < all.size(); ++i) {
                    // Thread t starts at sample t, so the eight threads begin on different
                    // formats. Thread 3 runs through samples 3 to 8, then 0 to 2.
                    const auto& s = all[(i + t) % all.size()];
                    auto r = decode_image_bytes(s.bytes, s.path);
                    if (!r || r->rgba != want[(i + t) % all.size()]) ++mismatches;
                }
        });
    // The threads hold references to the locals here, so all must end before the count is read and
    // the test returns.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
