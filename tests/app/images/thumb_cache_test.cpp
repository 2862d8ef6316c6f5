/*
 * Checks the thumbnail cache from file naming to pixels: where a photo's files lie, how they are
 * read, written and invalidated, and how JPEGs are measured, decoded and shrunk. The pixel tests
 * work out the expected result separately, with libjpeg-turbo and the core resampler, and most of
 * them ask for identical bytes. For the resize tests photo_jpeg makes the input, tj_rgba decodes
 * it as the reference, and one table of cases serves both the exact and the visual comparison. The
 * rest covers the in-memory store of uploads and, on a migrated database, the version columns that
 * go with the files.
 */
#include "app/images/thumb_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <set>

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include "core/decode/image_resample.h"
#include "core/inference/detector.h"
#include "core/migrations/migrations.h"
#include "core/db/duckdb.h"
#include "tests/app/images/image_fixtures.h"
#include "tests/support/migrated_db.h"
#include "tests/support/test_support.h"

namespace db = quillo_core::db;
using namespace quillo_tauri::server::images;
using quillo_test::images::make_jpeg;

namespace {

// The two folder levels are the first two bytes of the key and the next two. A level becomes "__"
// when the key is too short for it or when the cut would split a multi-byte character. In the key
// of a three-byte character and "x", bytes 1-2 and 3-4 both cut through the character, so both
// levels fall back.
TEST(CacheKey, BucketsFollowTheKeyBytes) {
    const std::string three = "\xE6\x97\xA5";  // a three-byte character
    struct Case {
        std::string key, b1, b2;
    } cases[] = {
        {"ab", "ab", "__"}, {"abc", "ab", "__"}, {"abcd", "ab", "cd"}, {"a", "__", "__"},
        {"", "__", "__"},   {three + "x", "__", "__"}, {"ab" + three, "ab", "__"},
    };
    for (const auto& c : cases) {
        const fs::path p = thumb_path_for("/R", c.key, false);
        EXPECT_EQ(p, fs::path("/R") / c.b1 / c.b2 / (c.key + ".jpg")) << c.key;
    }
    // Displays and extra-small images use the same two levels under a folder of their own, so one
    // key never names the same file twice.
    EXPECT_EQ(thumb_path_for("/R", "ap_9C1E", true), fs::path("/R/display/ap/_9/ap_9C1E.jpg"));
    EXPECT_EQ(xs_path_for("/R", "abcd"), fs::path("/R/xs/ab/cd/abcd.jpg"));
}

// A colon becomes an underscore, so a real underscore must come out as something else, and so must
// a tilde, which starts an escape such as ~2E. The last id is written as two literals because a
// "b" right after \xAC would be read as part of the hex escape.
TEST(CacheKey, KeepsLettersDigitsAndHyphensAndNeverCollides) {
    EXPECT_EQ(cache_key("fp:0a1b"), "fp_0a1b");
    EXPECT_EQ(cache_key("3F2504E0-4F89-11D3"), "3F2504E0-4F89-11D3");
    EXPECT_EQ(cache_key("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");  // accented letters stay
    EXPECT_EQ(cache_key("fp:x.jpg"), "fp_x~2Ejpg");
    // Characters the old rule folded together now give distinct keys.
    const std::string ids[] = {"a:b", "a/b", "a_b", "a b", "a~b", "a~3Ab", "a\xE2\x82\xAC" "b"};
    std::set<std::string> keys;
    for (const auto& id : ids) {
        const std::string k = cache_key(id);
        // Without separators or dots, a key stays a single file name and cannot climb out of its
        // folder.
        EXPECT_EQ(k.find_first_of("/\\."), std::string::npos) << k;
        keys.insert(k);
    }
    // The set drops duplicates, so it is as large as the list when no two ids share a key.
    EXPECT_EQ(keys.size(), std::size(ids));
    EXPECT_EQ(cache_key(".."), "~2E~2E");
}

TEST(ThumbReadPath, FindsMovedThumbnails) {
    quillo_test::TempDir tmp;
    const fs::path root = tmp / "data" / "thumbnails";
    const fs::path moved = root / "ab" / "cd" / "abcd.jpg";
    fs::create_directories(moved.parent_path());
    std::ofstream(moved) << "x";
    // Does not exist yet. It is still the answer when nothing usable is stored, so the caller gets
    // a path to try.
    const fs::path cache_of_x = thumb_path_for(root, "x", false);

    // What follows a folder named thumbnails, in any letter case and with either kind of
    // separator, is joined to the present root: /Volumes/Old/Data/THUMBNAILS/ab/cd/abcd.jpg
    // becomes root/ab/cd/abcd.jpg. If nothing follows it, or a dot-dot does, the stored path comes
    // back unchanged.
    struct Case {
        std::string name;
        std::optional<std::string> stored;
        fs::path want;
    } cases[] = {
        {"no stored path", std::nullopt, cache_of_x},
        {"blank stored path", "  \t ", cache_of_x},
        {"moved data folder", "/Volumes/Old/Data/THUMBNAILS/ab/cd/abcd.jpg", moved},
        {"windows separators", "C:\\old\\thumbnails\\ab\\cd\\abcd.jpg", moved},
        {"relative to root", "ab/cd/abcd.jpg", moved},
        {"ends at the folder", "/old/thumbnails", "/old/thumbnails"},
        {"dot-dot after it", "/old/thumbnails/../ab/cd/abcd.jpg", "/old/thumbnails/../ab/cd/abcd.jpg"},
    };
    for (const auto& c : cases) {
        // The view points into the string held by the case, which outlives the call.
        std::optional<std::string_view> s;
        if (c.stored) s = *c.stored;
        EXPECT_EQ(thumb_read_path(root, "x", s), c.want) << c.name;
    }
    // The cache file wins when it exists.
    fs::create_directories(cache_of_x.parent_path());
    std::ofstream(cache_of_x) << "y";
    EXPECT_EQ(thumb_read_path(root, "x", std::string_view("ab/cd/abcd.jpg")), cache_of_x);
}

TEST(JpegHeaderDims, WalksMarkersSafely) {
    using B = std::vector<std::uint8_t>;
    // A segment's length counts its own two bytes, so a length of 1 is impossible and ends the
    // walk. A frame stores height before width, while the result is width first: 01 2C 01 90 gives
    // {400, 300}. In the DHT case, marker C4 lies among the frame markers without being one, and
    // the extra FF before C0 is padding to step over.
    struct Case {
        std::string name;
        B bytes;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> want;
    } cases[] = {
        {"too short", {0xFF, 0xD8, 0xFF}, std::nullopt},
        {"not a JPEG", {0x89, 'P', 'N', 'G', 0, 0}, std::nullopt},
        {"segment length 1", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0, 0, 0, 0}, std::nullopt},
        {"progressive frame", {0xFF, 0xD8, 0xFF, 0xC2, 0, 11, 8, 0x01, 0x2C, 0x01, 0x90, 3}, std::pair{400u, 300u}},
        {"DHT then SOF0",
         {0xFF, 0xD8, 0xFF, 0xC4, 0, 4, 0, 0, 0xFF, 0xFF, 0xC0, 0, 11, 8, 0, 2, 0, 3, 3},
         std::pair{3u, 2u}},
        {"zero width", {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 2, 0, 0, 3}, std::nullopt},
        {"truncated frame", {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 2}, std::nullopt},
        {"length past the end", {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xF0, 0}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(jpeg_header_dims(c.bytes), c.want) << c.name;
    EXPECT_EQ(jpeg_header_dims(make_jpeg(37, 21)), (std::pair{37u, 21u}));
}

TEST(EncodeThumb, ShrinksTheShorterSideTo800) {
    // The shorter side sets the scale: for 1200x900 it is 800/900, and 1066.7 rounds to 1067.
    // 10000x10 keeps its size, since its shorter side is already below 800.
    struct Case {
        std::uint32_t w, h, ww, wh;
    } cases[] = {{801, 801, 800, 800}, {1200, 900, 1067, 800}, {10000, 10, 10000, 10}, {500, 300, 500, 300}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> rgba(std::size_t{c.w} * c.h * 4, 128);
        auto jpeg = encode_thumb_from_rgba(rgba, c.w, c.h, 800);
        ASSERT_TRUE(jpeg) << c.w << "x" << c.h;
        EXPECT_EQ(jpeg_header_dims(*jpeg), (std::pair{c.ww, c.wh})) << c.w << "x" << c.h;
    }
    // One byte less than 10x10 RGBA pixels need: 399 instead of 400. The size is checked against
    // the buffer and the image refused.
    std::vector<std::uint8_t> short_buf(10 * 10 * 4 - 1, 0);
    EXPECT_FALSE(encode_thumb_from_rgba(short_buf, 10, 10, 800));
    EXPECT_FALSE(encode_thumb_from_rgba({}, 0, 5, 800));
}

// The thumbnail is encoded from the RGBA pixels themselves: the bytes are
// those of the RGB channels resampled and encoded as RGB, whatever the alpha.
TEST(EncodeThumb, SameBytesAsTheRgbChannelsEncoded) {
    // The first two sizes are shrunk and the other three are not, so both branches of the
    // reference below are used. 1203x901, for example, becomes 1068x800.
    struct Case {
        std::uint32_t w, h;
    } cases[] = {{1203, 901}, {801, 1600}, {640, 427}, {1, 1}, {17, 5}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> rgba(std::size_t{c.w} * c.h * 4);
        // The noise fills the alpha bytes too, so any use of alpha in the encoder would change the
        // output.
        std::uint32_t x = 2463534242u;  // xorshift: detail the encoder cannot smooth away
        for (auto& v : rgba) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = static_cast<std::uint8_t>(x);
        }
        const std::uint32_t m = std::min(c.w, c.h);
        const float scale = m > 800 ? 800.0f / static_cast<float>(m) : 1.0f;
        const auto nw = m > 800 ? quillo_core::image_resample::scaled_side(c.w, scale) : c.w;
        const auto nh = m > 800 ? quillo_core::image_resample::scaled_side(c.h, scale) : c.h;
        const auto small = quillo_core::image_resample::resample(rgba, c.w, c.h, 4, nw, nh,
                                                                 quillo_core::image_resample::Filter::Triangle);
        // The reference drops alpha only after resampling all four channels, then encodes at
        // quality 85. The comparison is on bytes, so the filter, the rounding of the sides and the
        // quality must all match the encoder under test.
        const auto want =
            quillo_core::inference::encode_jpeg_rgb(quillo_core::image_resample::rgba_to_rgb(small), nw, nh, 85);
        ASSERT_TRUE(want);
        EXPECT_EQ(encode_thumb_from_rgba(rgba, c.w, c.h, 800), want) << c.w << "x" << c.h;
    }
}

// A thumbnail's decode is libjpeg-turbo's DCT-scaled decode: for large
// baseline camera-like streams too, the pixels are those tjDecompress2 gives
// at the scale that keeps the shorter side at least 800.
TEST(DecodeJpegRgba, ScaledDecodeGivesLibjpegTurboPixels) {
    // DCT scales go in eighths. For 2400x1700, 1/2 leaves a shorter side of 850 while 3/8 would
    // leave 638, below 800. For 3300x2200, 3/8 still leaves 825.
    struct Case {
        const char* name;
        int w, h, subsamp;
        tjscalingfactor scale;  // the largest reduction keeping the shorter side at 800
        std::uint32_t keep;
    } cases[] = {
        {"4:2:0 landscape", 2400, 1700, TJSAMP_420, {1, 2}, 800},
        {"4:4:4 portrait", 1700, 2400, TJSAMP_444, {1, 2}, 800},
        {"4:2:2 large", 3300, 2200, TJSAMP_422, {3, 8}, 800},
        {"grey", 2400, 1700, TJSAMP_GRAY, {1, 2}, 800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Smooth light with fine noise, the entropy of a photo.
        std::vector<std::uint8_t> rgb(std::size_t(c.w) * c.h * 3);
        // The fixed seed gives the same picture on every run.
        std::mt19937 rng(7);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                auto* p = &rgb[(std::size_t(y) * c.w + x) * 3];
                // The noise is small enough for the sums to fit a byte: red reaches at most 199 +
                // 31 = 230, so nothing wraps.
                const unsigned n = rng() & 31;
                p[0] = static_cast<std::uint8_t>(x * 200 / c.w + n);
                p[1] = static_cast<std::uint8_t>(y * 180 / c.h + n);
                p[2] = static_cast<std::uint8_t>((x + y) * 120 / (c.w + c.h) + 2 * n);
            }
        tjhandle enc = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(tjCompress2(enc, rgb.data(), c.w, 0, c.h, TJPF_RGB, &out, &size, c.subsamp, 90, 0), 0);
        // The encoder allocated this buffer, so the bytes are copied out before tjFree releases
        // it.
        const std::vector<std::uint8_t> jpeg(out, out + size);
        tjFree(out);
        tjDestroy(enc);

        // TJSCALED rounds up: 3300 at 3/8 is 1237.5 and becomes 1238.
        const int sw = TJSCALED(c.w, c.scale), sh = TJSCALED(c.h, c.scale);
        std::vector<std::uint8_t> want(std::size_t(sw) * sh * 4);
        tjhandle dec = tjInitDecompress();
        ASSERT_EQ(tjDecompress2(dec, jpeg.data(), size, want.data(), sw, 0, sh, TJPF_RGBA, 0), 0);
        tjDestroy(dec);

        const auto got = decode_jpeg_rgba(jpeg, c.keep);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->width, static_cast<std::uint32_t>(sw));
        EXPECT_EQ(got->height, static_cast<std::uint32_t>(sh));
        // Compared inside EXPECT_TRUE, so a failure prints the message and not millions of pixel
        // values.
        EXPECT_TRUE(got->rgba == want) << "pixels differ from libjpeg-turbo's scaled decode";
    }
}

TEST(ReadCacheFile, ReadsWholeFilesAndNothingElse) {
    quillo_test::TempDir tmp;
    struct Case {
        std::string name;
        std::size_t size;
    } cases[] = {{"empty", 0}, {"one byte", 1}, {"a thumbnail", 70'001}, {"a camera file", 3'000'017}};
    for (const auto& c : cases) {
        Bytes want(c.size);
        // The second term shifts the pattern every 977 bytes, so a block that is lost, repeated or
        // misplaced does not look like the right one.
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i * 131 + i / 977);
        const fs::path p = tmp / (c.name + ".jpg");
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(want.data()),
                                                 static_cast<std::streamsize>(want.size()));
        // An empty file gives an empty buffer, which is not the same as the missing result of a
        // file that cannot be read.
        EXPECT_EQ(read_cache_file(p), want) << c.name;
    }
    EXPECT_FALSE(read_cache_file(tmp / "missing.jpg"));
    fs::create_directories(tmp / "folder.jpg");
    // A folder can be opened on some systems, so a name ending in .jpg is no proof of a file; it
    // must give no result.
    EXPECT_FALSE(read_cache_file(tmp / "folder.jpg"));
}

TEST(ResizeJpeg, ShrinksOnlyWhenNeeded) {
    // No result means the JPEG already fits. resize_jpeg_min limits the shorter side, so 1600x800
    // passes at 800 and 1800x900 becomes 1600x800. resize_jpeg limits the longer edge instead:
    // 3200x1200 becomes 1600x600.
    EXPECT_FALSE(resize_jpeg_min(make_jpeg(1600, 800), 800));
    auto m = resize_jpeg_min(make_jpeg(1800, 900), 800);
    ASSERT_TRUE(m);
    EXPECT_EQ(jpeg_header_dims(*m), (std::pair{1600u, 800u}));
    EXPECT_FALSE(resize_jpeg(make_jpeg(1600, 1200), 1600));
    auto r = resize_jpeg(make_jpeg(3200, 1200), 1600);
    ASSERT_TRUE(r);
    EXPECT_EQ(jpeg_header_dims(*r), (std::pair{1600u, 600u}));
    // A header that claims 4096x4096 with no picture data behind it. It is over the limit of 100,
    // so shrinking is tried, and the failed decode gives no result.
    const std::vector<std::uint8_t> junk = {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0x10, 0, 0x10, 0, 3};
    EXPECT_FALSE(resize_jpeg(junk, 100));
}

// A photo-like picture (gradients, detail of a few pixels' period and a
// little noise) encoded by libjpeg-turbo at quality 92.
std::vector<std::uint8_t> photo_jpeg(int w, int h, int subsamp, int flags) {
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    std::mt19937 rng(11);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = &rgb[(std::size_t(y) * w + x) * 3];
            // The detail swings by up to 65 either way, so red can fall to 60 - 65 = -5 at the
            // left edge. The clamps below keep such a value at 0, where a plain cast would wrap it
            // to a bright speck.
            const double d = 40 * std::sin(x * 0.21) * std::cos(y * 0.13) + 25 * std::sin((x + 2 * y) * 0.011);
            const int n = static_cast<int>(rng() & 7);
            p[0] = static_cast<std::uint8_t>(std::clamp(60 + x * 120 / w + static_cast<int>(d) + n, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(90 + y * 100 / h - static_cast<int>(d / 2) + n, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(70 + (x + y) * 60 / (w + h) + static_cast<int>(d / 3), 0, 255));
        }
    tjhandle enc = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(enc, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, subsamp, 92, flags);
    std::vector<std::uint8_t> jpeg;
    // An encoder error leaves the result empty, and callers can test for that.
    if (rc == 0) jpeg.assign(out, out + size);
    tjFree(out);
    tjDestroy(enc);
    return jpeg;
}

// libjpeg-turbo's RGBA decode of `jpeg` scaled by `f` (1/1 for full size);
// empty when it fails.
std::vector<std::uint8_t> tj_rgba(const std::vector<std::uint8_t>& jpeg, tjscalingfactor f, int& w, int& h) {
    tjhandle dec = tjInitDecompress();
    int ss = 0, cs = 0;
    tjDecompressHeader3(dec, jpeg.data(), jpeg.size(), &w, &h, &ss, &cs);
    // From here w and h are the scaled size, which is also what the caller gets back along with
    // the pixels.
    w = TJSCALED(w, f), h = TJSCALED(h, f);
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    // A warning (a stream cut short) still gives a picture.
    if (tjDecompress2(dec, jpeg.data(), jpeg.size(), px.data(), w, 0, h, TJPF_RGBA, 0) != 0 &&
        tjGetErrorCode(dec) != TJERR_WARNING)
        px.clear();
    tjDestroy(dec);
    return px;
}

// One picture and the result the resize rules must give for it. The first case, 3300x2200 with the
// shorter side at 800, gives 1200x800; the scale 3/8 decodes it to 1238x825, while 2/8 would give
// 825x550 and force an enlargement. The longer-edge portrait needs 5/8, because half of 1800x2700
// falls short of 1067x1600.
struct ShrinkCase {
    const char* name;
    int w, h, subsamp, flags;
    bool min_side;       // resize_jpeg_min(800), else resize_jpeg(1600)
    std::uint32_t nw, nh;  // the size the rules give
    tjscalingfactor scale;  // the smallest DCT scale keeping both sides at least nw x nh
};
const ShrinkCase kShrinkCases[] = {
    {"4:2:0 landscape, shorter side", 3300, 2200, TJSAMP_420, 0, true, 1200, 800, {3, 8}},
    {"4:2:0, a side rounded down", 2400, 1601, TJSAMP_420, 0, true, 1199, 800, {1, 2}},
    {"4:4:4 portrait, shorter side", 1700, 2400, TJSAMP_444, 0, true, 800, 1129, {1, 2}},
    {"grey, shorter side", 2600, 1700, TJSAMP_GRAY, 0, true, 1224, 800, {1, 2}},
    {"progressive 4:2:0, shorter side", 2400, 1600, TJSAMP_420, TJFLAG_PROGRESSIVE, true, 1200, 800, {1, 2}},
    {"4:2:2, longer edge", 3400, 2000, TJSAMP_422, 0, false, 1600, 941, {1, 2}},
    {"progressive portrait, longer edge", 1800, 2700, TJSAMP_420, TJFLAG_PROGRESSIVE, false, 1067, 1600, {5, 8}},
};

// Every case is larger than its limit, so no result here means a failure and not a JPEG that
// already fits.
std::optional<Bytes> shrink(const ShrinkCase& c, const std::vector<std::uint8_t>& jpeg) {
    return c.min_side ? resize_jpeg_min(jpeg, 800) : resize_jpeg(jpeg, 1600);
}

// A sent JPEG is shrunk from libjpeg-turbo's DCT-scaled decode, not from
// its full size: the bytes are those of the scaled decode resampled with
// Lanczos-3 to the size the rules give and encoded at quality 85.
TEST(ResizeJpeg, ShrinksFromTheDctScaledDecode) {
    namespace rs = quillo_core::image_resample;
    for (const auto& c : kShrinkCases) {
        SCOPED_TRACE(c.name);
        const auto jpeg = photo_jpeg(c.w, c.h, c.subsamp, c.flags);
        ASSERT_FALSE(jpeg.empty());
        int sw = 0, sh = 0;
        const auto scaled = tj_rgba(jpeg, c.scale, sw, sh);
        ASSERT_FALSE(scaled.empty());
        // Checks the table itself: a scale too small for nw x nh would make the reference enlarge
        // the picture.
        ASSERT_GE(static_cast<std::uint32_t>(sw), c.nw);
        ASSERT_GE(static_cast<std::uint32_t>(sh), c.nh);
        const auto small = rs::resample(scaled, sw, sh, 4, c.nw, c.nh, rs::Filter::Lanczos3);
        const auto want = quillo_core::inference::encode_jpeg_rgba(small, c.nw, c.nh, 85);
        ASSERT_TRUE(want);
        const auto got = shrink(c, jpeg);
        ASSERT_TRUE(got);
        EXPECT_EQ(jpeg_header_dims(*got), (std::pair{c.nw, c.nh}));
        // Equal bytes require the same DCT scale, filter and quality. Changing one of them in the
        // code under test means changing this reference with it.
        EXPECT_TRUE(*got == *want) << "not the scaled decode resampled and encoded";
    }
}

// The scaled road keeps the look of the full-size one: decoded, the result
// stays close to libjpeg-turbo's full-size decode resampled with Lanczos-3
// to the same size and encoded at the same quality.
TEST(ResizeJpeg, LooksLikeTheFullSizeDecodeResampled) {
    namespace rs = quillo_core::image_resample;
    for (const auto& c : kShrinkCases) {
        SCOPED_TRACE(c.name);
        const auto jpeg = photo_jpeg(c.w, c.h, c.subsamp, c.flags);
        int fw = 0, fh = 0;
        const auto full = tj_rgba(jpeg, {1, 1}, fw, fh);
        ASSERT_FALSE(full.empty());
        const auto resampled = rs::resample(full, fw, fh, 4, c.nw, c.nh, rs::Filter::Lanczos3);
        const auto encoded = quillo_core::inference::encode_jpeg_rgba(resampled, c.nw, c.nh, 85);
        ASSERT_TRUE(encoded);
        int ww = 0, wh = 0;
        // The reference is encoded and decoded too, so both pictures carry the loss of one quality
        // 85 encode, and what differs comes from the scaled decode.
        const auto want = tj_rgba(*encoded, {1, 1}, ww, wh);
        const auto got = shrink(c, jpeg);
        ASSERT_TRUE(got);
        int gw = 0, gh = 0;
        const auto px = tj_rgba(*got, {1, 1}, gw, gh);
        // The loop walks both buffers with one index, so a difference in size has to stop the test
        // first.
        ASSERT_EQ(px.size(), want.size());
        double sum = 0, sq = 0;
        std::size_t n = 0;
        for (std::size_t i = 0; i < px.size(); ++i) {
            // Skips alpha. It is opaque in both pictures, and counting its zero differences would
            // make the mean look better than it is.
            if (i % 4 == 3) continue;
            const double d = static_cast<double>(px[i]) - want[i];
            sum += std::abs(d);
            sq += d * d;
            ++n;
        }
        const double mean = sum / static_cast<double>(n);
        // 36 dB allows a mean squared difference of about 16, that is roughly 4 levels out of 255.
        // Identical pictures divide by zero and give infinity, which passes.
        const double psnr = 10 * std::log10(255.0 * 255.0 / (sq / static_cast<double>(n)));
        EXPECT_LE(mean, 2.5) << "mean absolute difference";
        EXPECT_GE(psnr, 36.0) << "PSNR in dB";
    }
}

// A sent JPEG cut short still gives a thumbnail of the size the rules
// give, as libjpeg-turbo still decodes it (the missing rows grey), whether
// it is read a band at a time or whole.
TEST(ResizeJpeg, AJpegCutShortStillShrinks) {
    struct Case {
        const char* name;
        int flags;
    } cases[] = {{"baseline", 0}, {"progressive", TJFLAG_PROGRESSIVE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto jpeg = photo_jpeg(2400, 1600, TJSAMP_420, c.flags);
        ASSERT_FALSE(jpeg.empty());
        // Keeps the first two thirds. The headers at the front survive, so the size is still
        // known, but the last part of the picture data and the end marker are gone.
        jpeg.resize(jpeg.size() * 2 / 3);
        int w = 0, h = 0;
        // Makes sure the cut stream is one the reference decoder still accepts; otherwise the
        // check below would ask for too much.
        ASSERT_FALSE(tj_rgba(jpeg, {1, 1}, w, h).empty()) << "libjpeg-turbo gives no picture either";
        const auto got = resize_jpeg_min(jpeg, 800);
        ASSERT_TRUE(got);
        EXPECT_EQ(jpeg_header_dims(*got), (std::pair{1200u, 800u}));
    }
}

TEST(HiresStore, KeepsTheLatest24InFirstInsertionOrder) {
    HiresStore s;
    // Fills the store to its limit with k1 as the oldest entry.
    for (int i = 1; i <= 24; ++i) s.insert("k" + std::to_string(i), {static_cast<std::uint8_t>(i)});
    // Storing k1 again replaces its bytes but keeps it oldest.
    s.insert("k1", {99});
    // Taken before k25 arrives and pushes k1 out, to show that the result does not depend on the
    // store keeping the entry.
    auto held = s.get("k1");
    s.insert("k25", {25});
    EXPECT_EQ(s.size(), 24u);
    EXPECT_FALSE(s.get("k1"));
    EXPECT_EQ(s.keys().front(), "k2");
    EXPECT_EQ(s.keys().back(), "k25");
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, std::vector<std::uint8_t>{99});  // a copy, untouched by later changes
    // Replacing an entry in a full store evicts nothing: k2 keeps its place at the front with new
    // bytes.
    s.insert("k2", {7});
    EXPECT_EQ(*s.get("k2"), std::vector<std::uint8_t>{7});
    // The result tells whether the key was there, so the second removal gives false. With k2 gone,
    // k3 is the oldest.
    EXPECT_TRUE(s.remove("k2"));
    EXPECT_FALSE(s.remove("k2"));
    EXPECT_EQ(s.keys().front(), "k3");
    EXPECT_FALSE(s.get("unknown"));
}

struct ThumbDb : ::testing::Test, quillo_test::MigratedDb {
    quillo_test::TempDir tmp;
    // Initialised from tmp, so it must stay declared after it. The folder itself is not created
    // here; write_cache_file makes the folders it needs.
    fs::path root = tmp / "thumbnails";
};

TEST_F(ThumbDb, InvalidateClearsEverythingEvenWithoutAFile) {
    ASSERT_TRUE(c.exec("INSERT INTO images (lr_id, display_version, thumb_version, preview_path, preview_orient) "
                       "VALUES ('fp:a', 77, 5, '/p', 1)"));
    SharedHiresStore hires;
    // The store is keyed by the photo's own id, while the file on disk uses its cache_key.
    // Invalidation gets the id and has to reach both.
    hires.with([](HiresStore& h) { h.insert("fp:a", {1}); });
    const fs::path display = thumb_path_for(root, cache_key("fp:a"), true);
    ASSERT_TRUE(write_cache_file(display, make_jpeg(4, 4)));

    // True because there was a display file to remove. The display version, the remembered preview
    // and the uploaded bytes go with it, while the thumbnail version stays at 5.
    EXPECT_TRUE(invalidate_display_cache(c, root, hires, "fp:a"));
    EXPECT_FALSE(fs::exists(display));
    auto row = **c.query_row("SELECT display_version, thumb_version, preview_path, preview_orient FROM images");
    EXPECT_EQ(row.i64(0), 0);
    EXPECT_EQ(row.i64(1), 5);
    EXPECT_TRUE(row.is_null(2));
    EXPECT_TRUE(row.is_null(3));
    EXPECT_EQ(hires.with([](HiresStore& h) { return h.size(); }), 0u);

    ASSERT_TRUE(c.exec("UPDATE images SET display_version = 9"));
    // False, as the file is already gone, yet the row must still be reset: a version of 9 left
    // behind would promise a display that does not exist.
    EXPECT_FALSE(invalidate_display_cache(c, root, hires, "fp:a"));
    EXPECT_EQ(**c.query_i64("SELECT display_version FROM images"), 0);
}

TEST_F(ThumbDb, BackfillMeasuresFilesOnce) {
    // a1 gets a thumbnail file below and b2 does not, so one row is measured and the other ends at
    // 0.
    ASSERT_TRUE(c.exec("INSERT INTO images (lr_id) VALUES ('a1'), ('b2')"));
    const fs::path t = thumb_path_for(root, "a1", false);
    ASSERT_TRUE(write_cache_file(t, make_jpeg(4, 4)));
    const auto mtime = thumb_versions(root, "a1").thumb;
    EXPECT_GT(mtime, 0u);
    EXPECT_EQ(thumb_versions(root, "a1").display, 0u);

    // Counts both rows, also the one without a file. The setting checked below marks the work as
    // done, so the second call touches nothing and returns 0.
    EXPECT_EQ(backfill_thumb_versions(c, root), 2u);
    EXPECT_EQ(**c.query_i64("SELECT thumb_version FROM images WHERE lr_id = 'a1'"), static_cast<std::int64_t>(mtime));
    EXPECT_EQ(**c.query_i64("SELECT thumb_version FROM images WHERE lr_id = 'b2'"), 0);
    EXPECT_EQ(**c.query_str("SELECT value FROM settings WHERE key = 'thumb_versions_backfilled'"), "1");
    EXPECT_EQ(backfill_thumb_versions(c, root), 0u);

    // The true selects the display column; the thumbnail version is left alone.
    stamp_thumb_version(c, "b2", true, 1234);
    EXPECT_EQ(**c.query_i64("SELECT display_version FROM images WHERE lr_id = 'b2'"), 1234);
}

TEST(WriteCacheFile, PublishesWholeFilesOnly) {
    quillo_test::TempDir tmp;
    const fs::path p = tmp / "a" / "b" / "c.jpg";
    ASSERT_TRUE(write_cache_file(p, make_jpeg(8, 8)));
    // The second write goes to a path that already exists and must replace the file: the size read
    // back is 9x9, not 8x8.
    ASSERT_TRUE(write_cache_file(p, make_jpeg(9, 9)));
    EXPECT_EQ(jpeg_header_dims(*read_cache_file(p)), (std::pair{9u, 9u}));
    // Nothing but the file itself is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
