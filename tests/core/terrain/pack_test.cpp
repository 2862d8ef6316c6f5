/*
 * Checks the pack reader against files built by the pack writer, from opening and index layout to
 * reading single tiles. A spec names the tiles to store, the writer lays them out in a temporary
 * directory, and Pack::open loads the index before read is asked for tiles by zoom, column and
 * row. Damage to the header or index must make open fail, while a bad entry only affects the read
 * of its own tile. The exact error texts are part of what is checked.
 */
#include "core/terrain/pack.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "core/terrain/pack_writer.h"

using namespace quillo_core::terrain;
using quillo_test::PackSpec;

namespace {

// The braces pick the vector's iterator-pair constructor, as string iterators cannot convert to
// bytes. An empty string gives an empty vector.
std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(TerrainPack, VersionOneOfLevelZeroHoldsOneTileRightAfterTheHeader) {
    quillo_test::TempDir dir;
    PackSpec s;
    s.tiles[{0, 0, 0}] = bytes_of("tile");
    quillo_test::write_pack(dir / "p.pack", s);
    auto pack = Pack::open(dir / "p.pack");
    ASSERT_TRUE(pack) << pack.error().to_string();
    ASSERT_EQ((*pack)->entries().size(), 1u);
    // The version 1 header takes 16 bytes and the single index entry 12, so the tile data starts
    // at byte 28.
    EXPECT_EQ((*pack)->entries()[0].offset, 16u + 12u);
    EXPECT_EQ((*pack)->min_zoom(), 0);
    EXPECT_EQ((*pack)->max_zoom(), 0);
    EXPECT_EQ((*pack)->file_size(), 16u + 12u + 4u);
    auto t = (*pack)->read(0, 0, 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, bytes_of("tile"));
}

TEST(TerrainPack, VersionTwoLocatesTilesByLevelRowAndColumn) {
    quillo_test::TempDir dir;
    // A version 2 header stores its lowest zoom too, so the index starts at level 6, not at level
    // 0.
    PackSpec s{.version = 2, .min_zoom = 6, .max_zoom = 7, .tiles = {}, .raw_entries = {}};
    s.tiles[{6, 0, 0}] = bytes_of("six");
    s.tiles[{6, 63, 63}] = bytes_of("six-last");
    s.tiles[{7, 0, 0}] = bytes_of("seven");
    s.tiles[{7, 5, 3}] = bytes_of("seven-5-3");
    quillo_test::write_pack(dir / "p.pack", s);
    auto pack = Pack::open(dir / "p.pack");
    ASSERT_TRUE(pack) << pack.error().to_string();
    const auto& e = (*pack)->entries();
    // Level 6 has 64 × 64 = 4096 entries and level 7 has 128 × 128 = 16384, together 20480.
    ASSERT_EQ(e.size(), 20480u);
    EXPECT_EQ(e[0].length, 3u);
    EXPECT_EQ(e[4096].length, 5u);
    // Inside a level, entries run row by row: tile 7/5/3 is in row 3, column 5, so it follows the
    // 4096 entries of level 6 by 3 * 128 + 5.
    EXPECT_EQ(e[4096 + 3 * 128 + 5].length, 9u);

    struct Case { std::uint8_t z; std::uint32_t x, y; const char* want; };
    // The last case swaps x and y of a stored tile. It has to read empty, which catches a reader
    // that mixes up rows and columns.
    for (const Case c : {Case{6, 0, 0, "six"}, Case{6, 63, 63, "six-last"}, Case{7, 0, 0, "seven"},
                         Case{7, 5, 3, "seven-5-3"}, Case{7, 3, 5, ""}}) {
        auto t = (*pack)->read(c.z, c.x, c.y);
        ASSERT_TRUE(t) << int(c.z) << "/" << c.x << "/" << c.y;
        EXPECT_EQ(*t, bytes_of(c.want)) << int(c.z) << "/" << c.x << "/" << c.y;
    }
}

TEST(TerrainPack, TilesOutsideTheGridOrTheRangeAreRefused) {
    quillo_test::TempDir dir;
    quillo_test::write_pack(dir / "p.pack", PackSpec{.version = 2, .min_zoom = 6, .max_zoom = 7, .tiles = {}, .raw_entries = {}});
    auto pack = Pack::open(dir / "p.pack");
    ASSERT_TRUE(pack);
    struct Case { std::uint8_t z; std::uint32_t x, y; const char* want; };
    // Column and row need their own checks. Without them 6/64/0 would compute to position 64,
    // which belongs to 6/0/1, and 7/0/128 to position 20480, one past the last entry. The two
    // cases without a message are in range with empty entries, and reading those succeeds.
    for (const Case c : {Case{5, 0, 0, "tuile 5/0/0 absente du pack (zoom 6\u20137)"},
                         Case{8, 0, 0, "tuile 8/0/0 absente du pack (zoom 6\u20137)"},
                         Case{6, 64, 0, "tuile 6/64/0 absente du pack (zoom 6\u20137)"},
                         Case{7, 0, 128, "tuile 7/0/128 absente du pack (zoom 6\u20137)"},
                         Case{7, 127, 127, nullptr}, Case{6, 63, 0, nullptr}}) {
        auto t = (*pack)->read(c.z, c.x, c.y);
        if (c.want) {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().to_string(), c.want);
        } else {
            EXPECT_TRUE(t) << t.error().to_string();
        }
    }
}

