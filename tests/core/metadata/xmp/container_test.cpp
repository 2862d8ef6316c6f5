/*
 * Checks how an XMP packet is located and read: the name of the sidecar, the walk over JPEG
 * segments, the resource in a Photoshop file and the bounded read of a sidecar. The JPEG walk runs
 * on byte vectors put together here, so single bytes can be damaged at known offsets, while the
 * readers get files in a temporary directory. A source that is missing, malformed or not UTF-8 is
 * expected to give no packet, which is different from an empty packet.
 */
#include "core/metadata/xmp/container.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/decode/image_source/fixtures.h"
#include "core/metadata/xmp/xmp_test_util.h"
#include "support/test_support.h"

namespace xmp = quillo_core::xmp;
using fixtures::Bytes;
using quillo_test::xmp_util::read_bytes;
using quillo_test::xmp_util::write_text;

namespace {

// Passing another identifier builds an APP1 segment that is not the standard XMP one.
Bytes xmp_payload(std::string_view packet, std::string_view id = xmp::kJpegXmpId) {
    Bytes b(id.begin(), id.end());
    b.insert(b.end(), packet.begin(), packet.end());
    return b;
}

// The length is big-endian and counts its own two bytes but not the marker: a payload of 14 bytes
// is stored as 0x00 0x10. A payload above 65533 bytes would overflow the field.
Bytes segment(std::uint8_t marker, const Bytes& payload) {
    Bytes b{0xFF, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
            static_cast<std::uint8_t>(payload.size() + 2)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// SOI, the given segments, then a scan and EOI.
Bytes jpeg_of(const std::vector<Bytes>& segments) {
    Bytes b{0xFF, 0xD8};
    for (const Bytes& s : segments) b.insert(b.end(), s.begin(), s.end());
    // The scan header is empty and the scan holds two arbitrary bytes. That is enough for a walk
    // that stops at the scan, but no decoder could make an image of it.
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9});
    return b;
}

std::optional<std::string> packet_in(const Bytes& b) { return xmp::jpeg_packet_of(b); }

}  // namespace

TEST(XmpContainer, SidecarPathReplacesTheLastExtension) {
    struct Case {
        const char* photo;
        const char* want;
    };
    // Only the last extension is replaced, so "a.tar.NEF" keeps ".tar". A dot that starts the name
    // does not begin an extension, so ".hidden" gains a suffix.
    for (const Case& c : std::vector<Case>{{"/p/IMG_0042.CR3", "/p/IMG_0042.xmp"},
                                           {"/p/IMG_0042", "/p/IMG_0042.xmp"},
                                           {"/p/a.tar.NEF", "/p/a.tar.xmp"},
                                           {"/p/.hidden", "/p/.hidden.xmp"},
                                           {"rel/x.jpg", "rel/x.xmp"}})
        EXPECT_EQ(xmp::sidecar_path(c.photo), std::filesystem::path(c.want)) << c.photo;
}

// The extension is expected without its dot, in any letter case.
TEST(XmpContainer, JpegExtensions) {
    for (const char* e : {"jpg", "JPG", "jpe", "Jpeg", "JFIF"}) EXPECT_TRUE(xmp::is_jpeg_ext(e)) << e;
    for (const char* e : {"", "jp", "png", ".jpg", "jpgx"}) EXPECT_FALSE(xmp::is_jpeg_ext(e)) << e;
}

