#include "core/terrain/terrarium.h"

#include <gtest/gtest.h>

#include <thread>

#include <zlib.h>

#include "core/terrain/pack_writer.h"
#include "core/terrain/png_writer.h"
#include "support/test_support.h"

using namespace quillo_core::terrain;
using quillo_test::encode_png;
using quillo_test::PngImage;

namespace {

using Px = std::vector<std::uint16_t>;

// The Terrarium formula in double precision; exact for 8-bit samples.
double terrarium(double r, double g, double b) { return r * 256 + g + b / 256 - 32768; }

TEST(DecodeTerrarium, FlatTilesGiveTheFormulasValues) {
    struct Case { std::uint8_t r, g, b; float want; };
    for (const Case c : {Case{128, 0, 0, 0.0f}, Case{0, 0, 0, -32768.0f}, Case{255, 255, 255, 32767.99609375f},
                         Case{127, 255, 128, -0.5f}}) {
        auto e = decode_terrarium(quillo_test::flat_terrarium(c.r, c.g, c.b));
        ASSERT_TRUE(e) << e.error().to_string();
        ASSERT_EQ(e->size(), 65536u);
        EXPECT_TRUE(std::all_of(e->begin(), e->end(), [&](float v) { return v == c.want; }))
            << int(c.r) << "," << int(c.g) << "," << int(c.b) << " -> " << (*e)[0];
    }
}

TEST(DecodeTerrarium, EveryAcceptedLayoutDecodesRowMajorFromTheNorthWest) {
    // Channel values that differ per pixel, so a swapped row, column or
    // channel shows.
    auto r = [](std::uint32_t x, std::uint32_t y) { return std::uint16_t((x + 3 * y) & 255); };
    auto g = [](std::uint32_t x, std::uint32_t) { return std::uint16_t(x); };
    auto b = [](std::uint32_t, std::uint32_t y) { return std::uint16_t(255 - y); };
    std::vector<png_color> palette(256);
    for (int i = 0; i < 256; ++i) palette[i] = png_color{std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2)};

    struct Case {
        const char* name;
        PngImage img;
        std::function<double(std::uint32_t, std::uint32_t)> want;
    };
    const std::vector<Case> cases = {
        {"rgb", {256, 256, PNG_COLOR_TYPE_RGB, 8, [&](auto x, auto y) { return Px{r(x, y), g(x, y), b(x, y)}; }, {}},
         [&](auto x, auto y) { return terrarium(r(x, y), g(x, y), b(x, y)); }},
        {"rgba, alpha ignored",
         {256, 256, PNG_COLOR_TYPE_RGB_ALPHA, 8, [&](auto x, auto y) { return Px{r(x, y), g(x, y), b(x, y), std::uint16_t(x & 7)}; }, {}},
         [&](auto x, auto y) { return terrarium(r(x, y), g(x, y), b(x, y)); }},
        {"16-bit rgb keeps the high bytes",
         {256, 256, PNG_COLOR_TYPE_RGB, 16,
          [&](auto x, auto y) {
              return Px{std::uint16_t(r(x, y) << 8 | 0xff), std::uint16_t(g(x, y) << 8 | 0x80), std::uint16_t(b(x, y) << 8 | 0x7f)};
          },
          {}},
         [&](auto x, auto y) { return terrarium(r(x, y), g(x, y), b(x, y)); }},
        {"palette",
         {256, 256, PNG_COLOR_TYPE_PALETTE, 8, [](auto x, auto y) { return Px{std::uint16_t((x ^ y) & 255)}; }, palette},
         [](auto x, auto y) {
             const int i = (x ^ y) & 255;
             return terrarium(i, 255 - i, i / 2);
         }},
        {"4-bit palette",
         {256, 256, PNG_COLOR_TYPE_PALETTE, 4, [](auto x, auto) { return Px{std::uint16_t(x & 15)}; },
          std::vector<png_color>(palette.begin(), palette.begin() + 16)},
         [](auto x, auto) {
             const int i = x & 15;
             return terrarium(i, 255 - i, i / 2);
         }},
    };
    for (const auto& c : cases) {
        auto e = decode_terrarium(encode_png(c.img));
        ASSERT_TRUE(e) << c.name << ": " << e.error().to_string();
        int wrong = 0;
        for (std::uint32_t y = 0; y < 256; ++y)
            for (std::uint32_t x = 0; x < 256; ++x)
                if ((*e)[y * 256 + x] != c.want(x, y)) ++wrong;
        EXPECT_EQ(wrong, 0) << c.name;
    }
}

