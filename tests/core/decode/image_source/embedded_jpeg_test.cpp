/*
 * Checks the functions that find JPEG streams inside a larger buffer: where a stream ends, its
 * frame size, the list of complete streams, the largest one, and the one picked for analysis. Most
 * inputs are built by hand: fake_jpeg makes a stream that can be walked marker by marker, and
 * raw_with sets streams into filler and records where each landed. The tests then compare results
 * with those recorded ranges. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include "core/decode/image_source.h"
#include "core/decode/image_source/fixtures.h"

using namespace quillo_core::image_source;
using fixtures::Bytes;

namespace {

// A structurally complete JPEG stream of the given frame size with no
// decodable picture: SOI, a padding APP0 (to order streams by size), a
// frame header of kind `sof`, a scan header, a few entropy bytes, EOI.
Bytes fake_jpeg(std::uint16_t w, std::uint16_t h, std::size_t pad = 0, std::uint8_t sof = 0xC0) {
    // Without padding the stream is 44 bytes whatever the frame size; a non-zero `pad` adds pad +
    // 4 bytes, so 100 gives 148. Byte size and pixel size can thus be set independently.
    Bytes b{0xFF, 0xD8};
    if (pad) {
        b.insert(b.end(), {0xFF, 0xE0});
        // The segment length counts its own two bytes, hence pad + 2; `pad` must not exceed 65533
        // or the length wraps.
        fixtures::put16(b, static_cast<std::uint16_t>(pad + 2));
        b.insert(b.end(), pad, 0x11);
    }
    b.insert(b.end(), {0xFF, sof, 0x00, 0x11, 0x08});
    // A JPEG frame header stores the height before the width.
    fixtures::put16(b, h);
    fixtures::put16(b, w);
    b.insert(b.end(), {0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
    // The stuffed FF 00 and the restart marker FF D0 belong to the scan and must not end it; the
    // closing FF D9 does.
    b.insert(b.end(), {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xD9});
    return b;
}

// `at[i]` is the half-open range of the i-th stream within `file`.
struct Placed {
    Bytes file;
    std::vector<ByteRange> at;
};

// Sensor-like filler with the streams placed inside it.
Placed raw_with(const std::vector<Bytes>& streams) {
    Placed p;
    p.file.assign(100, 0x42);
    for (const auto& s : streams) {
        const std::size_t start = p.file.size();
        fixtures::append(p.file, s);
        p.at.push_back({start, p.file.size()});
        p.file.insert(p.file.end(), 37, 0xFF);  // stray FF bytes between streams
        p.file.insert(p.file.end(), 20, 0x07);
    }
    return p;
}

TEST(EmbeddedJpeg, SegmentEndTable) {
    struct Case {
        const char* name;
        Bytes bytes;
        // One past the EOI marker, or nullopt when the walk cannot reach one.
        std::optional<std::size_t> end;
    } cases[] = {
        {"soi eoi", {0xFF, 0xD8, 0xFF, 0xD9}, 4},
        {"fill bytes", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xD9, 0x00}, 6},
        {"segment", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0xAA, 0xBB, 0xFF, 0xD9}, 10},
        {"stuffed scan",
         {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0xFF, 0xD9, 0x99},
         14},
        {"length under 2", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xD9}, std::nullopt},
        {"not a marker", {0xFF, 0xD8, 0x00, 0xFF, 0xD9}, std::nullopt},
        {"truncated", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x00}, std::nullopt},
        {"scan never ends", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0x00}, std::nullopt},
        {"length past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF}, std::nullopt},
        {"only soi", {0xFF, 0xD8}, std::nullopt},
    };
    // In "segment", SOI takes 2 bytes and the APP0 marker 2 more; its length of 4 covers itself
    // and AA BB, which leads to offset 8, and EOI ends at 10. Trailing bytes, as in "fill bytes"
    // and "stuffed scan", stay outside the end.
    for (const auto& c : cases) EXPECT_EQ(jpeg_segment_end(c.bytes, 0), c.end) << c.name;
    EXPECT_EQ(jpeg_segment_end(Bytes{0xFF}, 0), std::nullopt);
    // A start beyond the buffer gives no result.
    EXPECT_EQ(jpeg_segment_end(Bytes{0xFF, 0xD8}, 5), std::nullopt);
}

TEST(EmbeddedJpeg, FrameDims) {
    // 37 by 21 is no multiple of the 16-pixel blocks of 4:2:0, so a size rounded up to whole
    // blocks would fail here.
    const Bytes real = fixtures::encode_jpeg_solid(37, 21);
    EXPECT_EQ(jpeg_frame_dims(real, 0), (std::pair<std::uint32_t, std::uint32_t>{37, 21}));
    // The 30 bytes of padding put an APP0 before the frame header, which must be stepped over to
    // reach it.
    const Bytes progressive = fake_jpeg(640, 480, 30, 0xC2);
    EXPECT_EQ(jpeg_frame_dims(progressive, 0), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
    EXPECT_EQ(jpeg_frame_dims(fake_jpeg(0, 480), 0), std::nullopt) << "zero width";
    EXPECT_EQ(jpeg_frame_dims(fake_jpeg(640, 480, 0, 0xC3), 0), std::nullopt) << "lossless frames are not read";
    Bytes cut = fake_jpeg(640, 480);
    // Eight bytes keep the stream up to the first byte of the height.
    cut.resize(8);
    EXPECT_EQ(jpeg_frame_dims(cut, 0), std::nullopt) << "frame header cut short";
    // Placed inside a larger buffer, read from its start.
    const auto p = raw_with({fake_jpeg(6000, 4000)});
    EXPECT_EQ(jpeg_frame_dims(p.file, p.at[0].start), (std::pair<std::uint32_t, std::uint32_t>{6000, 4000}));
}

TEST(EmbeddedJpeg, RangesFindCompleteDecodableStreams) {
    const Bytes thumb = fixtures::encode_jpeg_solid(160, 120);
    const Bytes lossless = fake_jpeg(800, 600, 0, 0xC3);
    const Bytes big = fake_jpeg(6000, 4000, 5000);
    auto p = raw_with({thumb, lossless, big});
    const auto ranges = embedded_jpeg_ranges(p.file);
    // Ranges come back in file order.
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], p.at[0]);
    EXPECT_EQ(ranges[1], p.at[2]) << "the lossless stream is skipped";

    const auto largest = largest_embedded_jpeg(p.file);
    ASSERT_TRUE(largest);
    EXPECT_EQ(*largest, big);

    // A stream whose EXIF holds a thumbnail is one range, not two.
    const Bytes nested = fixtures::with_segment(fixtures::encode_jpeg_solid(64, 48), 0xE1, thumb);
    // The thumbnail lies in the APP1 payload, so the walk jumps over it by the segment length and
    // the search must go on after the outer stream's end.
    const auto q = raw_with({nested});
    EXPECT_EQ(embedded_jpeg_ranges(q.file), std::vector<ByteRange>{q.at[0]});

    // A stream cut short is not a range.
    Bytes cut = big;
    // This drops the EOI. The filler that follows holds no FF D9 that could complete the stream
    // instead.
    cut.resize(cut.size() - 2);
    EXPECT_TRUE(embedded_jpeg_ranges(raw_with({cut}).file).empty());
    EXPECT_EQ(largest_embedded_jpeg(Bytes(500, 0x00)), std::nullopt);
}

TEST(EmbeddedJpeg, LargestIsFirstOnATie) {
    const Bytes a = fake_jpeg(300, 200), b = fake_jpeg(200, 300);
    // The tie needs equal byte counts; swapping width and height leaves the length at 44.
    ASSERT_EQ(a.size(), b.size());
    const auto p = raw_with({a, b});
    EXPECT_EQ(largest_embedded_jpeg(p.file), a);
}

TEST(EmbeddedJpeg, AnalysisRangeTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> previews;  // the last is the largest in bytes
        std::size_t expected;                                              // index of the chosen preview
    } cases[] = {
        {"smallest of the same picture reaching 1600", {{160, 120}, {1620, 1080}, {6000, 4000}}, 1},
        {"nothing between: the largest", {{1000, 667}, {6000, 4000}}, 1},
        {"another aspect is not the same picture", {{1600, 1200}, {6000, 4000}}, 1},
        {"1600 exactly reaches", {{1600, 1067}, {3000, 2000}, {6000, 4000}}, 0},
        {"portrait sides", {{1080, 1620}, {4000, 6000}}, 0},
        {"only one", {{6000, 4000}}, 0},
    };
    // A preview is chosen by its longer side, so 1080 by 1620 reaches 1600. The aspect comparison
    // needs some tolerance: 1600 / 1067 is 1.4995, not the 1.5 of 6000 / 4000, and still counts as
    // the same picture, while 1600 / 1200 does not.
    for (const auto& c : cases) {
        std::vector<Bytes> streams;
        // Padding grows with the index, giving 148, 248, 348 bytes, so the last preview is the
        // largest in bytes whatever its dimensions.
        for (std::size_t i = 0; i < c.previews.size(); ++i)
            streams.push_back(fake_jpeg(c.previews[i].first, c.previews[i].second, 100 * (i + 1)));
        const auto p = raw_with(streams);
        EXPECT_EQ(analysis_range_among(p.file, p.at), p.at[c.expected]) << c.name;
    }
    EXPECT_EQ(analysis_range_among(Bytes{}, {}), std::nullopt);
    // Unreadable dimensions of the largest: the largest.
    Bytes odd = fake_jpeg(6000, 4000, 900);
    // The index skips SOI (2), the APP0 marker and length (4), the padding (900) and the FF of the
    // frame marker, landing on its kind byte.
    odd[2 + 4 + 900 + 1] = 0xC3;  // its frame becomes one the walk cannot read
    // With a readable largest stream, the 1620 by 1080 one would be picked, as in the table's
    // first row.
    const auto p = raw_with({fake_jpeg(1620, 1080), odd});
    EXPECT_EQ(analysis_range_among(p.file, p.at), p.at[1]);
}

TEST(EmbeddedJpeg, HostileBuffersStayLinear) {
    // Start markers that each open a walk ending at the buffer's end: a
    // search that retried every one would take hours on these sizes.
    Bytes segments;
    // Retrying each of the 300,000 starts over the 150,000 segments left on average would mean 45
    // billion steps.
    for (int i = 0; i < 300'000; ++i) segments.insert(segments.end(), {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02});
    EXPECT_TRUE(embedded_jpeg_ranges(segments).empty());

    // Here the further start markers sit inside the scan data of the first stream.
    Bytes scans{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
    for (int i = 0; i < 300'000; ++i) scans.insert(scans.end(), {0x12, 0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02});
    EXPECT_TRUE(embedded_jpeg_ranges(scans).empty());

    // One scan crosses two million zero bytes before it meets the further start markers. None of
    // the three buffers holds an EOI, so each result is empty.
    Bytes long_scan{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
    long_scan.insert(long_scan.end(), 2'000'000, 0x00);
    for (int i = 0; i < 100'000; ++i) long_scan.insert(long_scan.end(), {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x01});
    EXPECT_TRUE(embedded_jpeg_ranges(long_scan).empty());
}

}  // namespace