TEST(TerrainPack, OpenRefusesBrokenFiles) {
    quillo_test::TempDir dir;
    const std::string eof = "failed to fill whole buffer";
    // The range 7 to 6 holds no levels, so this file is just its 20 header bytes and the error has
    // to come from comparing the two zooms.
    std::string v2 = quillo_test::pack_bytes(PackSpec{.version = 2, .min_zoom = 7, .max_zoom = 6, .tiles = {}, .raw_entries = {}});
    std::string v3 = quillo_test::pack_bytes(PackSpec{});
    // Byte 8 is the low byte of the version, right after the eight magic bytes.
    v3[8] = 3;
    std::string good = quillo_test::pack_bytes(PackSpec{.version = 1, .min_zoom = 0, .max_zoom = 2, .tiles = {}, .raw_entries = {}});
    // A zoom byte that would ask for gigabytes of index (15) or overflow
    // the count (200), in a file of a few bytes.
    std::string huge = good.substr(0, 16);
    // Byte 12 is the highest zoom in version 1. Levels 0 to 15 have 1431655765 tiles, so their
    // index alone would take about 16 GiB.
    huge[12] = 15;
    std::string overflow = good.substr(0, 16);
    overflow[12] = static_cast<char>(200);
    std::string v2_huge = quillo_test::pack_bytes(PackSpec{.version = 2, .min_zoom = 0, .max_zoom = 0, .tiles = {}, .raw_entries = {}});
    // In version 2 the lowest zoom sits at byte 12 and the highest at byte 16.
    v2_huge[16] = 40;
    struct Case { const char* name; std::string bytes; std::string want; };
    // The string lengths are given explicitly because the bytes contain zeros, at which a plain
    // literal would end. The cut index belongs to levels 0 to 2, with 1 + 4 + 16 = 21 entries, and
    // loses the last 5 bytes of the final one.
    const std::vector<Case> cases = {
        {"ten bytes", std::string("RODADARI\1\0", 10), eof},
        {"wrong magic", std::string("RODADARO\1\0\0\0\0\0\0\0", 16), "P n'est pas un pack de relief"},
        {"version three", v3, "version de pack non prise en charge 3"},
        {"v2 header cut", v2.substr(0, 18), eof},
        {"inverted range", v2, "plage de zoom invalide 7\u20136"},
        {"index cut", good.substr(0, 16 + 12 * 21 - 5), "index du pack tronqué: " + eof},
        {"zoom 15 in 16 bytes", huge, "index du pack tronqué: " + eof},
        {"zoom 200", overflow, "index du pack tronqué: " + eof},
        {"v2 up to 40", v2_huge, "index du pack tronqué: " + eof},
    };
    for (const auto& c : cases) {
        const auto p = dir / "P";
        quillo_test::write_file(p, c.bytes);
        auto pack = Pack::open(p);
        ASSERT_FALSE(pack) << c.name;
        std::string got = pack.error().to_string();
        // Messages may contain the temporary path, which differs between runs, so it is replaced
        // by P before the comparison.
        if (auto at = got.find(p.string()); at != std::string::npos) got.replace(at, p.string().size(), "P");
        EXPECT_EQ(got, c.want) << c.name;
    }
    auto missing = Pack::open(dir / "absent.pack");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().contexts(), std::vector<std::string>{"ouverture de " + (dir / "absent.pack").string()});
    EXPECT_EQ(missing.error().code(), "not_found");
}

TEST(TerrainPack, AnEntryPastTheEndFailsAloneAndAnEmptyEntryReadsEmpty) {
    quillo_test::TempDir dir;
    PackSpec s{.version = 1, .min_zoom = 0, .max_zoom = 1, .tiles = {}, .raw_entries = {}};
    s.tiles[{1, 0, 0}] = bytes_of("ok");
    // 1/1/0 (position 2) claims 4 GiB from the start; 1/0/1 (position 3)
    // starts past the end.
    s.raw_entries[2] = {0, 0xffffffffu};
    // These overrides change the index alone. Opening still succeeds because the index itself is
    // complete; the bad ranges show up when the two tiles are read.
    s.raw_entries[3] = {1u << 30, 1};
    quillo_test::write_pack(dir / "p.pack", s);
    auto pack = Pack::open(dir / "p.pack");
    ASSERT_TRUE(pack);
    for (auto [x, y] : {std::pair{1u, 0u}, std::pair{0u, 1u}}) {
        auto t = (*pack)->read(1, x, y);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().to_string(), "failed to fill whole buffer");
    }
    auto good = (*pack)->read(1, 0, 0);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, bytes_of("ok"));
    auto empty = (*pack)->read(0, 0, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