TEST(DecodeTerrarium, RefusesWhatIsNotATerrariumTile) {
    auto grey = [](auto, auto) { return Px{7}; };
    auto rgb = [](auto, auto) { return Px{128, 0, 0}; };
    const auto good = quillo_test::flat_terrarium(128, 0, 0);
    struct Case { const char* name; std::vector<std::uint8_t> bytes; std::string want; };
    const std::vector<Case> cases = {
        {"512 square", encode_png({512, 512, PNG_COLOR_TYPE_RGB, 8, rgb, {}}), "taille de tuile inattendue 512\u00d7512"},
        {"256 by 255", encode_png({256, 255, PNG_COLOR_TYPE_RGB, 8, rgb, {}}), "taille de tuile inattendue 256\u00d7255"},
        {"grey", encode_png({256, 256, PNG_COLOR_TYPE_GRAY, 8, grey, {}}), "type de couleur inattendu Grayscale"},
        {"grey 16-bit", encode_png({256, 256, PNG_COLOR_TYPE_GRAY, 16, grey, {}}), "type de couleur inattendu Grayscale"},
        {"grey alpha", encode_png({256, 256, PNG_COLOR_TYPE_GRAY_ALPHA, 8, [](auto, auto) { return Px{7, 255}; }, {}}),
         "type de couleur inattendu GrayscaleAlpha"},
        {"empty", {}, "failed to fill whole buffer"},
        {"cut", std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2), "failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        auto e = decode_terrarium(c.bytes);
        ASSERT_FALSE(e) << c.name;
        EXPECT_EQ(e.error().to_string(), c.want) << c.name;
    }
    std::vector<std::uint8_t> not_png(100, 'x');
    EXPECT_FALSE(decode_terrarium(not_png));
    // A header whose decoded size passes 64 MiB (RGB, 8192 × 2731 rows =
    // 64 MiB + 8 KiB) is refused before its rows are allocated or read.
    std::vector<std::uint8_t> huge_header = good;
    auto put_be = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) huge_header[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    put_be(16, 8192);
    put_be(20, 2731);
    put_be(29, static_cast<std::uint32_t>(crc32(0, huge_header.data() + 12, 17)));
    auto big = decode_terrarium(huge_header);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().to_string(), "limits are exceeded");
}

// A pack of levels lo..hi whose every tile is the same flat PNG, and
// whose tile 0/0/0 (when present) has (r,g,b) = (128, 0, 1).
std::shared_ptr<Pack> uniform_pack(const std::filesystem::path& p, std::uint32_t version, std::uint8_t lo,
                                   std::uint8_t hi, const std::vector<std::uint8_t>& png) {
    quillo_test::PackSpec s{.version = version, .min_zoom = lo, .max_zoom = hi, .tiles = {}, .raw_entries = {}};
    s.tiles[{lo, 0, 0}] = png;
    std::size_t count = 0;
    for (int z = lo; z <= hi; ++z) count += std::size_t{1} << (2 * z);
    const std::uint64_t start = (version == 2 ? 20 : 16) + 12 * count;
    for (std::size_t i = 1; i < count; ++i) s.raw_entries[i] = {start, static_cast<std::uint32_t>(png.size())};
    quillo_test::write_pack(p, s);
    auto pack = Pack::open(p);
    EXPECT_TRUE(pack) << pack.error().to_string();
    return *pack;
}

TEST(TerrariumSource, MaxZoomNeedsEveryLevelFromZero) {
    quillo_test::TempDir dir;
    const auto png = quillo_test::flat_terrarium(128, 0, 0);
    auto base = uniform_pack(dir / "base.pack", 1, 0, 5, png);
    auto detail = uniform_pack(dir / "detail.pack", 2, 6, 7, png);
    auto far = uniform_pack(dir / "far.pack", 2, 9, 9, png);
    struct Case { const char* name; std::vector<std::shared_ptr<Pack>> packs; std::optional<std::uint8_t> want; };
    for (const auto& c : std::vector<Case>{{"none", {}, std::nullopt},
                                           {"base", {base}, 5},
                                           {"detail only", {detail}, std::nullopt},
                                           {"both", {detail, base}, 7},
                                           {"a gap stops the probe", {base, far}, 5}}) {
        TerrariumSource src(c.packs);
        EXPECT_EQ(src.max_zoom(), c.want) << c.name;
    }
    TerrariumSource empty;
    auto t = empty.tile({0, 0, 0});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(), "niveau de zoom non installé");
}

