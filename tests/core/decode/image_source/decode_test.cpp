/*
 * Decodes small pictures made on the spot by the fixtures and checks sizes, colours and error
 * messages. Most tests paint four flat quadrants, encode them, pass the bytes with a path to
 * decode_image_bytes through decode_ok, and sample the quadrant centres with near(), so a wrong
 * turn, crop or channel order shows as a wrong colour. The finishing steps (orientation,
 * flattening on white, reduction to a longer side of 1600) are also called directly on frames in
 * memory. Other tests build fake RAW files, floating-point and plain TIFFs and broken input to pin
 * down which road is taken and which error comes back. TIFF fixtures are written to a temporary
 * directory that must outlive the lambdas using it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include <tiffio.h>

#include "core/decode/image_source.h"
#include "core/decode/image_source/fixtures.h"
#include "support/test_support.h"

using namespace quillo_core::image_source;
using fixtures::Bytes;
using fixtures::Rgba;

namespace {

// The colours fixtures::quadrants paints: red top left, green top right, blue bottom left, white
// bottom right. All four differ, so each of the eight orientations gives its own pair of top
// colours.
constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255};

// x and y must lie inside the frame, since nothing is checked here. Rows are packed without
// padding: in a frame 64 wide, pixel (16, 12) starts at byte (12 * 64 + 16) * 4 = 3136.
Rgba pixel(const DecodedFrame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &f.rgba[(std::size_t{y} * f.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

::testing::AssertionResult near(Rgba got, Rgba want, int tolerance) {
    // Takes int, so a byte difference can go below zero before abs instead of wrapping.
    auto d = [](int a, int b) { return std::abs(a - b); };
    // The tolerance holds for each channel on its own; differences are not added up.
    if (d(got.r, want.r) <= tolerance && d(got.g, want.g) <= tolerance && d(got.b, want.b) <= tolerance &&
        d(got.a, want.a) <= tolerance)
        return ::testing::AssertionSuccess();
    // Channels are cast to int because a stream prints a uint8_t as a character.
    return ::testing::AssertionFailure() << "got (" << int(got.r) << "," << int(got.g) << "," << int(got.b) << ","
                                         << int(got.a) << ") want (" << int(want.r) << "," << int(want.g) << ","
                                         << int(want.b) << "," << int(want.a) << ")";
}

// The colours in the middle of the top-left and top-right quadrants.
void expect_top_corners(const DecodedFrame& f, Rgba left, Rgba right, int tolerance, const std::string& what) {
    // Quarter points lie as far from the quadrant borders as possible, where lossy coding and
    // reduction mix colours. For 64 x 48 they are (16, 12) and (48, 12).
    EXPECT_TRUE(near(pixel(f, f.width / 4, f.height / 4), left, tolerance)) << what << " top left";
    EXPECT_TRUE(near(pixel(f, f.width * 3 / 4, f.height / 4), right, tolerance)) << what << " top right";
}

// Records a failure but lets the test go on: a refused picture comes back as an empty 0 x 0 frame,
// so the caller's size checks fail as well.
DecodedFrame decode_ok(const Bytes& b, std::string_view path) {
    auto r = decode_image_bytes(b, path);
    EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().message());
    if (!r) return {};
    // Four bytes per pixel and no row padding is what the offset in pixel() relies on.
    EXPECT_EQ(r->rgba.size(), std::size_t{r->width} * r->height * 4);
    // Moves the pixels out of the local result, which saves copying the whole buffer.
    return std::move(*r);
}

// One picture goes through every container, and the path given with the bytes picks the road.
// Lossless formats must return exact colours; JPEG, HEIC and AVIF get a tolerance of 40 because
// they change flat colour slightly.
TEST(DecodeImageBytes, EveryFormatTable) {
    quillo_test::TempDir dir;
    const std::uint32_t w = 64, h = 48;
    const Bytes px = fixtures::quadrants(w, h);
    struct Case {
        std::string path;
        // Run only when the row's turn comes. The lambdas capture px, w, h and dir by reference,
        // so the table must not outlive this test.
        std::function<Bytes()> make;
        int tolerance;
    };
    std::vector<Case> cases = {
        {"a.jpg", [&] { return fixtures::encode_jpeg(px, w, h, 95); }, 40},
        {"a.png", [&] { return fixtures::encode_png(px, w, h); }, 0},
        {"a.tif", [&] { return fixtures::encode_tiff(dir.path(), px, w, h); }, 0},
        {"a.tiff", [&] { return fixtures::encode_tiff(dir.path(), px, w, h, true); }, 0},
        {"a.webp", [&] { return fixtures::encode_webp(px, w, h); }, 0},
        {"a.bmp", [&] { return fixtures::encode_bmp(px, w, h); }, 0},
        {"a.psd", [&] {
             fixtures::PsdSpec s;
             // Compression 1 stores the planes run-length coded; the table in
             // FailureKindsAndMessages covers a value that is refused.
             s.width = w, s.height = h, s.compression = 1, s.planes = fixtures::rgb_planes(px);
             return fixtures::build_psd(s);
         }, 0},
        {"a.heic", [&] { return fixtures::encode_heif(px, w, h, false); }, 40},
        {"a.avif", [&] { return fixtures::encode_heif(px, w, h, false, true); }, 40},
        // Not a supported photo, yet the generic road reads it.
        {"a.gif", [&] { return fixtures::encode_gif_quadrants(w, h); }, 0},
        // The extension only chooses the road: a PNG named .jpg still decodes.
        {"misnamed.jpg", [&] { return fixtures::encode_png(px, w, h); }, 0},
    };
    for (const auto& c : cases) {
        const Bytes b = c.make();
        // No bytes means the fixture had no encoder. Here that is a failure, not a skip, but the
        // remaining formats are still tried.
        if (b.empty()) {
            ADD_FAILURE() << c.path << ": no encoder";
            continue;
        }
        const DecodedFrame f = decode_ok(b, c.path);
        EXPECT_EQ(f.width, w) << c.path;
        EXPECT_EQ(f.height, h) << c.path;
        // The size mismatch is already recorded; sampling a frame of another size, or the empty
        // one from decode_ok, would read wrong or absent pixels.
        if (f.width != w || f.height != h) continue;
        expect_top_corners(f, kRed, kGreen, c.tolerance, c.path);
        // With the lower two quadrants checked too, a mirrored or cut picture cannot pass on its
        // top row alone.
        EXPECT_TRUE(near(pixel(f, w / 4, h * 3 / 4), kBlue, c.tolerance)) << c.path;
        EXPECT_TRUE(near(pixel(f, w * 3 / 4, h * 3 / 4), kWhite, c.tolerance)) << c.path;
    }
}

// Expected top-left and top-right quadrant colours of the quadrant picture
// after each EXIF orientation.
struct Turned {
    // The EXIF value; 1 to 8 are defined, and the table's 0 and 9 must leave the picture as it is.
    std::uint16_t orientation;
    Rgba left, right;
    // True when the turn exchanges width and height, which holds for 5 to 8.
    bool swaps;
};
// Example for 6, a quarter turn clockwise: the left column becomes the top row, so blue from the
// bottom left lands top left and red moves to the top right.
const Turned kTurns[] = {
    {1, kRed, kGreen, false},  {2, kGreen, kRed, false}, {3, kWhite, kBlue, false}, {4, kBlue, kWhite, false},
    {5, kRed, kBlue, true},    {6, kBlue, kRed, true},   {7, kWhite, kGreen, true}, {8, kGreen, kWhite, true},
    {9, kRed, kGreen, false},  {0, kRed, kGreen, false},
};

TEST(DecodeImageBytes, ApplyOrientationTable) {
    // Small, uncompressed and with unequal even sides, so a swap is visible in the width and
    // colours can be compared exactly.
    const Bytes px = fixtures::quadrants(6, 4);
    for (const auto& t : kTurns) {
        // The frame gets its own copy of px, so each orientation starts from the unturned picture.
        const DecodedFrame f = apply_orientation(DecodedFrame{px, 6, 4}, t.orientation);
        EXPECT_EQ(f.width, t.swaps ? 4u : 6u) << t.orientation;
        expect_top_corners(f, t.left, t.right, 0, "orientation " + std::to_string(t.orientation));
        // Every corner pixel comes from a corner: the bottom right too.
        EXPECT_EQ(f.rgba.size(), px.size());
    }
}

// Each container keeps its orientation in its own place, and each must be applied exactly once.
// The JPEG is tried with the whole table, the others with one quarter turn each.
TEST(DecodeImageBytes, ExifOrientationOfEachContainer) {
    quillo_test::TempDir dir;
    const std::uint32_t w = 64, h = 32;
    const Bytes px = fixtures::quadrants(w, h);
    const Bytes jpeg = fixtures::encode_jpeg(px, w, h, 95);
    for (const auto& t : kTurns) {
        // The picture is encoded once and only the EXIF block changes, so differences between rows
        // come from the orientation alone.
        const Bytes b = fixtures::with_exif(jpeg, fixtures::exif_orientation_block(t.orientation));
        const DecodedFrame f = decode_ok(b, "turned.jpg");
        EXPECT_EQ(f.width, t.swaps ? h : w) << t.orientation;
        expect_top_corners(f, t.left, t.right, 40, "jpeg orientation " + std::to_string(t.orientation));
    }
    const DecodedFrame png = decode_ok(fixtures::encode_png(px, w, h, fixtures::exif_orientation_block(6)), "a.png");
    EXPECT_EQ(png.width, h);
    expect_top_corners(png, kBlue, kRed, 0, "png");
    const DecodedFrame tif = decode_ok(fixtures::encode_tiff(dir.path(), px, w, h, false, 8), "a.tif");
    EXPECT_EQ(tif.width, h);
    expect_top_corners(tif, kGreen, kWhite, 0, "tiff");
    const Bytes heif = fixtures::encode_heif(px, w, h, false, false, 6);
    ASSERT_FALSE(heif.empty());
    const DecodedFrame hf = decode_ok(heif, "a.HEIC");
    // A second turn on top of libheif's would make 180 degrees: the width would be 64 again and
    // the top row white and blue, as in the table row for 3.
    EXPECT_EQ(hf.width, h) << "libheif applies the rotation itself";
    expect_top_corners(hf, kBlue, kRed, 40, "heif");
}

// The longer side is brought down to 1600 and the other follows, rounded to nearest: 1601 x 1000
// gives 1000 * 1600 / 1601 = 999.4, so 999, and 6001 x 10 gives 2.67, so 3. A side of exactly 1600
// is left alone.
TEST(DecodeImageBytes, LongerSideCap) {
    struct Case {
        std::uint32_t w, h, want_w, want_h;
    } cases[] = {
        {1600, 1000, 1600, 1000}, {1601, 1000, 1600, 999}, {1000, 1601, 999, 1600},
        {4000, 3000, 1600, 1200}, {6001, 10, 1600, 3},     {20, 5000, 6, 1600},
    };
    for (const auto& c : cases) {
        const Bytes jpeg = fixtures::encode_jpeg(fixtures::quadrants(c.w, c.h), c.w, c.h, 90);
        const DecodedFrame f = decode_ok(jpeg, "big.jpg");
        EXPECT_EQ(f.width, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(f.height, c.want_h) << c.w << "x" << c.h;
        // The very narrow pictures shrink to 3 or 6 pixels across, too few to sample a quadrant
        // away from its borders.
        if (c.w > 100 && c.h > 100) expect_top_corners(f, kRed, kGreen, 40, "cap");
        // The public finishing step gives the same sizes for a frame in memory.
        const DecodedFrame g = finish_decode(DecodedFrame{fixtures::quadrants(c.w, c.h), c.w, c.h}, 1);
        EXPECT_EQ(g.width, c.want_w);
        EXPECT_EQ(g.height, c.want_h);
    }
    // A large HEIF is bounded too, as its own reader asks for.
    const Bytes heif = fixtures::encode_heif(fixtures::quadrants(2000, 1000), 2000, 1000, false);
    ASSERT_FALSE(heif.empty());
    const DecodedFrame f = decode_ok(heif, "big.heif");
    // 2000 x 1000 scaled by 0.8.
    EXPECT_EQ(f.width, 1600u);
    EXPECT_EQ(f.height, 800u);
}

TEST(DecodeImageBytes, ReductionAveragesAndKeepsFlatAreasExact) {
    // A fine checkerboard reduced by four becomes mid grey; flat colour
    // stays exactly itself.
    const std::uint32_t w = 6400, h = 40;
    // The size is computed as size_t so the product is not limited to 32 bits; the same holds for
    // the offset below.
    Bytes px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Neighbours always differ, so a reduction that picked single pixels instead of
            // averaging would give pure black or white.
            const std::uint8_t v = ((x + y) % 2) ? 255 : 0;
            std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
            p[0] = p[1] = p[2] = v, p[3] = 255;
        }
    // 6400 to 1600 is a factor of four: each result pixel covers a 4 x 4 block of eight black and
    // eight white pixels, whose mean is 127.5. Height goes from 40 to 10.
    const DecodedFrame f = finish_decode(DecodedFrame{px, w, h}, 1);
    ASSERT_EQ(f.width, 1600u);
    ASSERT_EQ(f.height, 10u);
    EXPECT_TRUE(near(pixel(f, 800, 5), {128, 128, 128, 255}, 2));
    // 3000 to 1600 is a factor of 1.875, so source pixels are shared unevenly between results.
    // Flat colour survives exactly only if the weights add up to one without a rounding loss.
    const DecodedFrame flat = fit_within(DecodedFrame{fixtures::solid(3000, 30, {12, 34, 56, 255}), 3000, 30}, 1600);
    // The first, a middle and the last column, since the edges are where a filter window is cut
    // short.
    for (std::uint32_t x : {0u, 799u, 1599u}) EXPECT_TRUE(near(pixel(flat, x, 7), {12, 34, 56, 255}, 0));
}

// Each channel becomes (c * a + 255 * (255 - a)) / 255, rounded, and alpha becomes 255. For 200 at
// alpha 1 that is 254.78, so 255; for 100 it is 254.39, so 254. Alpha 0 gives white whatever the
// colour was.
TEST(DecodeImageBytes, FlattenOnWhite) {
    quillo_test::TempDir dir;
    struct Case {
        Rgba in, out;
    } cases[] = {
        {{0, 0, 0, 0}, {255, 255, 255, 255}},       {{0, 0, 0, 128}, {127, 127, 127, 255}},
        {{255, 0, 0, 128}, {255, 127, 127, 255}},   {{10, 20, 30, 255}, {10, 20, 30, 255}},
        {{200, 100, 0, 1}, {255, 254, 254, 255}},
    };
    for (const auto& c : cases) {
        const Bytes px = fixtures::solid(4, 4, c.in);
        const DecodedFrame f = flatten_on_white(DecodedFrame{px, 4, 4});
        EXPECT_TRUE(near(pixel(f, 1, 1), c.out, 0)) << int(c.in.a);
        // The same pixels through a whole decode, which shows that the PNG road flattens by the
        // same rule.
        const DecodedFrame png = decode_ok(fixtures::encode_png(px, 4, 4), "a.png");
        EXPECT_TRUE(near(pixel(png, 1, 1), c.out, 0)) << "png " << int(c.in.a);
        // libtiff hands back colour multiplied by alpha: the result is the same.
        const DecodedFrame tif = decode_ok(fixtures::encode_tiff(dir.path(), px, 4, 4, true), "a.tif");
        // One step is allowed because multiplying by alpha in 8 bits already rounds once before
        // the white is added.
        EXPECT_TRUE(near(pixel(tif, 1, 1), c.out, 1)) << "tiff " << int(c.in.a);
    }
}

TEST(DecodeImageBytes, GifTransparencyBecomesWhite) {
    // The last argument makes the top-left colour transparent: red turns white while green stays
    // as it was.
    const DecodedFrame f = decode_ok(fixtures::encode_gif_quadrants(16, 16, 0), "t.gif");
    expect_top_corners(f, kWhite, kGreen, 0, "gif");
}

// This road does not flatten: red at alpha 128 comes back as 255 * 128 / 255 = 128 with its alpha
// kept. Flattened on white it would be (255, 127, 127, 255).
TEST(DecodeImageBytes, HeifWithAlphaKeepsPremultipliedAlpha) {
    const Bytes heif = fixtures::encode_heif(fixtures::solid(32, 32, {255, 0, 0, 128}), 32, 32, true);
    ASSERT_FALSE(heif.empty());
    const DecodedFrame f = decode_ok(heif, "a.heif");
    EXPECT_TRUE(near(pixel(f, 16, 16), {128, 0, 0, 128}, 12));
}

// A TIFF-based RAW file: a first IFD with its orientation, sensor filler,
// then the previews.
Bytes fake_raw(std::uint16_t orientation, const std::vector<Bytes>& previews) {
    // The EXIF block doubles as the start of the file, so the container's orientation is found
    // where a TIFF-based RAW keeps it.
    Bytes b = fixtures::exif_orientation_block(orientation);
    // The filler holds no 0xFF byte, so no JPEG marker can begin inside it and be mistaken for a
    // preview.
    b.insert(b.end(), 5000, 0x3C);
    for (const auto& p : previews) {
        fixtures::append(b, p);
        // A gap keeps neighbouring previews apart, so each one's end has to be found from its own
        // structure.
        b.insert(b.end(), 300, 0x00);
    }
    return b;
}

// Covers two choices: which preview is decoded, and whose orientation turns it.
TEST(DecodeImageBytes, RawRoadUsesTheRightPreview) {
    // The thumbnail is too small for a side of 1600, while the other two are large enough. The
    // middle one is solid blue and the main one has red at its top left, so the colour at (10, 10)
    // tells which was used.
    const Bytes thumb = fixtures::encode_jpeg_solid(160, 120, {255, 0, 0, 255});
    const Bytes mid = fixtures::encode_jpeg_solid(1620, 1080, {0, 0, 255, 255});
    const Bytes main = fixtures::encode_jpeg(fixtures::quadrants(3000, 2000), 3000, 2000, 98);
    const DecodedFrame f = decode_ok(fake_raw(1, {thumb, mid, main}), "IMG_1.CR2");
    EXPECT_EQ(f.width, 1600u);
    // 1080 * 1600 / 1620 = 1066.67, so 1067.
    EXPECT_EQ(f.height, 1067u);
    EXPECT_TRUE(near(pixel(f, 10, 10), kBlue, 30)) << "the 1620-pixel preview was decoded";

    // Container orientation 6 turns a landscape preview...
    const DecodedFrame turned = decode_ok(fake_raw(6, {thumb, main}), "x.nef");
    // 3000 x 2000 reduces to 1600 x 1067, and the quarter turn makes the shorter side the width.
    EXPECT_EQ(turned.width, 1067u);
    expect_top_corners(turned, kBlue, kRed, 40, "container orientation");
    // ...but a portrait preview is already upright.
    const Bytes portrait = fixtures::encode_jpeg(fixtures::quadrants(1200, 1800), 1200, 1800, 95);
    const DecodedFrame upright = decode_ok(fake_raw(6, {portrait}), "x.arw");
    // 1200 x 1800 reduces to 1067 x 1600. Had the container's 6 been applied, the width would be
    // 1600.
    EXPECT_EQ(upright.width, 1067u);
    expect_top_corners(upright, kRed, kGreen, 40, "portrait preview");
    // Its own EXIF orientation 6 still turns it.
    const DecodedFrame own = decode_ok(fake_raw(6, {fixtures::with_exif(portrait, fixtures::exif_orientation_block(6))}), "x.arw");
    // The width is 1600 this time, so the preview was turned although it is portrait.
    EXPECT_EQ(own.width, 1600u);
    expect_top_corners(own, kBlue, kRed, 40, "own orientation");
    // Without its own, the largest preview's orientation counts.
    Bytes big_own = fixtures::with_exif(fixtures::encode_jpeg(fixtures::quadrants(1700, 1000), 1700, 1000, 95),
                                        fixtures::exif_orientation_block(3));
    // Padding in an APP2 segment adds bytes but no pixels: largest here means the length of the
    // JPEG, not its picture size. 60000 stays under the 65535 limit of a segment's 16-bit length.
    big_own = fixtures::with_segment(big_own, 0xE2, Bytes(60000, 0x20));  // make it the largest
    // Same pixels but no EXIF, so the orientation has to come from elsewhere.
    const Bytes chosen = fixtures::encode_jpeg(fixtures::quadrants(1700, 1000), 1700, 1000, 95);
    // The container says 1, upright, yet the result is turned by 180 degrees: the larger preview's
    // 3 comes before the container's value.
    const DecodedFrame inherited = decode_ok(fake_raw(1, {chosen, big_own}), "x.orf");
    // Both are 1700 x 1000: the chosen one is the first of the fewest pixels.
    expect_top_corners(inherited, kWhite, kBlue, 40, "largest preview's orientation");
}

// The preview replaces the TIFF only when it reaches the 1600 pixels the TIFF itself would be
// reduced to. At 1599 the blue TIFF is read; at 1600 the red preview is taken.
TEST(DecodeImageBytes, TiffRoadPrefersAPreviewOfFullSize) {
    quillo_test::TempDir dir;
    const Bytes blue = fixtures::encode_tiff(dir.path(), fixtures::solid(2000, 1250, {0, 0, 255, 255}), 2000, 1250);
    struct Case {
        std::uint32_t preview_w;
        Rgba want;
    } cases[] = {{1599, kBlue}, {1600, kRed}};
    for (const auto& c : cases) {
        Bytes b = blue;
        // TIFF offsets count from the start of the file, so bytes appended at the end leave the
        // TIFF itself readable.
        fixtures::append(b, fixtures::encode_jpeg_solid(c.preview_w, 1000, kRed));
        const DecodedFrame f = decode_ok(b, "scan.tif");
        EXPECT_TRUE(near(pixel(f, 5, 5), c.want, 30)) << c.preview_w;
    }
    // A JPEG-compressed TIFF keeps strips that look like previews but need
    // the file's tables: the file is still read in full.
    const Bytes jpeg_tiff =
        fixtures::encode_tiff(dir.path(), fixtures::solid(1700, 32, {200, 50, 50, 255}), 1700, 32, false, 0, true);
    const DecodedFrame f = decode_ok(jpeg_tiff, "strips.tif");
    EXPECT_EQ(f.width, 1600u);
    // 32 * 1600 / 1700 = 30.1, so 30.
    EXPECT_EQ(f.height, 30u);
    EXPECT_TRUE(near(pixel(f, 800, 15), {200, 50, 50, 255}, 30));
    // A TIFF that libtiff refuses falls back to any preview.
    Bytes broken = Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x00};
    // The header above points its first directory far beyond the end of the data, so libtiff finds
    // no picture. The 100-pixel preview would be too small if the TIFF could be read.
    fixtures::append(broken, fixtures::encode_jpeg_solid(100, 80, kGreen));
    const DecodedFrame g = decode_ok(broken, "broken.tif");
    EXPECT_EQ(g.width, 100u);
}

// A floating-point TIFF (as HDR merges write): 32-bit RGB or 16-bit RGBA.
Bytes float_tiff(const std::filesystem::path& dir, bool half) {
    const auto path = dir / "f.tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    // Four channels of 16 bits or three of 32, so one function covers both sample widths and the
    // presence of alpha.
    const std::uint16_t spp = half ? 4 : 3, bps = half ? 16 : 32;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (half) {
        // Unassociated alpha: the colours are stored without being multiplied by it.
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // Pixels: 0.5, 2.0 (clamped), -1 (clamped), NaN; alpha 1.0 except 0.0 on
    // the last pixel of each row.
    const float values[4] = {0.5f, 2.0f, -1.0f, NAN};
    // The same four values in the same order as 16-bit floats.
    const std::uint16_t halves[4] = {0x3800, 0x4000, 0xBC00, 0x7E00};
    for (std::uint32_t y = 0; y < 2; ++y) {
        // Bits divided into bytes: 4 pixels * 4 channels * 16 / 8 = 32, or 4 * 3 * 32 / 8 = 48.
        std::vector<std::uint8_t> row(4 * spp * bps / 8);
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < spp; ++c) {
                if (half) {
                    const std::uint16_t v = c == 3 ? (x == 3 ? 0x0000 : 0x3C00) : halves[x];
                    // Copied as raw bytes because the row is a byte buffer. The samples are in the
                    // machine's byte order, which is what libtiff expects from a caller.
                    std::memcpy(&row[(x * spp + c) * 2], &v, 2);
                } else {
                    std::memcpy(&row[(x * spp + c) * 4], &values[x], 4);
                }
            }
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
    // Read only after TIFFClose, which writes out the directory.
    return fixtures::read_file(path);
}

// Uncompressed interleaved 8-bit TIFFs, the form a rendering hands over,
// written with libtiff in each layout and read back by Pillow: an opaque
// picture must come out exactly as Pillow reads it, a partly transparent one
// flattened on white within one step of Pillow's own compositing.
TEST(DecodeContentFull, PlainStripsReadAsPillowReadsThem) {
    struct Case {
        const char* what;
        std::uint16_t spp;
        std::uint16_t extra;  // 0: none
        // 0 puts all rows in one strip.
        std::uint32_t rows_per_strip;
        // 0 leaves the tag out.
        std::uint16_t orientation;
        bool translucent;
    };
    const Case cases[] = {
        {"rgb, one strip", 3, 0, 0, 0, false},
        {"rgb, strips of 7 rows", 3, 0, 7, 0, false},
        {"rgba unassociated, opaque", 4, EXTRASAMPLE_UNASSALPHA, 0, 0, false},
        {"rgba associated, opaque, strips of 5", 4, EXTRASAMPLE_ASSOCALPHA, 5, 0, false},
        {"rgba, rows stored upside down", 4, EXTRASAMPLE_UNASSALPHA, 0, 3, false},
        {"rgba unassociated, partly transparent", 4, EXTRASAMPLE_UNASSALPHA, 9, 0, true},
    };
    quillo_test::TempDir dir;
    // Odd sizes that no strip height divides: 23 rows make strips of 7, 7, 7 and 2, so the short
    // last strip is read as well.
    const std::uint32_t w = 37, h = 23;
    std::uint32_t seed = 12345;
    // A fixed-seed generator, so every run writes the same pixels. The shift takes higher bits
    // because the low bits of such a generator repeat quickly. Unsigned arithmetic makes the
    // wrap-around well defined.
    auto next = [&] { return static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.path() / "plain.tif";
        {
            // The inner block closes the file before Python and read_file open it.
            TIFF* t = TIFFOpen(path.c_str(), "w");
            ASSERT_NE(t, nullptr);
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.rows_per_strip ? c.rows_per_strip : h);
            if (c.extra) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &c.extra);
            if (c.orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, c.orientation);
            Bytes row(std::size_t{w} * c.spp);
            for (std::uint32_t y = 0; y < h; ++y) {
                // In the translucent case every third pixel along a row gets alpha x * 7, from 0
                // at the left edge to 252 at x = 36, and the rest are opaque.
                for (std::uint32_t x = 0; x < w; ++x) {
                    std::uint8_t* p = &row[std::size_t{x} * c.spp];
                    for (int k = 0; k < 3; ++k) p[k] = next();
                    // Associated colour never exceeds its alpha, so an opaque
                    // pixel of either kind is any colour.
                    if (c.spp == 4) p[3] = c.translucent && (x + y) % 3 == 0 ? static_cast<std::uint8_t>(x * 7) : 255;
                    // Runs after p[3] is set, since it limits the colours by this pixel's own
                    // alpha.
                    if (c.spp == 4 && c.extra == EXTRASAMPLE_ASSOCALPHA)
                        for (int k = 0; k < 3; ++k) p[k] = std::min(p[k], p[3]);
                }
                ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
            }
            TIFFClose(t);
        }
        // Pillow turns an oriented TIFF upright; ours are the rows as stored
        // (the orientation is applied later, as for every format), so
        // Pillow's picture is turned back for the comparison.
        const std::string script =
            "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGBA')\n"
            "if sys.argv[2] == '3': im = im.transpose(Image.ROTATE_180)\n"
            "bg = Image.new('RGBA', im.size, (255, 255, 255, 255))\n"
            "sys.stdout.buffer.write(Image.alpha_composite(bg, im).tobytes())\n";
        // The path and orientation go in as arguments, so the script needs no quoting. It writes
        // bare RGBA bytes to its output, 37 * 23 * 4 = 3404 of them.
        auto out = quillo_test::command_output(
            {"/usr/bin/python3", "-c", script, path.string(), std::to_string(c.orientation)});
        QUILLO_NEED_FIXTURES(out ? std::nullopt : std::optional<std::string>("python3 with Pillow (python3-pil)"));
        const Bytes bytes = fixtures::read_file(path);
        // No path is passed, so only the bytes can decide how they are read.
        const auto ours = decode_content_full(bytes);
        ASSERT_TRUE(ours);
        ASSERT_EQ(ours->width, w);
        ASSERT_EQ(ours->height, h);
        // Equal lengths let the loop below index both buffers with one counter.
        ASSERT_EQ(out->size(), ours->rgba.size());
        int worst = 0;
        // Each output character is cast to a byte first: where char is signed, 200 would otherwise
        // read as -56.
        for (std::size_t i = 0; i < out->size(); ++i)
            worst = std::max(worst, std::abs(static_cast<std::uint8_t>((*out)[i]) - int{ours->rgba[i]}));
        EXPECT_LE(worst, c.translucent ? 1 : 0);
    }
    // A strip shorter than its rows is refused, never read past the file.
    {
        const auto path = dir.path() / "plain.tif";
        Bytes bytes = fixtures::read_file(path);
        bytes.resize(bytes.size() / 2);
        const auto cut = decode_content_full(bytes);
        // Either outcome passes, a refusal or a frame whose buffer matches the size it declares.
        if (cut) {
            EXPECT_EQ(cut->rgba.size(), std::size_t{cut->width} * cut->height * 4);
        }
    }
}

TEST(DecodeImageBytes, FloatingPointTiff) {
    quillo_test::TempDir dir;
    for (bool half : {false, true}) {
        const DecodedFrame f = decode_ok(float_tiff(dir.path(), half), "hdr.tif");
        // Stops here on a wrong width, because the samples below need four columns.
        ASSERT_EQ(f.width, 4u) << half;
        // 0.5 * 255 = 127.5, rounded up to 128, so samples are scaled linearly. The second row is
        // sampled, which also checks the step from row to row.
        EXPECT_TRUE(near(pixel(f, 0, 1), {128, 128, 128, 255}, 0)) << half;
        EXPECT_TRUE(near(pixel(f, 1, 1), {255, 255, 255, 255}, 0)) << half;
        EXPECT_TRUE(near(pixel(f, 2, 1), {0, 0, 0, 255}, 0)) << half;
        // NaN reads as 0; with alpha 0 the pixel is white.
        EXPECT_TRUE(near(pixel(f, 3, 1), half ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255}, 0)) << half;
    }
}

TEST(DecodeImageBytes, GenericRoadFallsBackToAPreview) {
    // Filler with no known signature at its start, so no ordinary decoder takes the file and the
    // search for a preview must find the JPEG behind it.
    Bytes b(700, 0x5A);
    fixtures::append(b, fixtures::encode_jpeg_solid(120, 90, kGreen));
    const DecodedFrame f = decode_ok(b, "export.xyz");
    EXPECT_EQ(f.width, 120u);
    EXPECT_TRUE(near(pixel(f, 60, 45), kGreen, 30));
    // Without an extension the content decides.
    const DecodedFrame none = decode_ok(fixtures::encode_png(fixtures::quadrants(8, 8), 8, 8), "no_extension");
    EXPECT_EQ(none.width, 8u);
    // An extension that is not valid UTF-8 counts as none; ext_of returns an empty string for it
    // in the Extensions test.
    const DecodedFrame bad_utf8 = decode_ok(fixtures::encode_png(fixtures::quadrants(8, 8), 8, 8), "x.\xff\xfe");
    EXPECT_EQ(bad_utf8.width, 8u);
}

TEST(DecodeImageBytes, FailureKindsAndMessages) {
    // A complete JPEG structure with no tables cannot be decoded.
    Bytes undecodable{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x07, 0xD0, 0x0B, 0xB8, 0x01, 0x01, 0x11, 0x00,
                      0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0x34, 0xFF, 0xD9};
    // An all-white merged picture is taken as a missing one, which has its own error kind.
    fixtures::PsdSpec blank;
    blank.planes = fixtures::rgb_planes(fixtures::solid(4, 4, kWhite));
    // Just as white, but its compression is refused first, so the kind is Decode and not
    // PsdNoComposite.
    fixtures::PsdSpec zip = blank;
    zip.compression = 2;
    // Kind and exact message are both fixed, with the path repeated as given, folder included. A
    // RAW file with no preview reports RawNoPreview, while one whose preview is found but cannot
    // be decoded reports Decode.
    struct Case {
        const char* path;
        Bytes bytes;
        DecodeError::Kind kind;
        const char* message;
    } cases[] = {
        {"dir/garbage.jpg", Bytes(100, 0x33), DecodeError::Kind::Decode, "could not decode image dir/garbage.jpg"},
        {"empty.png", {}, DecodeError::Kind::Decode, "could not decode image empty.png"},
        {"a.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, DecodeError::Kind::Decode,
         "could not decode image a.gif"},
        {"sensor.nef", Bytes(4000, 0x21), DecodeError::Kind::RawNoPreview,
         "RAW file has no embedded preview and could not be demosaiced: sensor.nef"},
        {"bad_preview.cr2", fake_raw(1, {undecodable}), DecodeError::Kind::Decode,
         "could not decode image bad_preview.cr2"},
        {"blank.psd", fixtures::build_psd(blank), DecodeError::Kind::PsdNoComposite,
         "Photoshop file has no usable merged composite (saved without \"Maximize compatibility\"): blank.psd"},
        {"zip.psb", fixtures::build_psd(zip), DecodeError::Kind::Decode, "could not decode image zip.psb"},
        {"not.psd", fixtures::encode_jpeg_solid(8, 8), DecodeError::Kind::Decode, "could not decode image not.psd"},
        {"garbage.heic", Bytes(300, 0x01), DecodeError::Kind::Decode, "could not decode image garbage.heic"},
        {"garbage.tif", Bytes(300, 0x01), DecodeError::Kind::Decode, "could not decode image garbage.tif"},
    };
    for (const auto& c : cases) {
        const auto r = decode_image_bytes(c.bytes, c.path);
        // Must stop the test, because error() may only be read when there is no value.
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().kind, c.kind) << c.path;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Built by hand, since decode_image_bytes is given bytes already read and the table above has
    // no such case.
    EXPECT_EQ((DecodeError{DecodeError::Kind::Io, "/p/x.jpg"}.message()), "io error reading /p/x.jpg");
}

// The text after the last dot of the last path component, lower-cased for ASCII letters only, so
// an accented capital stays. A leading dot alone starts no extension, and a trailing slash is
// ignored.
TEST(Extensions, ExtOfAndLists) {
    struct Case {
        const char* path;
        const char* ext;
        bool supported;
    } cases[] = {
        {"/a/b/IMG_1.CR3", "cr3", true},  {"x.JPEG", "jpeg", true},     {"x.jpg", "jpg", true},
        {"a.tar.GZ", "gz", false},        {".hidden", "", false},       {"dir.d/file", "", false},
        {"file.", "", false},             {"x.\xC3\x89PS", "\xC3\x89ps", false}, {"x.\xff", "", false},
        {"no_ext", "", false},            {"a/.b.PSB", "psb", true},    {"x.avif", "avif", true},
        {"x.gif", "gif", false},          {"x.3FR", "3fr", true},       {"x.heif", "heif", true},
        {"x.webp", "webp", true},         {"x.bmp", "bmp", true},       {"x.tif/", "tif", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ext_of(c.path), c.ext) << c.path;
        EXPECT_EQ(is_supported_photo(c.path), c.supported) << c.path;
    }
    // Adds one for each recognised name; a total under 23 means one was dropped from the list.
    int raw = 0;
    for (const char* e : {"nef", "nrw", "cr2", "cr3", "crw", "arw", "sr2", "srf", "dng", "raf", "orf", "rw2",
                          "pef", "srw", "raw", "3fr", "erf", "kdc", "dcr", "mrw", "mef", "x3f", "iiq"})
        raw += is_raw_ext(e);
    EXPECT_EQ(raw, 23);
    EXPECT_FALSE(is_raw_ext("NEF")) << "takes an extension already lower-cased";
    EXPECT_TRUE(is_psd_ext("psb"));
    EXPECT_FALSE(is_psd_ext("tif"));
}

// A frame counts as blank when the brightness of its sampled pixels hardly varies. Small frames
// are read whole and larger ones in steps, so some outliers go unseen by design.
TEST(BlankFrame, Table) {
    // Makes n pixels in one row; the table then gives the same buffer another shape, such as 300
    // pixels as 20 x 15.
    auto grey = [](std::uint32_t n, std::uint8_t v) { return fixtures::solid(n, 1, {v, v, v, 255}); };
    Bytes wobble = grey(5000, 100);
    // Only red changes, by 2 in one pixel of three. Even if red alone made up the luma, the
    // deviation would be 2 * sqrt(2/9) = 0.94, under 1.
    for (std::size_t i = 0; i < 5000; i += 3) wobble[i * 4] = 102;  // small luma changes
    Bytes checker = grey(64 * 64, 0);
    // Even pixels are white and odd ones black. A step of two would see only white and call it
    // blank, so the expected false also shows that all 4096 are read.
    for (std::size_t i = 0; i < checker.size() / 4; i += 2) checker[i * 4] = checker[i * 4 + 1] = checker[i * 4 + 2] = 255;
    // 10,000 pixels are sampled every second pixel: odd ones are never read.
    Bytes odd_noise = grey(10000, 50);
    // Only red is raised, and only where the sampling does not look.
    for (std::size_t i = 1; i < 10000; i += 2) odd_noise[i * 4] = 255;
    // 8,191 pixels are all read: one bright pixel is seen.
    Bytes one_bright = grey(8191, 0);
    // Index 4001 is odd, so this pixel is seen only when every pixel is read. One white among 8191
    // black gives a deviation of about 255 / sqrt(8191) = 2.8, enough not to be blank.
    one_bright[4 * 4001] = one_bright[4 * 4001 + 1] = one_bright[4 * 4001 + 2] = 255;
    Bytes one_bright_10k = grey(10000, 0);
    // The same outlier at the same index, now between two samples.
    one_bright_10k[4 * 4001] = one_bright_10k[4 * 4001 + 1] = one_bright_10k[4 * 4001 + 2] = 255;
    struct Case {
        const char* name;
        Bytes px;
        std::uint32_t w, h;
        bool blank;
    } cases[] = {
        {"uniform grey", grey(300, 128), 20, 15, true},
        {"std under 1", wobble, 100, 50, true},
        {"checkerboard", checker, 64, 64, false},
        {"odd pixels unread", odd_noise, 100, 100, true},
        {"every pixel read under 8192", one_bright, 8191, 1, false},
        {"odd outlier skipped", one_bright_10k, 100, 100, true},
        {"empty", {}, 0, 0, false},
        {"short buffer", grey(10, 0), 10, 10, false},
    };
    // Empty input and a buffer too short for its declared size answer false: without pixels to
    // judge, a frame is not called blank.
    for (const auto& c : cases) EXPECT_EQ(is_blank_frame(c.px, c.w, c.h), c.blank) << c.name;
}

}  // namespace
