/*
 * Checks the JPEG segment walker on small hand-written byte arrays, from well-formed streams to
 * cut and malformed ones. Most byte sequences go through one table, where a helper drains the walk
 * into plain records, and the reason it ended and its final position are compared afterwards. The
 * remaining tests step through a walk by hand to look at payloads, completeness, length flags,
 * resuming after scan data and the calls made to the head check. Offsets count from the start of
 * the buffer, and the walks begin at 2, just past the SOI marker.
 */
#include "core/decode/image_source/jpeg_segments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace is = quillo_core::image_source;
using is::JpegWalkEnd;

namespace {

// Keeps the payload as a size rather than a view, so a whole walk can be compared with a literal
// list.
struct Seen {
    std::uint8_t marker;
    std::size_t offset;
    std::uint16_t length;
    std::size_t payload;  // bytes of payload inside the buffer
    bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Seen.
// The marker is widened to int because a uint8_t would print as a character.
void PrintTo(const Seen& s, std::ostream* os) {
    *os << "{marker " << int{s.marker} << ", offset " << s.offset << ", length " << s.length << ", payload "
        << s.payload << "}";
}

std::vector<Seen> walk_all(is::JpegSegments& walk) {
    std::vector<Seen> out;
    while (const auto seg = walk.next()) {
        out.push_back({seg->marker, seg->offset, seg->length, seg->payload.size()});
        if (out.size() > 64) break;  // a walk that never ends fails below
    }
    return out;
}

// The second argument is the number of bytes left at the head, capped at 4. Fewer than 4 therefore
// means a tail too short for a marker with its length field.
bool whole_heads(std::size_t, std::size_t avail) { return avail == 4; }

TEST(JpegSegments, WalkTable) {
    using B = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        B bytes;
        // An empty check sets no limit. Otherwise it is asked before each head, and false ends the
        // walk as refused, still standing at that head.
        is::JpegSegments::HeadCheck check;
        std::vector<Seen> want;
        JpegWalkEnd end;
        // Can lie past the buffer: a segment at 2 with length 16 ends at 2 + 2 + 16 = 20, though
        // only 8 bytes exist. After a bad length or a cut head it stays at the head that could not
        // be passed.
        std::size_t position;  // where the walk stands at its end
    };
    // A length field counts its own two bytes but not the marker. In the first case E0 at 2 has
    // length 4, so 2 payload bytes, and the next head is at 2 + 2 + 4 = 8. DB ends at 12 and DA at
    // 17, where the scan data begins. With fill bytes, the offset is that of the last FF before
    // the marker code.
    const std::vector<Case> cases = {
        {"segments up to the scan header",
         {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0xAA, 0xBB, 0xFF, 0xDB, 0x00, 0x02, 0xFF, 0xDA, 0x00, 0x03, 0xCC, 0x12},
         {},
         {{0xE0, 2, 4, 2}, {0xDB, 8, 2, 0}, {0xDA, 12, 3, 1}},
         JpegWalkEnd::start_of_scan,
         17},
        {"fill bytes before a marker",
         {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xFF, 0xD9, 0x00},
         {},
         {{0xE1, 4, 2, 0}, {0xD9, 9, 0, 0}},
         JpegWalkEnd::end_of_image,
         11},
        {"markers that stand alone",
         {0xFF, 0xD8, 0xFF, 0x01, 0xFF, 0xD0, 0xFF, 0xD7, 0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x02},
         {},
         {{0x01, 2, 0, 0}, {0xD0, 4, 0, 0}, {0xD7, 6, 0, 0}, {0xD8, 8, 0, 0}, {0xC4, 10, 2, 0}},
         JpegWalkEnd::end_of_data,
         14},
        {"nothing after SOI", {0xFF, 0xD8}, {}, {}, JpegWalkEnd::end_of_data, 2},
        {"marker byte missing", {0xFF, 0xD8, 0xFF}, {}, {}, JpegWalkEnd::truncated, 2},
        {"only fill bytes left", {0xFF, 0xD8, 0xFF, 0xFF}, {}, {}, JpegWalkEnd::truncated, 3},
        {"length field cut", {0xFF, 0xD8, 0xFF, 0xE1, 0x00}, {}, {}, JpegWalkEnd::truncated, 2},
        {"length below two is shown, then the walk ends",
         {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x01, 0xFF, 0xD9},
         {},
         {{0xC0, 2, 1, 0}},
         JpegWalkEnd::bad_length,
         2},
        {"segment running past the end",
         {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x10, 0xAA, 0xBB},
         {},
         {{0xE1, 2, 16, 2}},
         JpegWalkEnd::end_of_data,
         20},
        {"no FF where a marker belongs", {0xFF, 0xD8, 0x00, 0xE1, 0x00, 0x02}, {}, {}, JpegWalkEnd::not_a_marker, 2},
        {"garbage after a segment",
         {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x03, 0x41, 0x42, 0xFF, 0xD9},
         {},
         {{0xFE, 2, 3, 1}},
         JpegWalkEnd::not_a_marker,
         7},
        {"a lone marker fits in the last two bytes",
         {0xFF, 0xD8, 0xFF, 0xD0},
         {},
         {{0xD0, 2, 0, 0}},
         JpegWalkEnd::end_of_data,
         4},
        {"EOI in the last two bytes", {0xFF, 0xD8, 0xFF, 0xD9}, {}, {{0xD9, 2, 0, 0}}, JpegWalkEnd::end_of_image, 4},
        {"a check asking for whole heads stops at a short tail",
         {0xFF, 0xD8, 0xFF, 0x01, 0xFF, 0xD9},
         whole_heads,
         {{0x01, 2, 0, 0}},
         JpegWalkEnd::refused,
         4},
        {"a check bounding the walk",
         {0xFF, 0xD8, 0xFF, 0x01, 0xFF, 0x01, 0xFF, 0x01, 0xFF, 0xD9},
         [](std::size_t pos, std::size_t) { return pos < 6; },
         {{0x01, 2, 0, 0}, {0x01, 4, 0, 0}},
         JpegWalkEnd::refused,
         6},
    };
    for (const auto& c : cases) {
        is::JpegSegments walk(c.bytes, 2, c.check);
        // Must come first: it drives the walk to its end, and the reason and position checked
        // below describe that end.
        EXPECT_EQ(walk_all(walk), c.want) << c.name;
        EXPECT_EQ(walk.end_reason(), c.end) << c.name;
        EXPECT_EQ(walk.position(), c.position) << c.name;
        EXPECT_FALSE(walk.next()) << c.name << ": an ended walk stays ended";
    }
}

TEST(JpegSegments, PayloadAndCompleteness) {
    const std::vector<std::uint8_t> b = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x05, 'a', 'b', 'c', 0xFF, 0xE2, 0x00, 0x06, 'x'};
    is::JpegSegments walk(b);
    const auto first = walk.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->payload.begin(), first->payload.end()), "abc");
    EXPECT_TRUE(first->complete());
    EXPECT_EQ(first->end(), 9u);
    const auto cut = walk.next();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->marker, 0xE2);
    EXPECT_EQ(std::string(cut->payload.begin(), cut->payload.end()), "x");
    EXPECT_FALSE(cut->complete());
    // The declared end, 9 + 2 + 6, although the buffer stops at 14 and only one of the four
    // payload bytes is there. This head was whole, so the walk ends as end_of_data and not as
    // truncated.
    EXPECT_EQ(cut->end(), 17u);
    EXPECT_FALSE(walk.next());
    EXPECT_EQ(walk.end_reason(), JpegWalkEnd::end_of_data);
}

