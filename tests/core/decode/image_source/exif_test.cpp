/*
 * Checks how an orientation is read from EXIF in JPEG, TIFF, PNG, WebP and HEIF data, how ISO
 * boxes are walked, and how a RAW file's orientation is combined with that of its preview. Nearly
 * all inputs start from fixtures::exif_orientation_block, which is wrapped in a container by the
 * fixtures or by the two builders here, webp_with_exif and cr3. Malformed input is expected to
 * give nullopt, or to end the box walk, rather than to yield a guessed value.
 */
#include <gtest/gtest.h>

#include "core/decode/image_source.h"
#include "core/decode/image_source/fixtures.h"
#include "support/test_support.h"

using namespace quillo_core::image_source;
using fixtures::Bytes;

namespace {

// These bytes open the payload of the uuid box in which cr3 places CMT1; the lookup has to match
// them.
const std::uint8_t kCanonUuid[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                     0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};

// Appends an EXIF chunk to a finished WebP file, then corrects the size in the RIFF header.
Bytes webp_with_exif(const Bytes& webp, const Bytes& tiff, bool prefix) {
    Bytes out = webp;
    out.insert(out.end(), {'E', 'X', 'I', 'F'});
    Bytes payload = prefix ? Bytes{'E', 'x', 'i', 'f', 0, 0} : Bytes{};
    fixtures::append(payload, tiff);
    const auto n = static_cast<std::uint32_t>(payload.size());
    // RIFF sizes are little-endian, so the big-endian fixtures::put32 cannot be used.
    out.insert(out.end(), {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)});
    fixtures::append(out, payload);
    // RIFF chunks start at even offsets. The pad byte is not counted in the chunk size `n`, but it
    // does count in the RIFF size, so it must be added before that is computed.
    if (n % 2) out.push_back(0);
    // The RIFF size leaves out the 8 bytes of "RIFF" and the size field itself.
    const auto riff = static_cast<std::uint32_t>(out.size() - 8);
    out[4] = std::uint8_t(riff), out[5] = std::uint8_t(riff >> 8), out[6] = std::uint8_t(riff >> 16),
    out[7] = std::uint8_t(riff >> 24);
    return out;
}

// Builds ftyp, free, moov and mdat boxes, with `cmt1` inside the last of three uuid boxes in moov.
// With `canon_uuid` false the box is still there but its identifier no longer matches.
Bytes cr3(const Bytes& cmt1, bool canon_uuid = true) {
    Bytes ftyp;
    fixtures::put_str(ftyp, "crx ");
    fixtures::put32(ftyp, 1);
    // A uuid box of sufficient length but with another identifier, which the lookup must pass
    // over.
    Bytes other(16, 0xAB);
    other.push_back(1);
    Bytes canon(kCanonUuid, kCanonUuid + 16);
    // Flips a single bit, 0x85 to 0x84, so a comparison that left out the first byte would be
    // noticed.
    if (!canon_uuid) canon[0] ^= 1;
    // CNCV comes before CMT1, so the search within the uuid box has to walk past a sibling.
    fixtures::append(canon, fixtures::box("CNCV", Bytes(8, 1)));
    fixtures::append(canon, fixtures::box("CMT1", cmt1));
    Bytes moov = fixtures::box("uuid", Bytes(4, 0));  // too short to be the one
    fixtures::append(moov, fixtures::box("uuid", other));
    fixtures::append(moov, fixtures::box("uuid", canon));
    Bytes file = fixtures::box("ftyp", ftyp);
    fixtures::append(file, fixtures::box("free", Bytes(10, 0)));
    fixtures::append(file, fixtures::box("moov", moov));
    fixtures::append(file, fixtures::box("mdat", Bytes(64, 0x55)));
    return file;
}

