/*
 * Runs the Photoshop decoder and the image-resource readers and rewriters on documents assembled
 * in memory. A test fills in a PsdSpec, often starting from rgb(), has the fixtures turn it into
 * bytes, and then compares single pixels through px() or the refusal reason through kind_of().
 * Damaged inputs are made by patching or cutting a good document at fixed offsets, so those
 * offsets depend on the colour, resource and layer sections being empty. The later tests fill the
 * resource section and check which blocks are found, replaced, removed or refused, and that the
 * composite survives.
 */
#include "core/decode/psd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/decode/image_source/fixtures.h"

using namespace quillo_core::psd;
using fixtures::Bytes;
using fixtures::PsdSpec;
using Kind = PsdError::Kind;

namespace {

// Two pixels wide, two high: red, green / blue, black (not flat).
std::vector<Bytes> four_colours() { return {{255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}}; }

// The channel count follows the number of planes, so passing two, four or five planes declares
// that many channels. The count has to be read before the planes are moved into the spec, or it
// would be 0.
PsdSpec rgb(std::vector<Bytes> planes = four_colours()) {
    PsdSpec s;
    s.width = 2, s.height = 2, s.channels = static_cast<std::uint16_t>(planes.size());
    s.planes = std::move(planes);
    return s;
}

// A layer section body: a big-endian layer-information length of 2, then the 16-bit layer count
// -1. In the PSD format a negative count says that the first extra channel holds the transparency
// of the merged image.
Bytes negative_layer_count() { return {0, 0, 0, 2, 0xFF, 0xFF}; }

// Pixels are stored row by row, four bytes each, so in a 2 x 2 image index 2 is the left pixel of
// the second row. The index is not checked against the size.
std::array<std::uint8_t, 4> px(const PsdImage& img, std::size_t i) {
    return {img.rgba[i * 4], img.rgba[i * 4 + 1], img.rgba[i * 4 + 2], img.rgba[i * 4 + 3]};
}

// No value means that the document decoded, which lets one table hold accepted and refused
// documents.
std::optional<Kind> kind_of(const Bytes& doc) {
    const auto r = decode_psd(doc);
    if (r) return std::nullopt;
    return r.error().kind;
}

TEST(Psd, MessagesAreExact) {
    EXPECT_EQ(PsdError{Kind::NotPsd}.message(), "not a Photoshop file");
    EXPECT_EQ(PsdError{Kind::Malformed}.message(), "malformed or truncated Photoshop file");
    EXPECT_EQ(PsdError{Kind::Compressed}.message(), "ZIP-compressed composite is not supported");
    EXPECT_EQ(PsdError{Kind::NoComposite}.message(),
              "PSD has no usable merged composite (saved without \"Maximize compatibility\")");
}

TEST(Psd, RefusalTable) {
    // With empty sections the layout is fixed: signature at 0, version at 4, channels at 12,
    // height at 14, depth at 22, section lengths at 26, 30 and 34, and the compression field at
    // 38. The patches and cuts below rely on these offsets.
    const Bytes good = fixtures::build_psd(rgb());
    auto patched = [&](std::size_t at, std::initializer_list<std::uint8_t> v) {
        Bytes b = good;
        std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
    PsdSpec huge = rgb();
    // 20001 x 20000 is 400,020,000 pixels and is refused as NotPsd. Exactly 400,000,000 pixels
    // gets past that check in HugeDeclaredSizeAllocatesNothing, where the refusal is Malformed, so
    // the limit lies between the two.
    huge.width = 20001, huge.height = 20000;
    PsdSpec zip2 = rgb(), zip3 = rgb();
    // In the PSD format 0 is raw, 1 is PackBits, and 2 and 3 are ZIP without and with prediction.
    zip2.compression = 2, zip3.compression = 3;
    PsdSpec cmyk_mode5 = rgb(), duo6 = rgb();
    cmyk_mode5.mode = 5, duo6.mode = 6;
    PsdSpec unknown_mode = rgb();
    unknown_mode.mode = 11;
    struct Case {
        const char* name;
        Bytes doc;
        std::optional<Kind> kind;
    } cases[] = {
        {"good", good, std::nullopt},
        {"25 bytes", cut(25), Kind::NotPsd},
        {"26-byte header without lengths", cut(26), Kind::Malformed},
        {"signature", patched(0, {'8', 'B', 'P', 'X'}), Kind::NotPsd},
        {"version 3", patched(4, {0, 3}), Kind::NotPsd},
        {"no channels", patched(12, {0, 0}), Kind::NotPsd},
        {"zero height", patched(14, {0, 0, 0, 0}), Kind::NotPsd},
        {"depth 4", patched(22, {0, 4}), Kind::NotPsd},
        {"20001 x 20000", fixtures::build_psd(huge), Kind::NotPsd},
        {"colour data past the end", patched(26, {0, 1, 0, 0}), Kind::Malformed},
        {"resources past the end", patched(30, {0, 0, 1, 0}), Kind::Malformed},
        {"layer section past the end", patched(34, {0, 0, 1, 0}), Kind::Malformed},
        {"no compression field", cut(38), Kind::Malformed},
        {"raw plane cut short", cut(good.size() - 1), Kind::Malformed},
        {"compression 2", fixtures::build_psd(zip2), Kind::Compressed},
        {"compression 3", fixtures::build_psd(zip3), Kind::Compressed},
        {"mode 5", fixtures::build_psd(cmyk_mode5), Kind::NotPsd},
        {"mode 6", fixtures::build_psd(duo6), Kind::NotPsd},
        {"unknown mode", fixtures::build_psd(unknown_mode), Kind::NotPsd},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_of(c.doc), c.kind) << c.name;
}

TEST(Psd, BlankCompositeTable) {
    // One red sample is lo and the other eleven colour samples are hi. A spread of 2 (253 to 255)
    // still counts as blank, while a spread of 3 (252 to 255) decodes. The row of zeros shows that
    // plain black is as blank as white.
    struct Case {
        std::uint8_t lo, hi;
        bool decodes;
    } cases[] = {{255, 255, false}, {254, 255, false}, {253, 255, false}, {252, 255, true}, {0, 0, false}};
    for (const auto& c : cases) {
        const auto r = decode_psd(fixtures::build_psd(rgb({{c.lo, c.hi, c.hi, c.hi}, {c.hi, c.hi, c.hi, c.hi},
                                                           {c.hi, c.hi, c.hi, c.hi}})));
        // Without the casts the bytes would be printed as characters.
        EXPECT_EQ(r.has_value(), c.decodes) << int(c.lo) << ".." << int(c.hi);
        if (!r) {
            EXPECT_EQ(r.error().kind, Kind::NoComposite);
        }
    }
}

TEST(Psd, RgbRawAndPackBitsAndPsb) {
    // Version 1 is PSD and 2 is PSB, whose layer section length and PackBits row counts are wider.
    // The four combinations must give the same pixels.
    for (std::uint16_t version : {1, 2})
        for (std::uint16_t compression : {0, 1}) {
            PsdSpec s = rgb();
            s.version = version, s.compression = compression;
            const auto r = decode_psd(fixtures::build_psd(s));
            // The streamed message is evaluated on failure alone, so error() is not asked of a
            // successful result.
            ASSERT_TRUE(r) << version << "/" << compression << ": " << r.error().message();
            EXPECT_EQ(r->width, 2u);
            EXPECT_EQ(r->height, 2u);
            EXPECT_EQ(px(*r, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
            EXPECT_EQ(px(*r, 1), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
            EXPECT_EQ(px(*r, 2), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
            EXPECT_EQ(px(*r, 3), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
        }
}

TEST(Psd, DepthsAndModes) {
    // 16 bits: the high byte of each big-endian sample.
    PsdSpec d16 = rgb({{0xFF, 0x01, 0x00, 0xFF, 0x12, 0x34, 0x00, 0x00},
                       {0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00},
                       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}});
    // At this depth each 8-byte plane holds four samples. Red at pixel 2 is 0x1234 and must come
    // out as 0x12; taking the low byte would give 0x34.
    d16.depth = 16;
    auto r = decode_psd(fixtures::build_psd(d16));
    ASSERT_TRUE(r);
    EXPECT_EQ(px(*r, 0)[0], 0xFF);
    EXPECT_EQ(px(*r, 1)[1], 0x80);
    EXPECT_EQ(px(*r, 2)[0], 0x12);

    // 32 bits: linear floats through the sRGB transfer; 0.5 becomes 188,
    // non-finite values 0, out-of-range values clamp.
    auto be = [](float f) {
        // The float's bits are copied into an integer and written out by shifting, so the result
        // is big-endian whatever the byte order of the host.
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        return Bytes{std::uint8_t(u >> 24), std::uint8_t(u >> 16), std::uint8_t(u >> 8), std::uint8_t(u)};
    };
    Bytes red;
    // One value for each pixel in order. The sRGB curve takes 0.5 to about 0.7354, and 0.7354 x
    // 255 = 187.5 rounds to 188.
    for (float f : {0.5f, NAN, 2.0f, 0.001f}) fixtures::append(red, be(f));
    Bytes zero;
    // Four floats of four bytes, so the green and blue planes match the 16 bytes of the red one.
    for (int i = 0; i < 4; ++i) fixtures::append(zero, be(0.0f));
    PsdSpec d32 = rgb({red, zero, zero});
    d32.depth = 32;
    r = decode_psd(fixtures::build_psd(d32));
    ASSERT_TRUE(r);
    EXPECT_EQ(px(*r, 0)[0], 188);
    EXPECT_EQ(px(*r, 1)[0], 0);
    EXPECT_EQ(px(*r, 2)[0], 255);
    EXPECT_EQ(px(*r, 3)[0], 3) << "12.92 x 0.001 x 255 = 3.29";

    // Bitmap: one bit a pixel, most significant first, set is black.
    PsdSpec bitmap;
    // Ten pixels at one bit each take two bytes a row, which leaves six padding bits at the end
    // that must not turn into pixels.
    bitmap.width = 10, bitmap.height = 1, bitmap.channels = 1, bitmap.depth = 1, bitmap.mode = 0;
    bitmap.planes = {{0b10100000, 0b01000000}};
    for (std::uint16_t c : {0, 1}) {
        bitmap.compression = c;
        r = decode_psd(fixtures::build_psd(bitmap));
        ASSERT_TRUE(r);
        // The first byte has bits set at pixels 0 and 2, and the second byte's second bit is pixel
        // 9, so those three are black and the rest white.
        const std::uint8_t want[10] = {0, 255, 0, 255, 255, 255, 255, 255, 255, 0};
        for (int i = 0; i < 10; ++i) EXPECT_EQ(px(*r, i)[0], want[i]) << i;
        EXPECT_EQ(px(*r, 9)[3], 255);
    }

    // Greyscale, multichannel and duotone read the first plane for all three.
    for (std::uint16_t mode : {1, 7, 8}) {
        // A single plane, so the document declares one channel. Pixel 2 holds 30, which must
        // appear in red, green and blue alike.
        PsdSpec g = rgb({{10, 20, 30, 40}});
        g.mode = mode;
        r = decode_psd(fixtures::build_psd(g));
        ASSERT_TRUE(r) << mode;
        EXPECT_EQ(px(*r, 2), (std::array<std::uint8_t, 4>{30, 30, 30, 255})) << mode;
    }

    // Indexed: red, green and blue tables of 256 entries each.
    PsdSpec idx = rgb({{0, 1, 2, 1}});
    idx.mode = 2;
    idx.colour_data.assign(768, 0);
    // The tables follow one another, so an index is looked up at i, 256 + i and 512 + i. Index 1
    // has red 200 alone; index 2 has green 100 and blue 50.
    idx.colour_data[1] = 200, idx.colour_data[256 + 2] = 100, idx.colour_data[512 + 2] = 50;
    r = decode_psd(fixtures::build_psd(idx));
    ASSERT_TRUE(r);
    EXPECT_EQ(px(*r, 1), (std::array<std::uint8_t, 4>{200, 0, 0, 255}));
    EXPECT_EQ(px(*r, 2), (std::array<std::uint8_t, 4>{0, 100, 50, 255}));
    // A short table makes every pixel black, which is a flat composite.
    idx.colour_data.resize(767);
    // 767 bytes is one short of the 3 x 256 needed, and the table is then not used at all, not
    // even for entries that lie inside it.
    EXPECT_EQ(kind_of(fixtures::build_psd(idx)), Kind::NoComposite);

    // CMYK as stored: red = c x k / 255, truncating.
    PsdSpec cmyk = rgb({{255, 100, 0, 0}, {0, 100, 0, 0}, {0, 100, 0, 0}, {255, 255, 255, 255}});
    // Stored values are inverted ink, with 255 meaning none. Pixel 0 has cyan 255, magenta and
    // yellow 0 and black 255, which gives 255 x 255 / 255 = 255 for red and 0 for the other two.
    cmyk.mode = 4;
    r = decode_psd(fixtures::build_psd(cmyk));
    ASSERT_TRUE(r);
    EXPECT_EQ(px(*r, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(px(*r, 1), (std::array<std::uint8_t, 4>{100, 100, 100, 255}));
    cmyk.planes[3] = {128, 128, 128, 128};
    r = decode_psd(fixtures::build_psd(cmyk));
    ASSERT_TRUE(r);
    EXPECT_EQ(px(*r, 1)[0], 50) << "100 x 128 / 255 = 50.2";

    // Lab: full lightness is white, none is black.
    PsdSpec lab = rgb({{255, 0, 255, 0}, {128, 128, 128, 128}, {128, 128, 128, 128}});
    // The second and third planes hold 128, the neutral value for both colour axes, so the result
    // depends on lightness alone.
    lab.mode = 9;
    r = decode_psd(fixtures::build_psd(lab));
    ASSERT_TRUE(r);
    EXPECT_EQ(px(*r, 0), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(px(*r, 1), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));

    // An RGB document with two channels: the missing blue plane reads as 0.
    r = decode_psd(fixtures::build_psd(rgb({{255, 0, 9, 9}, {0, 255, 9, 9}})));
    ASSERT_TRUE(r);
    EXPECT_EQ(px(*r, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
}

// Covers when a channel beyond the colour planes becomes alpha. A negative layer count settles it
// for RGB and CMYK. Without one, an RGB document needs zero samples that lie over black pixels,
// and a CMYK document stays opaque.
TEST(Psd, TransparencyTable) {
    // Pixels: red, green, black, black.
    const Bytes r{255, 0, 0, 0}, g{0, 255, 0, 0}, b{0, 0, 0, 0};
    struct Case {
        const char* name;
        Bytes extra;
        bool negative;
        std::uint16_t mode;
        std::array<std::uint8_t, 4> alphas;
    } cases[] = {
        {"negative count uses it even under colour", {7, 0, 9, 255}, true, 3, {7, 0, 9, 255}},
        {"zero under black reads as a mask", {255, 255, 0, 0}, false, 3, {255, 255, 0, 0}},
        {"zero under colour: opaque", {0, 255, 0, 0}, false, 3, {255, 255, 255, 255}},
        {"no zero at all: opaque", {9, 9, 9, 9}, false, 3, {255, 255, 255, 255}},
        {"CMYK fifth channel without negative count", {255, 255, 0, 0}, false, 4, {255, 255, 255, 255}},
        {"CMYK fifth channel with negative count", {255, 255, 0, 0}, true, 4, {255, 255, 0, 0}},
    };
    for (const auto& c : cases) {
        // The CMYK planes also give two coloured pixels followed by two black ones (their fourth
        // plane is 0 there), so the zeros in the extra channel lie over black as in the RGB mask
        // row. The different outcome therefore comes from the mode.
        PsdSpec s = c.mode == 3 ? rgb({r, g, b, c.extra})
                                : rgb({{0, 255, 255, 255}, {255, 0, 255, 255}, {255, 255, 255, 255},
                                       {255, 255, 0, 0}, c.extra});
        // rgb() sets the size and planes; the mode has to be assigned here for the CMYK rows.
        s.mode = c.mode;
        if (c.negative) s.layers = negative_layer_count();
        const auto img = decode_psd(fixtures::build_psd(s));
        ASSERT_TRUE(img) << c.name << ": " << img.error().message();
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(px(*img, i)[3], c.alphas[i]) << c.name << " pixel " << i;
    }
    // A layer-information length of 0 makes the count unread.
    PsdSpec s = rgb({r, g, b, {7, 0, 9, 255}});
    // The first four bytes are the zero length and the 0xFF pair stands where a count of -1 would
    // be. The extra channel has its zero over the green pixel, so without the count it is not
    // taken for alpha and pixel 0 stays at 255, not 7.
    s.layers = {0, 0, 0, 0, 0xFF, 0xFF};
    const auto img = decode_psd(fixtures::build_psd(s));
    ASSERT_TRUE(img);
    EXPECT_EQ(px(*img, 0)[3], 255);
}

TEST(Psd, ExtraChannelTestSamplesAbout4000Pixels) {
    // 8,000 pixels: every second pixel is sampled (4,000 samples). Zero
    // alpha on black at the odd pixels only is never seen.
    const std::size_t n = 8000;
    // Three black colour planes and one extra plane. Black everywhere means that the answers below
    // depend on how many zeros are sampled, until a colour is put in.
    std::vector<Bytes> planes(4, Bytes(n, 0));
    for (std::size_t i = 0; i < n; ++i) planes[3][i] = (i % 2) ? 0 : 255;
    planes[0].assign(n, 0);
    EXPECT_FALSE(extra_channel_is_transparency(planes, 4, 3, 8, n));
    // 81 zero samples of 4,000 exceed one in fifty (50 x 81 > 3,999).
    for (std::size_t i = 0; i < 81; ++i) planes[3][i * 2] = 0;
    // The zeros sit at even positions 0 to 160, which are the ones sampled.
    EXPECT_TRUE(extra_channel_is_transparency(planes, 4, 3, 8, n));
    // 79 do not (50 x 79 = 3,950).
    for (std::size_t i = 79; i < 81; ++i) planes[3][i * 2] = 255;
    EXPECT_FALSE(extra_channel_is_transparency(planes, 4, 3, 8, n));
    // A colour under a zero sample refuses.
    for (std::size_t i = 0; i < 81; ++i) planes[3][i * 2] = 0;
    // Position 80 is one of the 81 sampled zeros, so a single faint green value there is enough to
    // turn the answer around.
    planes[1][40 * 2] = 1;
    EXPECT_FALSE(extra_channel_is_transparency(planes, 4, 3, 8, n));
    // Depth 1, fewer than four planes, other colour counts, no pixels.
    planes[1][40 * 2] = 0;
    // The planes are back to 81 zeros over black, which was accepted above, so each refusal comes
    // from the one argument that differs.
    EXPECT_FALSE(extra_channel_is_transparency(planes, 4, 3, 1, n));
    EXPECT_FALSE(extra_channel_is_transparency(planes, 3, 3, 8, n));
    EXPECT_FALSE(extra_channel_is_transparency(planes, 4, 4, 8, n));
    EXPECT_FALSE(extra_channel_is_transparency(planes, 4, 3, 8, 0));
    // 16-bit planes read their high bytes; positions past a plane's end are 0.
    std::vector<Bytes> short16{Bytes(4, 0), Bytes(4, 0), Bytes(4, 0), Bytes{0x00, 0xFF, 0x01, 0x00}};
    // Three pixels of 16 bits need 6 bytes but each plane has 4. The extra channel reads 0x00,
    // then 0x01, then 0 past the end, so two of its three samples are zero.
    EXPECT_TRUE(extra_channel_is_transparency(short16, 4, 3, 16, 3));
}

// PackBits headers: 0 to 127 copies the next n + 1 bytes, 129 to 255 repeats the next byte 257 - n
// times, and 128 does nothing.
TEST(Psd, PackBitsEdges) {
    // Planes of 4 bytes (2 x 2); each channel one stream over its rows.
    auto doc_with_streams = [](const Bytes& red_stream, std::uint16_t red_rows) {
        PsdSpec s = rgb();
        Bytes b = fixtures::build_psd(s);
        // Rebuild the composite by hand after the compression field.
        const std::size_t comp = 26 + 4 + 4 + 4;
        // Offset 38 is where the compression field starts: a 26-byte header and three empty
        // sections of four length bytes. Cutting here drops that field with the planes, and all of
        // it is written again below.
        b.resize(comp);
        fixtures::put16(b, 1);
        // There is one 16-bit byte count for each row of each channel, six in all. The whole red
        // stream is booked on its first row, so the decoder has to add up a channel's counts and
        // let data cross rows.
        fixtures::put16(b, red_rows), fixtures::put16(b, 0);  // red rows: all in the first count
        for (int i = 0; i < 4; ++i) fixtures::put16(b, 3);
        fixtures::append(b, red_stream);
        // Green and blue: a literal of two bytes (0, 9), a no-op (0x80) and a run of two (0xFF, 7)
        // give the four bytes 0, 9, 7, 7. The stream is six bytes long, matching two row counts of
        // 3.
        for (int i = 0; i < 2; ++i) fixtures::append(b, {1, 0, 9, 0x80, 0xFF, 7});
        return b;
    };
    // Literal 2, then a run of 3 (past the plane's end): still the plane.
    const Bytes past{1, 200, 100, 0xFE, 50};
    // The header 1 copies 200 and 100, and 0xFE repeats 50 three times. That is five bytes for a
    // four-byte plane, and the surplus one is dropped.
    auto r = decode_psd(doc_with_streams(past, static_cast<std::uint16_t>(past.size())));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(px(*r, 0)[0], 200);
    EXPECT_EQ(px(*r, 3)[0], 50);
    // A stream that stops short of the plane.
    const Bytes shortage{1, 200, 100};
    // Two decoded bytes out of four: the rest is not filled in with zeros.
    EXPECT_EQ(kind_of(doc_with_streams(shortage, 3)), Kind::Malformed);
    // A run header with its byte cut off by the channel's length.
    const Bytes cut{1, 200, 100, 0xFE};
    // The file does go on after 0xFE, with the green stream, but a run must not take its byte from
    // the next channel.
    EXPECT_EQ(kind_of(doc_with_streams(cut, 4)), Kind::Malformed);
    // Row counts that run past the file.
    EXPECT_EQ(kind_of(doc_with_streams(past, 5000)), Kind::Malformed);
}

TEST(Psd, HugeDeclaredSizeAllocatesNothing) {
    // 20,000 x 20,000 with run-length rows of zero bytes: refused before any
    // plane is allocated (the test would otherwise take 400 MB per plane).
    PsdSpec s;
    // 400,000,000 pixels is the size that still passes the header check, so the refusal must come
    // from the row counts.
    s.width = 20000, s.height = 20000, s.channels = 3, s.compression = 1;
    Bytes b = fixtures::build_psd(s);
    // 120,000 more zero bytes, room for one 16-bit count for each of the 20,000 rows in three
    // channels.
    b.resize(b.size() + std::size_t{3} * 20000 * 2, 0);
    EXPECT_EQ(kind_of(b), Kind::Malformed);
}

Bytes doc_with_resources(const Bytes& resources) {
    PsdSpec s = rgb();
    s.resources = resources;
    return fixtures::build_psd(s);
}

TEST(Psd, ResourceLookups) {
    const Bytes exif{1, 2, 3, 4, 5}, xmp{'<', 'x', '/', '>', ' ', ' ', '!'};
    // Resource 1058 holds EXIF and 1060 holds XMP. Both payloads have an odd length, so the blocks
    // after them are found only if the padding byte is stepped over.
    Bytes res = fixtures::resource(1000, {9, 9, 9}, "ab");
    // "MeSa" is accepted as a block signature next to "8BIM", and the name "x" must be skipped to
    // reach the data.
    fixtures::append(res, fixtures::resource(1058, exif, "x", "MeSa"));
    fixtures::append(res, fixtures::resource(1060, xmp));
    fixtures::append(res, fixtures::resource(1060, {'n', 'o'}));
    const Bytes doc = doc_with_resources(res);
    EXPECT_EQ(exif_bytes(doc), exif);
    EXPECT_EQ(xmp_packet(doc), xmp) << "the first XMP block";
    // The section comes back as stored, with padding and the second XMP block, but without its
    // length field.
    EXPECT_EQ(image_resources(doc), res);
    EXPECT_TRUE(decode_psd(doc)) << "resources do not disturb the composite";

    // Up to three trailing bytes end the walk normally.
    Bytes trailing = res;
    trailing.insert(trailing.end(), {0, 0});
    EXPECT_EQ(exif_bytes(doc_with_resources(trailing)), exif);

    Bytes bad = fixtures::resource(1000, {1});
    // The EXIF block itself is well formed apart from its signature. "8BIX" is not accepted, so
    // the walk fails there and yields nothing.
    fixtures::append(bad, fixtures::resource(1058, exif, "", "8BIX"));
    EXPECT_EQ(exif_bytes(doc_with_resources(bad)), std::nullopt);
    Bytes overlong = fixtures::resource(1058, exif);
    // An empty name takes two bytes, so the data size is at 8 to 11. Setting byte 10 turns 5 into
    // 0x7F05, which is 32,517 bytes.
    overlong[10] = 0x7F;  // data size past the section
    EXPECT_EQ(exif_bytes(doc_with_resources(overlong)), std::nullopt);
    EXPECT_EQ(xmp_packet(doc_with_resources({})), std::nullopt);
    EXPECT_EQ(exif_bytes(Bytes(10, 0)), std::nullopt);
    // The lookups need the layer section inside the file.
    Bytes no_layers = doc;
    // The cut leaves two of the four bytes of the layer section length, while the resource section
    // itself is still complete.
    no_layers.resize(26 + 4 + 4 + res.size() + 2);
    EXPECT_EQ(exif_bytes(no_layers), std::nullopt);
    EXPECT_EQ(image_resources(no_layers), std::nullopt);
}

TEST(Psd, BuildResource) {
    // 0x0424 is 1060. The two zeros after it are the empty name, the size 3 does not count the
    // padding, and the last zero pads the data to an even length.
    EXPECT_EQ(build_resource(Bytes{'a', 'b', 'c'}),
              (Bytes{'8', 'B', 'I', 'M', 0x04, 0x24, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 0}));
    // Even data gets no padding byte.
    EXPECT_EQ(build_resource(Bytes{'a', 'b'}), (Bytes{'8', 'B', 'I', 'M', 0x04, 0x24, 0, 0, 0, 0, 0, 2, 'a', 'b'}));
}

TEST(Psd, ReplaceXmp) {
    // XMP stands here twice, with an EXIF block between the two and another block in front, so
    // order and neighbours can be checked after each rewrite.
    const Bytes other = fixtures::resource(1005, {1, 2, 3}, "nm");
    Bytes res = other;
    fixtures::append(res, fixtures::resource(1060, {'o', 'l', 'd'}));
    fixtures::append(res, fixtures::resource(1058, {4, 5}));
    fixtures::append(res, fixtures::resource(1060, {'d', 'u', 'p'}));
    const Bytes doc = doc_with_resources(res);
    const Bytes packet{'<', 'n', 'e', 'w', '/', '>', '!'};

    const auto replaced = replace_xmp(doc, packet);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(xmp_packet(*replaced), packet);
    Bytes want = other;
    fixtures::append(want, build_resource(packet));
    fixtures::append(want, fixtures::resource(1058, {4, 5}));
    fixtures::append(want, build_resource(packet));
    EXPECT_EQ(image_resources(*replaced), want) << "every XMP block replaced in place, padding kept";
    // Everything after the section is the same bytes.
    const std::size_t old_after = 34 + res.size(), new_after = 34 + want.size();
    // The four-iterator form of equal also compares the lengths of both tails, so added or lost
    // bytes at the end fail too.
    EXPECT_TRUE(std::equal(doc.begin() + static_cast<std::ptrdiff_t>(old_after), doc.end(),
                           replaced->begin() + static_cast<std::ptrdiff_t>(new_after), replaced->end()));
    EXPECT_TRUE(decode_psd(*replaced));

    // An empty packet means removal: both XMP blocks go and no empty block is left behind.
    const auto removed = replace_xmp(doc, {});
    ASSERT_TRUE(removed);
    EXPECT_EQ(xmp_packet(*removed), std::nullopt);
    Bytes without = other;
    fixtures::append(without, fixtures::resource(1058, {4, 5}));
    EXPECT_EQ(image_resources(*removed), without);

    // With no XMP block to replace, the new one goes at the end of the section.
    const auto appended = replace_xmp(doc_with_resources(other), packet);
    ASSERT_TRUE(appended);
    Bytes last = other;
    fixtures::append(last, build_resource(packet));
    EXPECT_EQ(image_resources(*appended), last);

    Bytes trailing = other;
    trailing.insert(trailing.end(), {1, 2, 3});
    // Three bytes are too few for another block header, so the walk stops there normally and the
    // rewritten section leaves them out.
    EXPECT_EQ(image_resources(*replace_xmp(doc_with_resources(trailing), {})), other) << "leftover bytes dropped";

    Bytes bad = other;
    // A block with an unknown signature refuses the whole rewrite, even though a valid block comes
    // before it.
    fixtures::append(bad, fixtures::resource(1060, {1}, "", "ABCD"));
    const auto refused = replace_xmp(doc_with_resources(bad), packet);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Malformed);
    EXPECT_EQ(replace_xmp(Bytes(20, 0), packet).error().kind, Kind::NotPsd);
}

TEST(Psd, ReplaceImageResources) {
    const Bytes doc = doc_with_resources(fixtures::resource(1005, {1}));
    const Bytes section = fixtures::resource(1058, {7, 7, 7, 7});
    // The given bytes become the whole section: the old block 1005 is gone and nothing is merged.
    const auto r = replace_image_resources(doc, section);
    ASSERT_TRUE(r);
    EXPECT_EQ(image_resources(*r), section);
    EXPECT_EQ(exif_bytes(*r), (Bytes{7, 7, 7, 7}));
    EXPECT_EQ(decode_psd(*r)->rgba, decode_psd(doc)->rgba);
    // The rewriters do not read the layer section.
    Bytes no_layers = doc;
    // 34 is the header, the empty colour section and the resource length field. The block is 14
    // bytes: signature 4, id 2, name 2, size 4, one data byte and its padding.
    no_layers.resize(34 + 14);  // ends with the one 14-byte resource
    EXPECT_TRUE(replace_image_resources(no_layers, section));
    // 25 bytes is one short of the header.
    EXPECT_EQ(replace_image_resources(Bytes(25, 0), section).error().kind, Kind::NotPsd);
}

}  // namespace