TEST(JpegSegments, LengthFlags) {
    const std::vector<std::uint8_t> b = {0xFF, 0xD8, 0xFF, 0xD0, 0xFF, 0xE1, 0x00, 0x00, 0xFF, 0xD9};
    is::JpegSegments walk(b);
    const auto rst = walk.next();
    ASSERT_TRUE(rst);
    EXPECT_TRUE(rst->standalone);
    EXPECT_TRUE(rst->length_ok());
    EXPECT_TRUE(rst->complete());
    EXPECT_EQ(rst->end(), 4u);
    // A length field of 0 is not a marker that stands alone.
    const auto bad = walk.next();
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->marker, is::kJpegApp1);
    EXPECT_FALSE(bad->standalone);
    EXPECT_FALSE(bad->length_ok());
    // No bytes are cut off here, but a length below 2 cannot cover its own field, so the segment
    // does not count as complete. It also gives no distance to step, so the FF D9 behind it is
    // never reached.
    EXPECT_FALSE(bad->complete());
    EXPECT_TRUE(bad->payload.empty());
    EXPECT_FALSE(walk.next());
    EXPECT_EQ(walk.end_reason(), JpegWalkEnd::bad_length);
}

TEST(JpegSegments, ResumesAfterTheEntropyCodedData) {
    const std::vector<std::uint8_t> b = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x11, 0xFF, 0x00, 0x22, 0xFF, 0xD9};
    is::JpegSegments walk(b);
    const auto sos = walk.next();
    ASSERT_TRUE(sos);
    EXPECT_EQ(sos->marker, is::kJpegSos);
    EXPECT_FALSE(walk.next());
    EXPECT_EQ(walk.end_reason(), JpegWalkEnd::start_of_scan);
    EXPECT_EQ(walk.position(), 6u);
    // The walk does not search the scan data itself; the caller supplies the offset of the next
    // marker. Bytes 6 to 9 are scan data, including a stuffed FF 00, and EOI is at 10. Resuming
    // reopens a walk that has already ended.
    walk.resume_at(10);
    const auto eoi = walk.next();
    ASSERT_TRUE(eoi);
    EXPECT_EQ(eoi->marker, is::kJpegEoi);
    EXPECT_EQ(eoi->end(), 12u);
    // The reason is set as soon as EOI is handed out, without a further call to next().
    EXPECT_EQ(walk.end_reason(), JpegWalkEnd::end_of_image);
}

TEST(JpegSegments, HeadCheckSeesEveryHeadBeforeItIsRead) {
    const std::vector<std::uint8_t> b = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x02, 0xFF, 0xD0, 0xFF};
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    // Declared after the list it fills, which must outlive the walk. It accepts every head, so the
    // recorded calls show the full path: C0 at 4 has length 2 and leads to 8, then the lone D0
    // leads to 10.
    is::JpegSegments walk(b, 2, [&](std::size_t pos, std::size_t avail) {
        calls.emplace_back(pos, avail);
        return true;
    });
    walk_all(walk);
    // Each fill byte is a head of its own; the tail holds a lone FF.
    const std::vector<std::pair<std::size_t, std::size_t>> want = {{2, 4}, {3, 4}, {4, 4}, {8, 3}, {10, 1}};
    EXPECT_EQ(calls, want);
    EXPECT_EQ(walk.end_reason(), JpegWalkEnd::truncated);
}

}  // namespace