TEST(ExifOrientation, ValueTypes) {
    const Bytes jpeg = fixtures::encode_jpeg_solid(16, 16);
    EXPECT_EQ(exif_orientation(fixtures::with_exif(jpeg, fixtures::exif_orientation_block(6, 3))), 6);
    EXPECT_EQ(exif_orientation(fixtures::with_exif(jpeg, fixtures::exif_orientation_block(8, 1))), 8);
    EXPECT_EQ(exif_orientation(fixtures::with_exif(jpeg, fixtures::exif_orientation_block(3, 4))), 3);
    EXPECT_EQ(exif_orientation(fixtures::with_exif(jpeg, fixtures::exif_orientation_block(6, 5))), std::nullopt)
        << "RATIONAL is not an orientation";
    EXPECT_EQ(exif_orientation(jpeg), std::nullopt);
    // Little-endian blocks read the same.
    Bytes le{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The block is passed bare, without a container, and is read as a TIFF file. Its entry has tag
    // bytes 12 01, which is 0x0112 or 274, and the value 5.
    EXPECT_EQ(exif_orientation(le), 5);
}

TEST(ExifOrientation, Containers) {
    quillo_test::TempDir dir;
    // The value 7 differs from the 6 used for the TIFF file, so the two sources cannot be
    // confused.
    const Bytes tiff_block = fixtures::exif_orientation_block(7);
    const Bytes px = fixtures::solid(8, 8, {1, 2, 3, 255});
    EXPECT_EQ(exif_orientation(fixtures::encode_tiff(dir.path(), px, 8, 8, false, 6)), 6) << "TIFF file";
    EXPECT_EQ(exif_orientation(fixtures::encode_png(px, 8, 8, tiff_block)), 7) << "PNG eXIf";
    EXPECT_EQ(exif_orientation(fixtures::encode_png(px, 8, 8)), std::nullopt);
    const Bytes webp = fixtures::encode_webp(px, 8, 8);
    EXPECT_EQ(exif_orientation(webp_with_exif(webp, tiff_block, false)), 7) << "WebP EXIF";
    EXPECT_EQ(exif_orientation(webp_with_exif(webp, tiff_block, true)), 7) << "WebP EXIF with Exif prefix";
    // raw_container_orientation does read this layout; see Cr3CanonBox.
    EXPECT_EQ(exif_orientation(cr3(tiff_block)), std::nullopt) << "CR3 keeps its EXIF in CMT1, not in an item";
    EXPECT_EQ(exif_orientation(Bytes{'G', 'I', 'F', '8', '9', 'a'}), std::nullopt);
}

TEST(ExifOrientation, HeifExifItem) {
    const Bytes px = fixtures::solid(64, 64, {10, 200, 30, 255});
    // Bootstrap installs libheif with its HEVC encoder (heif-enc needs it too).
    QUILLO_NEED_FIXTURES(heif_have_encoder_for_format(heif_compression_HEVC)
                             ? std::nullopt
                             : std::optional<std::string>("no HEVC encoder in libheif: run scripts/bootstrap"));
    const auto ctx = heif_context_alloc();
    heif_encoder* enc = nullptr;
    heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc);
    heif_image* img = nullptr;
    heif_image_create(64, 64, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
    heif_image_add_plane(img, heif_channel_interleaved, 64, 64, 8);
    heif_image_handle* handle = nullptr;
    heif_context_encode_image(ctx, img, enc, nullptr, &handle);
    // The TIFF block starts at offset 6 of this payload, after the "Exif" header.
    Bytes exif{'E', 'x', 'i', 'f', 0, 0};
    fixtures::append(exif, fixtures::exif_orientation_block(8));
    // The metadata attaches to the encoded image's handle, so it can be added only after encoding,
    // and it must be added before the context is written.
    heif_context_add_exif_metadata(ctx, handle, exif.data(), static_cast<int>(exif.size()));
    Bytes out;
    heif_writer writer{};
    writer.writer_api_version = 1;
    // libheif hands over the output through this callback; `user` is the pointer to `out` given to
    // heif_context_write.
    writer.write = [](heif_context*, const void* data, size_t size, void* user) {
        auto* o = static_cast<Bytes*>(user);
        o->insert(o->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
    };
    heif_context_write(ctx, &writer, &out);
    heif_image_handle_release(handle);
    heif_image_release(img);
    heif_encoder_release(enc);
    heif_context_free(ctx);
    // No encoding options were passed, so no rotation was requested and the 8 comes from the Exif
    // item.
    EXPECT_EQ(exif_orientation(out), 8);
}

TEST(ExifOrientation, MalformedBlocksGiveNone) {
    const Bytes jpeg = fixtures::encode_jpeg_solid(16, 16);
    Bytes good = fixtures::exif_orientation_block(6);
    struct Case {
        const char* name;
        std::size_t at;
        std::uint8_t value;
    } cases[] = {
        {"ifd offset past the end", 7, 0xF0},
        {"entry count past the end", 9, 0x40},
        {"wrong magic", 3, 43},
        {"zero count", 17, 0},
    };
    for (const auto& c : cases) {
        Bytes bad = good;
        bad[c.at] = c.value;
        // Inside a JPEG, a bad offset can point past the block yet still within the file, so reads
        // must be bounded by the segment. The next check covers the bare block.
        EXPECT_EQ(exif_orientation(fixtures::with_exif(jpeg, bad)), std::nullopt) << c.name;
        EXPECT_EQ(exif_orientation(bad), std::nullopt) << c.name;
    }
    // A value stored away from the entry, at an offset past the end.
    Bytes far = good;
    far[17] = 3;  // three SHORTs no longer fit in the entry
    // Three SHORTs need 6 bytes and the field holds 4, so the field is read as an offset:
    // 0x7F060000.
    far[18] = 0x7F;
    EXPECT_EQ(exif_orientation(far), std::nullopt);
    // An APP1 too short for its own "Exif" header, with the header's bytes
    // (and a whole block) right after it.
    Bytes short_app1{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02, 'E', 'x', 'i', 'f', 0, 0};
    fixtures::append(short_app1, good);
    // Reading past the segment's end would find the block and answer 6.
    EXPECT_EQ(exif_orientation(short_app1), std::nullopt);
    // An APP1 whose length runs past the file.
    Bytes cut = fixtures::with_exif(jpeg, good);
    // Twenty bytes keep SOI, the APP1 marker and length, the "Exif" header and the 8-byte TIFF
    // header; the IFD is gone. The segment's length of 34 would need the file to reach offset 38.
    cut.resize(20);
    EXPECT_EQ(exif_orientation(cut), std::nullopt);
}

TEST(IsoBoxes, SizeRules) {
    // Renders each box as type and payload size, so a whole walk compares as a list of strings.
    auto types = [](const Bytes& b) {
        std::vector<std::string> out;
        Boxes boxes(b);
        while (auto box = boxes.next()) out.push_back(std::string(box->type) + ":" + std::to_string(box->payload.size()));
        return out;
    };
    Bytes two = fixtures::box("ftyp", Bytes(4, 0));
    fixtures::append(two, fixtures::box("moov", Bytes(3, 0)));
    // The payload size leaves out the 8-byte header: a box of 12 bytes shows as 4.
    EXPECT_EQ(types(two), (std::vector<std::string>{"ftyp:4", "moov:3"}));

    // A 32-bit size of 1 means that a 64-bit size follows the type. Here it is 20: a 16-byte
    // header and 4 bytes of payload.
    Bytes large{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 20, 1, 2, 3, 4};
    EXPECT_EQ(types(large), (std::vector<std::string>{"mdat:4"}));
    Bytes large_small = large;
    large_small[15] = 15;  // under the 16-byte header
    EXPECT_TRUE(types(large_small).empty());

    Bytes to_end = fixtures::box("free", {});
    // A size of 0 makes the box run to the end of the buffer, so its payload is the 3 bytes left.
    fixtures::append(to_end, Bytes{0, 0, 0, 0, 'm', 'd', 'a', 't', 9, 9, 9});
    EXPECT_EQ(types(to_end), (std::vector<std::string>{"free:0", "mdat:3"}));

    Bytes tiny = fixtures::box("free", {});
    fixtures::append(tiny, Bytes{0, 0, 0, 7, 'b', 'a', 'd', ' '});
    // A well-formed box after the bad one must not be reported, since a bad size leaves the next
    // position unknown.
    fixtures::append(tiny, fixtures::box("skip", {}));
    EXPECT_EQ(types(tiny), (std::vector<std::string>{"free:0"})) << "a size under 8 ends the walk";

    Bytes past = fixtures::box("free", {});
    // The box claims 99 bytes where 9 are left.
    fixtures::append(past, Bytes{0, 0, 0, 99, 'm', 'o', 'o', 'v', 0});
    EXPECT_EQ(types(past), (std::vector<std::string>{"free:0"}));
    EXPECT_TRUE(types(Bytes{0, 0, 0}).empty());
}

TEST(RawOrientation, Cr3CanonBox) {
    EXPECT_EQ(raw_container_orientation(cr3(fixtures::exif_orientation_block(8))), 8);
    EXPECT_EQ(raw_container_orientation(cr3(fixtures::exif_orientation_block(8), false)), std::nullopt);
    Bytes no_ftyp = cr3(fixtures::exif_orientation_block(8));
    // Byte 4 is the first letter of the first box's type, which turns "ftyp" into "xtyp".
    no_ftyp[4] = 'x';
    EXPECT_EQ(raw_container_orientation(no_ftyp), std::nullopt);
    // TIFF-based RAW files answer from their own first IFD.
    EXPECT_EQ(raw_container_orientation(fixtures::exif_orientation_block(6)), 6);
}

TEST(RawOrientation, PreviewRule) {
    const Bytes jpeg = fixtures::encode_jpeg_solid(16, 16);
    const Bytes own6 = fixtures::with_exif(jpeg, fixtures::exif_orientation_block(6));
    const Bytes own1 = fixtures::with_exif(jpeg, fixtures::exif_orientation_block(1));
    const Bytes raw6 = fixtures::exif_orientation_block(6);
    const Bytes raw8 = cr3(fixtures::exif_orientation_block(8));
    const Bytes raw3 = fixtures::exif_orientation_block(3);
    const Bytes plain(64, 0);
    struct Case {
        const char* name;
        // The cases hold references, so the byte vectors above must be named variables that
        // outlive the table.
        const Bytes& raw;
        const Bytes& preview;
        // The preview size is passed as an argument; the JPEGs themselves are all 16 by 16.
        std::uint32_t w, h;
        std::uint16_t expected;
    } cases[] = {
        {"own orientation wins", raw3, own6, 600, 400, 6},
        {"own 6 on a portrait preview still turns", raw6, own6, 400, 600, 6},
        {"portrait preview is already turned", raw6, jpeg, 400, 600, 1},
        {"CR3 portrait preview", raw8, own1, 400, 600, 1},
        {"landscape preview takes the container's", raw6, own1, 600, 400, 6},
        {"half turn applies to portrait too", raw3, jpeg, 400, 600, 3},
        {"nothing known", plain, jpeg, 600, 400, 1},
    };
    // A preview's own orientation other than 1 decides. An own value of 1 counts like none: with
    // container value 6, a 600 by 400 preview gets 6, while a 400 by 600 one is taken as already
    // turned and gets 1. A half turn keeps the sides, so 3 applies to either shape.
    for (const auto& c : cases) EXPECT_EQ(orientation_for_raw(c.raw, c.preview, c.w, c.h), c.expected) << c.name;
}

}  // namespace
