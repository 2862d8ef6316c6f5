/*
 * Checks that a JPEG's signature is the text "jpeg:" followed by the BLAKE3 hex digest of the
 * bytes from its scan marker to the end of the file. JPEGs are encoded in memory, and the first
 * test writes that tail to a temporary file and has b3sum hash it for comparison. The next test
 * edits the headers, which must leave the signature alone, and then the scan, which must change
 * it. The last one feeds byte strings that must give no signature.
 */
#include "core/decode/pixel_sig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/decode/image_source/fixtures.h"
#include "support/test_support.h"

using quillo_core::pixel_sig::pixel_sig;
using fixtures::Bytes;

namespace {

// BLAKE3 of a file by Debian's b3sum, an implementation independent of ours.
std::string b3sum(const std::filesystem::path& file) {
    // Shell errors are discarded, so a failed command shows up as empty output, which the caller's
    // length check catches.
    const std::string cmd = "b3sum --no-names '" + file.string() + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[128] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    std::string out(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A plain byte search that reads no segment lengths, so it suits inputs with no FF DA pair inside
// an earlier segment. It starts at 2 to step over the start marker and returns the size when
// nothing is found.
std::size_t scan_start(const Bytes& jpeg) {
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i;
    return jpeg.size();
}

TEST(PixelSig, MatchesB3sumOverTheScan) {
    quillo_test::TempDir dir;
    const Bytes small = fixtures::encode_jpeg(fixtures::quadrants(40, 30), 40, 30);
    // Large enough for BLAKE3's multi-chunk tree and SIMD paths.
    const Bytes large = fixtures::encode_jpeg(fixtures::quadrants(900, 700), 900, 700, 100);
    for (const Bytes* jpeg : {&small, &large}) {
        const std::size_t da = scan_start(*jpeg);
        ASSERT_LT(da, jpeg->size());
        const auto file = dir / "scan.bin";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg->data() + da), static_cast<std::streamsize>(jpeg->size() - da));
        const std::string oracle = b3sum(file);
        ASSERT_EQ(oracle.size(), 64u) << "b3sum (Debian package b3sum) must be installed";
        EXPECT_EQ(pixel_sig(*jpeg), "jpeg:" + oracle);
    }
}

TEST(PixelSig, MetadataDoesNotCountPicturesDo) {
    const Bytes jpeg = fixtures::encode_jpeg(fixtures::quadrants(40, 30), 40, 30);
    const auto sig = pixel_sig(jpeg);
    ASSERT_TRUE(sig);
    // Five characters of "jpeg:" and 64 hex digits for a 32-byte digest.
    EXPECT_EQ(sig->size(), 5u + 64u);
    EXPECT_EQ(pixel_sig(fixtures::with_exif(jpeg, fixtures::exif_orientation_block(6))), sig);
    Bytes xmp;
    fixtures::put_str(xmp, "http://ns.adobe.com/xap/1.0/");
    xmp.push_back(0);
    fixtures::put_str(xmp, "<x:xmpmeta/>");
    EXPECT_EQ(pixel_sig(fixtures::with_segment(jpeg, 0xE1, xmp)), sig);
    // Fill bytes before a marker are skipped.
    Bytes filled(jpeg.begin(), jpeg.begin() + 2);
    filled.insert(filled.end(), {0xFF, 0xFF});
    filled.insert(filled.end(), jpeg.begin() + 2, jpeg.end());
    EXPECT_EQ(pixel_sig(filled), sig);

    Bytes changed = jpeg;
    // Ten bytes from the end is still inside the hashed range, so one flipped bit must show.
    changed[changed.size() - 10] ^= 0x01;
    EXPECT_NE(pixel_sig(changed), sig);
    // The same pixels encoded differently give another scan: the signature follows the stored
    // data, not the picture.
    EXPECT_NE(pixel_sig(fixtures::encode_jpeg(fixtures::quadrants(40, 30), 40, 30, 80)), sig);
}

TEST(PixelSig, NoneForOtherData) {
    // A segment length counts its own two bytes, so 1 is impossible.
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"png", fixtures::encode_png(fixtures::quadrants(4, 4), 4, 4)},
        {"empty", {}},
        {"five bytes", {0xFF, 0xD8, 0xFF, 0xDA, 0x00}},
        {"no scan", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xD9}},
        {"length under 2", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xDA, 0x00, 0x02}},
        {"not a marker", {0xFF, 0xD8, 0x00, 0xE0, 0x00, 0x02, 0xFF, 0xDA, 0x00, 0x02}},
        {"length past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x70, 0x00, 0xFF, 0xDA, 0x00, 0x02}},
        {"scan marker in the last 3 bytes", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xDA, 0x00}},
    };
    for (const auto& c : cases) EXPECT_EQ(pixel_sig(c.bytes), std::nullopt) << c.name;
    // Six bytes are the shortest input accepted here; the "five bytes" case is this one without
    // its last byte.
    EXPECT_TRUE(pixel_sig(Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02}));
}

}  // namespace
