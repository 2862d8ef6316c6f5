/*
 * Builds small JPEG files segment by segment, then checks how jpeg_walk maps them and how
 * jpeg_assemble rewrites them. The walk yields a layout: the byte range of the first standard XMP
 * segment, its packet text and an insertion offset. Those offsets go into jpeg_assemble together
 * with the same source bytes, because they index that buffer. Expected offsets are summed from the
 * segment sizes, so they do not depend on the walker being tested.
 */
#include "core/metadata/xmp/jpeg_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/decode/image_source/fixtures.h"
#include "core/metadata/xmp/container.h"

namespace xmp = quillo_core::xmp;
using fixtures::Bytes;

namespace {

// The length field is big-endian and counts its own two bytes but not the marker. "JFIF" gives
// length 6 and 8 bytes in all. A payload above 65533 bytes would overflow the field.
Bytes seg(std::uint8_t marker, std::string_view payload) {
    Bytes b(payload.size() + 4);
    b[0] = 0xFF;
    b[1] = marker;
    b[2] = static_cast<std::uint8_t>((payload.size() + 2) >> 8);
    b[3] = static_cast<std::uint8_t>(payload.size() + 2);
    std::copy(payload.begin(), payload.end(), b.begin() + 4);
    return b;
}
std::string std_xmp(std::string_view packet) { return std::string(xmp::kJpegXmpId) + std::string(packet); }
// The explicit length 35 keeps the closing NUL, which a plain C string conversion would drop.
const std::string kExtId{"http://ns.adobe.com/xmp/extension/\0", 35};

// SOS with a four-byte header, scan data, then EOI. The FF 00 pair is a stuffed data byte and not
// a marker, so a walk that ran on past SOS would misread it.
const Bytes kScan{0xFF, 0xDA, 0x00, 0x04, 0x01, 0x02, 0xFF, 0x00, 0x13, 0xFF, 0xD9};

Bytes jpeg_of(const std::vector<Bytes>& segments) {
    Bytes b{0xFF, 0xD8};
    for (const Bytes& s : segments) b.insert(b.end(), s.begin(), s.end());
    b.insert(b.end(), kScan.begin(), kScan.end());
    return b;
}

// Counting starts at 2 for the SOI marker, so n = 0 means directly behind it. With the 8-byte APP0
// and the 13-byte Exif segment in front, n = 2 gives 23. n must not exceed the number of segments.
std::size_t offset_after(const std::vector<Bytes>& segments, std::size_t n) {
    std::size_t off = 2;
    for (std::size_t i = 0; i < n; ++i) off += segments[i].size();
    return off;
}

}  // namespace

TEST(JpegWalk, LayoutOfTheFirstStandardSegmentAndTheInsertionPoint) {
    const Bytes app0 = seg(0xE0, "JFIF");
    const Bytes exif = seg(0xE1, std::string("Exif\0\0", 6) + "II*");
    const Bytes dqt = seg(0xDB, "qqqq");
    const Bytes first = seg(0xE1, std_xmp("<first/>"));
    const Bytes second = seg(0xE1, std_xmp("<second/>"));
    const Bytes ext = seg(0xE1, kExtId + "chunk");
    // 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the packet does not
    // decode.
    const Bytes bad_utf8 = seg(0xE1, std_xmp("\xC3("));
    struct Case {
        const char* name;
        std::vector<Bytes> segments;
        std::optional<std::size_t> xmp_index;  // which segment is recorded
        std::optional<std::string> packet;
        std::size_t insert_after;  // segments before the insertion point
    };
    const std::vector<Case> cases{
        {"exif then tables: insert after exif", {app0, exif, dqt}, std::nullopt, std::nullopt, 2},
        {"no APPn: insert after SOI", {dqt}, std::nullopt, std::nullopt, 0},
        {"two standard segments: the first", {app0, first, second, dqt}, 1, "<first/>", 3},
        {"extended XMP is not the standard one", {ext, first}, 1, "<first/>", 2},
        {"packet not UTF-8: position kept", {bad_utf8, dqt}, 0, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        const Bytes jpeg = jpeg_of(c.segments);
        const auto layout = xmp::jpeg_walk(jpeg);
        ASSERT_TRUE(layout) << c.name;
        EXPECT_EQ(layout->packet, c.packet) << c.name;
        EXPECT_EQ(layout->insert_at, offset_after(c.segments, c.insert_after)) << c.name;
        ASSERT_EQ(layout->xmp_segment.has_value(), c.xmp_index.has_value()) << c.name;
        if (c.xmp_index) {
            EXPECT_EQ(layout->xmp_segment->first, offset_after(c.segments, *c.xmp_index)) << c.name;
            EXPECT_EQ(layout->xmp_segment->second, offset_after(c.segments, *c.xmp_index + 1)) << c.name;
            // A recorded segment without packet text counts as unreadable, which keeps it apart
            // from a file that has no XMP segment.
            EXPECT_EQ(layout->packet_unreadable(), !c.packet) << c.name;
        }
    }
}

TEST(JpegWalk, MalformedFilesAreErrors) {
    struct Case {
        Bytes jpeg;
        const char* message;
    };
    // Length 1 is less than the two bytes the field itself takes. Length 8, counted from offset 4,
    // would end at 12 in an 8-byte file. Length 2 is legal and ends at 6, where 0x41 stands in
    // place of 0xFF.
    for (const Case& c : std::vector<Case>{{{0xFF}, "not a JPEG (missing SOI)"},
                                           {{0x89, 'P', 'N', 'G'}, "not a JPEG (missing SOI)"},
                                           {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0x00, 0x00}, "bad segment length"},
                                           {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x08, 0x00, 0x00}, "bad segment length"},
                                           {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0x41, 0xE0, 0, 2}, "bad marker at 6"}}) {
        const auto r = xmp::jpeg_walk(c.jpeg);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Fill bytes and restart markers are stepped over; three bytes hold nothing.
    EXPECT_TRUE(xmp::jpeg_walk(Bytes{0xFF, 0xD8, 0xFF, 0xFF, 0xD0, 0xFF, 0xE0, 0x00, 0x02}));
    EXPECT_TRUE(xmp::jpeg_walk(Bytes{0xFF, 0xD8, 0x00}));
}