TEST(TerrariumSource, TheFirstPackGivenOrAddedServesASharedLevel) {
    quillo_test::TempDir dir;
    auto a = uniform_pack(dir / "a.pack", 1, 0, 1, quillo_test::flat_terrarium(128, 0, 0));
    auto b = uniform_pack(dir / "b.pack", 1, 0, 2, quillo_test::flat_terrarium(129, 0, 0));
    TerrariumSource src({a});
    EXPECT_EQ(src.pack_for(1), a);
    EXPECT_EQ(src.pack_for(2), nullptr);
    // Level 2 is not installed yet; the failure is not kept.
    auto missing = src.tile({2, 0, 0});
    ASSERT_FALSE(missing);
    src.add_pack(b);
    EXPECT_EQ(src.pack_for(1), a);
    EXPECT_EQ(src.pack_for(2), b);
    EXPECT_EQ(src.max_zoom(), 2);
    auto one = src.tile({1, 1, 1});
    auto two = src.tile({2, 0, 0});
    ASSERT_TRUE(one && two);
    EXPECT_EQ((*one)->elevations[0], 0.0f);
    EXPECT_EQ((*two)->elevations[0], 256.0f);
}

TEST(TerrariumSource, ConcurrentRequestsShareOneDecodedTile) {
    quillo_test::TempDir dir;
    TerrariumSource src({uniform_pack(dir / "p.pack", 1, 0, 3, quillo_test::flat_terrarium(128, 1, 0))});
    constexpr int kThreads = 32;
    std::vector<std::shared_ptr<const SourceTile>> got(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                auto t = src.tile({3, 2, 5});
                if (t) got[i] = *t;
            });
    }
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(got[i]) << i;
        EXPECT_EQ(got[i], got[0]) << i;
    }
    EXPECT_EQ(got[0]->elevations[65535], 1.0f);
}

TEST(TerrariumSource, TheLeastRecentlyUsedTileLeavesAfter512Others) {
    quillo_test::TempDir dir;
    TerrariumSource src({uniform_pack(dir / "p.pack", 1, 0, 5, quillo_test::flat_terrarium(128, 0, 0))});
    auto key = [](int i) { return SourceKey{5, static_cast<std::uint32_t>(i % 32), static_cast<std::uint32_t>(i / 32)}; };
    auto first = src.tile(key(0));
    ASSERT_TRUE(first);
    for (int i = 1; i < 512; ++i) ASSERT_TRUE(src.tile(key(i)));
    // 512 entries: the first is still there.
    auto again = src.tile(key(0));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    // Using it made key 1 the oldest; one more key drops key 1, not key 0.
    auto one = src.tile(key(1));
    ASSERT_TRUE(src.tile(key(2)));
    for (int i = 512; i < 513; ++i) ASSERT_TRUE(src.tile(key(i)));
    auto zero_kept = src.tile(key(0));
    ASSERT_TRUE(zero_kept);
    EXPECT_EQ(*zero_kept, *first);
    // Enough further keys push key 0 out: it is decoded again.
    for (int i = 513; i < 1024; ++i) ASSERT_TRUE(src.tile(key(i)));
    ASSERT_TRUE(src.tile(key(1)));
    auto decoded_again = src.tile(key(0));
    ASSERT_TRUE(decoded_again);
    EXPECT_NE(*decoded_again, *first);
    EXPECT_EQ((*decoded_again)->elevations, (*first)->elevations);
}

TEST(TerrariumSource, ABrokenTileFailsWithoutPoisoningItsKey) {
    quillo_test::TempDir dir;
    quillo_test::PackSpec s{.version = 1, .min_zoom = 0, .max_zoom = 1, .tiles = {}, .raw_entries = {}};
    s.tiles[{1, 0, 0}] = quillo_test::flat_terrarium(128, 0, 0);
    quillo_test::write_pack(dir / "p.pack", s);
    auto pack = Pack::open(dir / "p.pack");
    ASSERT_TRUE(pack);
    TerrariumSource src({*pack});
    auto empty = src.tile({0, 0, 0});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "failed to fill whole buffer");
    auto outside = src.tile({1, 2, 0});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().to_string(), "tuile 1/2/0 absente du pack (zoom 0\u20131)");
    EXPECT_TRUE(src.tile({1, 0, 0}));
}

TEST(TerrariumSource, AKeptTileIsOnlyOneAlreadyLoaded) {
    quillo_test::TempDir dir;
    quillo_test::PackSpec s{.version = 1, .min_zoom = 0, .max_zoom = 1, .tiles = {}, .raw_entries = {}};
    s.tiles[{1, 0, 0}] = quillo_test::flat_terrarium(128, 0, 0);
    quillo_test::write_pack(dir / "p.pack", s);
    auto pack = Pack::open(dir / "p.pack");
    ASSERT_TRUE(pack);
    TerrariumSource src({*pack});
    EXPECT_EQ(src.kept({1, 0, 0}), nullptr) << "never asked";
    EXPECT_EQ(src.kept({1, 0, 0}), nullptr) << "asking what is kept loads nothing";
    auto loaded = src.tile({1, 0, 0});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(src.kept({1, 0, 0}), *loaded);
    ASSERT_FALSE(src.tile({0, 0, 0}));
    EXPECT_EQ(src.kept({0, 0, 0}), nullptr) << "a failed load keeps nothing";
}

}  // namespace