TEST(XmpContainer, FindsTheFirstStandardSegmentOnly) {
    const Bytes app0 = segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0});
    const Bytes exif = segment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 'M', 'M'});
    // The explicit length of 35 keeps the terminating NUL, which belongs to the identifier; built
    // from the literal alone, the view would end before it.
    const Bytes extended = segment(0xE1, xmp_payload("<ext/>", std::string_view("http://ns.adobe.com/xmp/extension/\0", 35)));
    const Bytes first = segment(0xE1, xmp_payload("<first/>"));
    const Bytes second = segment(0xE1, xmp_payload("<second/>"));

    struct Case {
        const char* name;
        Bytes file;
        std::optional<std::string> want;
    };
    Bytes with_fill = jpeg_of({app0});
    // Two extra 0xFF bytes directly after SOI, so the APP0 segment now starts at offset 4 and the
    // next insertion has to count from there.
    with_fill.insert(with_fill.begin() + 2, {0xFF, 0xFF});
    with_fill.insert(with_fill.begin() + 4 + app0.size(), first.begin(), first.end());
    Bytes bad_len = jpeg_of({first});
    // Offset 4 is the high byte of the first segment's length, behind two bytes of SOI and two of
    // marker.
    bad_len[4] = 0xFF;  // runs past the data
    Bytes not_ff = jpeg_of({app0, first});
    // Offset 2 is where the first marker has to begin with 0xFF. The intact XMP segment further on
    // must not be found by searching ahead.
    not_ff[2] = 0x00;
    // 0xC3 opens a two-byte sequence, and 0x28 is no continuation byte.
    Bytes invalid_utf8 = jpeg_of({segment(0xE1, xmp_payload("<a>\xC3\x28</a>"))});
    const std::vector<Case> cases = {
        {"after APP0 and Exif", jpeg_of({app0, exif, first}), "<first/>"},
        {"extended segment skipped", jpeg_of({extended, first, second}), "<first/>"},
        {"fill bytes", with_fill, "<first/>"},
        {"none before the scan", jpeg_of({app0}), std::nullopt},
        {"identifier only, empty packet", jpeg_of({segment(0xE1, xmp_payload(""))}), ""},
        {"segment past the end", bad_len, std::nullopt},
        {"no marker where one must start", not_ff, std::nullopt},
        {"invalid UTF-8", invalid_utf8, std::nullopt},
        {"not a JPEG", Bytes{0x89, 'P', 'N', 'G', 0, 0, 0, 0}, std::nullopt},
        {"too short", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(packet_in(c.file), c.want) << c.name;

    const Bytes f = jpeg_of({app0, first});
    const auto seg = xmp::find_jpeg_xmp(f);
    ASSERT_TRUE(seg);
    // The range is half open and starts at the payload, so it includes the identifier. The APP0
    // segment is 18 bytes long, which puts the start at 2 + 18 + 4 = 24, behind the marker and the
    // length.
    EXPECT_EQ(seg->first, 2 + app0.size() + 4);
    EXPECT_EQ(seg->second, 2 + app0.size() + first.size());
}

TEST(XmpContainer, ReadsPacketsOfRealFiles) {
    quillo_test::TempDir dir;
    // A real JPEG given a packet by exiftool.
    const auto jpg = dir / "a.jpg";
    const Bytes jpeg = fixtures::encode_jpeg_solid(16, 16);
    write_text(jpg, std::string(jpeg.begin(), jpeg.end()));
    // Here the packet is laid out by another program, so the reader is not only checked against
    // segments built by the helpers above.
    ASSERT_TRUE(quillo_test::xmp_util::exiftool_write(jpg, {"-XMP-xmp:Rating=4", "-XMP-xmp:Label=Blue"}));
    const auto packet = xmp::read_packet_jpeg(jpg);
    ASSERT_TRUE(packet);
    EXPECT_NE(packet->find("Blue"), std::string::npos);
    EXPECT_EQ(xmp::read_packet_jpeg(dir / "missing.jpg"), std::nullopt);

    // A Photoshop document with an XMP resource.
    fixtures::PsdSpec spec;
    spec.width = 2, spec.height = 2, spec.channels = 3;
    spec.planes = fixtures::rgb_planes(fixtures::quadrants(2, 2));
    // The two-byte character has to come back byte for byte.
    const std::string psd_xmp = "<x:xmpmeta>\xC3\xA9</x:xmpmeta>";
    spec.resources = fixtures::resource(1060, Bytes(psd_xmp.begin(), psd_xmp.end()));
    const Bytes psd = fixtures::build_psd(spec);
    write_text(dir / "a.psd", std::string(psd.begin(), psd.end()));
    EXPECT_EQ(xmp::psd_packet(dir / "a.psd"), psd_xmp);
    // The JPEG does hold a packet, but the PSD reader must not look for one in a file of another
    // format.
    EXPECT_EQ(xmp::read_packet_psd(dir / "a.jpg"), std::nullopt);
}

TEST(XmpContainer, SidecarTextIsBoundedAndRegular) {
    quillo_test::TempDir dir;
    write_text(dir / "ok.xmp", "<x:xmpmeta>\xE2\x82\xAC</x:xmpmeta>");
    EXPECT_EQ(xmp::read_sidecar_text(dir / "ok.xmp"), "<x:xmpmeta>\xE2\x82\xAC</x:xmpmeta>");
    // 0xE9 is é in Latin-1; in UTF-8 it opens a three-byte sequence, which the following "<"
    // breaks.
    write_text(dir / "latin1.xmp", "<x:xmpmeta>\xE9</x:xmpmeta>");
    EXPECT_EQ(xmp::read_sidecar_text(dir / "latin1.xmp"), std::nullopt);
    EXPECT_EQ(xmp::read_sidecar_text(dir / "missing.xmp"), std::nullopt);
    std::filesystem::create_directory(dir / "dir.xmp");
    EXPECT_EQ(xmp::read_sidecar_text(dir / "dir.xmp"), std::nullopt);
    // A FIFO must not block the reader.
    ASSERT_EQ(::mkfifo((dir / "fifo.xmp").c_str(), 0600), 0);
    // Nobody has the write end open, so an ordinary blocking open for reading would hang here.
    EXPECT_EQ(xmp::read_sidecar_text(dir / "fifo.xmp"), std::nullopt);
    // A huge (sparse) file is not read.
    const auto big = dir / "big.xmp";
    write_text(big, "");
    // truncate extends the empty file without writing data, so the test needs next to no disk
    // space.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(xmp::kMaxSidecarBytes + 1)), 0);
    EXPECT_EQ(xmp::read_sidecar_text(big), std::nullopt);
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(xmp::kMaxSidecarBytes)), 0);
    // The limit is inclusive: one byte more is refused, exactly the limit is read whole. The hole
    // reads as zero bytes, which are valid UTF-8, so the size alone decides.
    EXPECT_EQ(xmp::read_sidecar_text(big)->size(), xmp::kMaxSidecarBytes);
}