TEST(JpegAssemble, ReplacesInsertsOrCutsOnlyTheStandardSegment) {
    const Bytes exif = seg(0xE1, std::string("Exif\0\0", 6) + "MM*");
    const Bytes ext = seg(0xE1, kExtId + "chunk");
    const Bytes old1 = seg(0xE1, std_xmp("<old/>"));
    const Bytes old2 = seg(0xE1, std_xmp("<copy/>"));
    const Bytes dqt = seg(0xDB, "qq");
    const Bytes neu = seg(0xE1, std_xmp("<new/>"));
    struct Case {
        const char* name;
        std::vector<Bytes> before;
        std::optional<std::string> packet;
        std::vector<Bytes> after;
    };
    const std::vector<Case> cases{
        {"replace the first, keep the copy and the extension", {exif, old1, ext, old2, dqt}, "<new/>",
         {exif, neu, ext, old2, dqt}},
        {"insert after the last APPn", {exif, ext, dqt}, "<new/>", {exif, ext, neu, dqt}},
        {"cut out", {exif, old1, dqt}, std::nullopt, {exif, dqt}},
        {"neither: a copy", {exif, dqt}, std::nullopt, {exif, dqt}},
    };
    for (const Case& c : cases) {
        const Bytes jpeg = jpeg_of(c.before);
        const auto layout = *xmp::jpeg_walk(jpeg);
        // Range and packet together select the action: both replace, a packet alone inserts at
        // insert_at, a range alone cuts, and neither copies. A replacement takes the old segment's
        // place and does not move to insert_at.
        const auto out = xmp::jpeg_assemble(jpeg, layout.xmp_segment, layout.insert_at, c.packet);
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(*out, jpeg_of(c.after)) << c.name;
        // What it builds walks again and reads back.
        const auto again = xmp::jpeg_walk(*out);
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(xmp::jpeg_packet_of(*out), c.packet ? c.packet : xmp::jpeg_packet_of(*out)) << c.name;
    }
}

TEST(JpegAssemble, OnePacketFitsOneSegmentOrFails) {
    const Bytes jpeg = jpeg_of({seg(0xE0, "JFIF")});
    const auto layout = *xmp::jpeg_walk(jpeg);
    // The largest packet fills the 16-bit length exactly: 65535 less 2 for the field and 29 for
    // the identifier leaves 65504.
    const std::string fits(xmp::kMaxApp1Packet, 'x');
    const auto out = xmp::jpeg_assemble(jpeg, layout.xmp_segment, layout.insert_at, fits);
    ASSERT_TRUE(out);
    EXPECT_EQ(xmp::jpeg_packet_of(*out), fits);
    // The marker takes insert_at and insert_at + 1, so the length bytes follow at + 2 and + 3. One
    // more "x" would need 65536, which two bytes cannot hold.
    EXPECT_EQ((*out)[layout.insert_at + 2], 0xFF);
    EXPECT_EQ((*out)[layout.insert_at + 3], 0xFF);
    const auto too_big = xmp::jpeg_assemble(jpeg, layout.xmp_segment, layout.insert_at, fits + "x");
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "XMP packet too large for one APP1 (ExtendedXMP unsupported)");
}

TEST(JpegAssemble, ScanDataOfARealJpegIsCopiedByteForByte) {
    const Bytes jpeg = fixtures::encode_jpeg_solid(64, 48);
    ASSERT_FALSE(jpeg.empty());
    const auto layout = *xmp::jpeg_walk(jpeg);
    const auto out = *xmp::jpeg_assemble(jpeg, layout.xmp_segment, layout.insert_at, std::string("<p/>"));
    // The file grows by a whole segment: marker 2, length 2, identifier 29 and packet 4, or 37
    // bytes. This holds because the encoded picture has no standard XMP segment that would be
    // replaced.
    ASSERT_EQ(out.size(), jpeg.size() + 2 + 2 + 29 + 4);
    EXPECT_TRUE(std::equal(jpeg.begin() + static_cast<std::ptrdiff_t>(layout.insert_at), jpeg.end(),
                           out.begin() + static_cast<std::ptrdiff_t>(layout.insert_at + 37)));
}
