// The built relief tiles kept for the routes: the bound and its order of
// giving up, the packs in the key, and builds that fail leaving nothing.
#include "core/terrain/tile_cache.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/terrain/pack_writer.h"
#include "core/terrain/payload.h"
#include "core/terrain/png_writer.h"
#include "support/test_support.h"

using namespace quillo_core::terrain;

namespace {

TilePayload payload_of(std::size_t n, std::uint8_t fill) {
    return std::make_shared<const std::vector<std::uint8_t>>(n, fill);
}

TEST(TileCache, KeepsWithinItsBoundGivingUpTheLeastRecentlyUsed) {
    const TileKey a{1, 3, 0, 0}, b{1, 3, 1, 0}, c{1, 3, 2, 0}, a_other_packs{2, 3, 0, 0};
    struct Step {
        enum { Put, Get } op;
        TileKey key;
        std::size_t size;  // for Put
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<TileKey> kept, gone;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"the oldest goes first", {{Step::Put, a, 4}, {Step::Put, b, 4}, {Step::Put, c, 4}}, {b, c}, {a}, 8},
        {"an ask makes a tile recent",
         {{Step::Put, a, 4}, {Step::Put, b, 4}, {Step::Get, a, 0}, {Step::Put, c, 4}},
         {a, c},
         {b},
         8},
        {"a tile kept again replaces its bytes", {{Step::Put, a, 4}, {Step::Put, a, 6}}, {a}, {}, 6},
        {"a tile larger than the bound is not kept, nor its older bytes",
         {{Step::Put, a, 4}, {Step::Put, b, 4}, {Step::Put, a, 11}},
         {b},
         {a},
         4},
        {"other packs make another tile", {{Step::Put, a, 4}}, {a}, {a_other_packs}, 4},
        {"another zoom, column or row makes another tile",
         {{Step::Put, a, 2}},
         {a},
         {TileKey{1, 2, 0, 0}, TileKey{1, 3, 1, 0}, TileKey{1, 3, 0, 1}},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TileCache cache(10);
        for (const auto& s : c.steps)
            if (s.op == Step::Put) cache.put(s.key, payload_of(s.size, 7));
            else EXPECT_NE(cache.get(s.key), nullptr);
        for (const auto& k : c.kept) EXPECT_NE(cache.get(k), nullptr) << k.x;
        for (const auto& k : c.gone) EXPECT_EQ(cache.get(k), nullptr) << k.x;
        EXPECT_EQ(cache.bytes(), c.bytes);
        EXPECT_EQ(cache.size(), c.kept.size());
    }
}

TEST(TileCache, ATileAskedAgainIsServedAsBuiltAndAFailedBuildLeavesNothing) {
    quillo_test::TempDir dir;
    const auto png = quillo_test::flat_terrarium(129, 244, 0);
    quillo_test::PackSpec s{.version = 1, .min_zoom = 0, .max_zoom = 3, .tiles = {}, .raw_entries = {}};
    s.tiles[{0, 0, 0}] = png;
    for (std::size_t i = 1; i < 85; ++i) s.raw_entries[i] = {16 + 12 * 85, static_cast<std::uint32_t>(png.size())};
    quillo_test::write_pack(dir / "p.pack", s);
    auto pack = Pack::open(dir / "p.pack");
    ASSERT_TRUE(pack);

    // No pack at all: the build fails and nothing is kept.
    TerrariumSource empty;
    TileCache cache;
    EXPECT_FALSE(cached_tile_bytes(empty, cache, GeoTile{0, 3, 3}));
    EXPECT_EQ(cache.size(), 0u);

    TerrariumSource src({*pack});
    const GeoTile tile{0, 3, 3};
    auto first = cached_tile_bytes(src, cache, tile);
    ASSERT_TRUE(first) << first.error().to_string();
    auto built = payload::tile_bytes(src, tile);
    ASSERT_TRUE(built);
    EXPECT_EQ(**first, *built);
    auto again = cached_tile_bytes(src, cache, tile);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first->get()) << "not built anew";
    EXPECT_EQ(cache.size(), 1u);

    // A pack added: the tile is built anew over the packs as they are.
    src.add_pack(*pack);
    auto after = cached_tile_bytes(src, cache, tile);
    ASSERT_TRUE(after);
    EXPECT_NE(after->get(), first->get());
    EXPECT_EQ(cache.size(), 2u);
}

// A source opened over another pack, as when a pack file is replaced,
// shares no kept tile with the one it replaces: the tile is built from the
// new pack's heights, byte for byte what a fresh build of it gives.
TEST(TileCache, ATileOfAReplacedPackIsBuiltFromTheNewPack) {
    quillo_test::TempDir dir;
    auto pack_of = [&](const char* name, std::uint8_t red) {
        const auto png = quillo_test::flat_terrarium(red, 0, 0);
        quillo_test::PackSpec s{.version = 1, .min_zoom = 0, .max_zoom = 3, .tiles = {}, .raw_entries = {}};
        s.tiles[{0, 0, 0}] = png;
        for (std::size_t i = 1; i < 85; ++i) s.raw_entries[i] = {16 + 12 * 85, static_cast<std::uint32_t>(png.size())};
        quillo_test::write_pack(dir / name, s);
        return Pack::open(dir / name);
    };
    auto old_pack = pack_of("old.pack", 129);  // 256 m everywhere
    auto new_pack = pack_of("new.pack", 131);  // 768 m everywhere
    ASSERT_TRUE(old_pack && new_pack);
    const GeoTile tile{0, 3, 3};
    TileCache cache;
    TerrariumSource before({*old_pack});
    ASSERT_TRUE(cached_tile_bytes(before, cache, tile));
    TerrariumSource after({*new_pack});
    auto served = cached_tile_bytes(after, cache, tile);
    ASSERT_TRUE(served) << served.error().to_string();
    auto fresh = payload::tile_bytes(after, tile);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(**served, *fresh);
    float min_height = 0;
    std::memcpy(&min_height, (*served)->data() + 4, 4);
    EXPECT_GT(min_height, 700.0f) << "the old pack's heights were served";
}

}  // namespace
