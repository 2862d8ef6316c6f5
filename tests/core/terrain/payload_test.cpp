/*
 * Checks the binary tile payload from its encoder up to complete tiles made from a pack. A tile
 * with recognisable values is encoded and read back by a separate Python script, so the layout is
 * confirmed without the project's own code. Further tests cover the pairing of lake and salt
 * rasters, the height bounds of a tile without valid heights, and many threads asking one source
 * for tiles. The Python test needs a working python3, a temporary directory and files that are
 * closed before the script starts.
 */
#include "core/terrain/payload.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/terrain/pack_writer.h"
#include "core/terrain/png_writer.h"
#include "support/test_support.h"

using namespace quillo_core::terrain;

namespace {

// Each section follows its own rule, so a reader at a wrong offset gets a wrong number. The last
// height is 0.5 * 16640 = 8320, equal to max_height, while min_height is deliberately not the real
// minimum of 0: it shows that the encoder writes the stored bounds.
TerrainTile numbered_tile() {
    TerrainTile t;
    for (std::size_t i = 0; i < kTilePoints; ++i) {
        t.heights.push_back(0.5f * static_cast<float>(i));
        t.slope_x.push_back(-static_cast<float>(i));
        t.slope_y.push_back(2.0f * static_cast<float>(i));
        t.occlusion.push_back(static_cast<std::uint8_t>(i % 251));
    }
    t.min_height = -1.5f;
    t.max_height = 8320.0f;
    return t;
}

// Returns what the command prints to standard output. If the pipe cannot be opened the result is
// empty, which the caller then notices as text that is not JSON.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

// Python's struct module reads the payload by the published layout.
constexpr const char* kReader = R"PY(
import json, struct, sys
b = open(sys.argv[1], 'rb').read()
n = 16641
cells, lo, hi, side, water = struct.unpack_from('<IffII', b, 0)
h0 = 20; sx0 = h0 + 4 * n; sy0 = sx0 + 4 * n; ao0 = sy0 + 4 * n; b0 = ao0 + n; w0 = b0 + 131072
print(json.dumps({
  'len': len(b), 'cells': cells, 'min': lo, 'max': hi, 'side': side, 'water': water,
  'offsets': [h0, sx0, sy0, ao0, b0, w0],
  'h': [struct.unpack_from('<f', b, h0 + 4 * k)[0] for k in (0, 1, n - 1)],
  'sx': struct.unpack_from('<f', b, sx0 + 4 * 7)[0],
  'sy': struct.unpack_from('<f', b, sy0 + 4 * 9)[0],
  'ao': [b[ao0 + k] for k in (0, 250, 251, n - 1)],
  'borders': [b[b0], b[b0 + 1], b[b0 + 131071]],
  'lake': [b[w0 + 2 * k] for k in (0, 1, 65535)] if water else [],
  'salt_all_zero': all(x == 0 for x in b[w0 + 1::2]) if water else None,
}))
)PY";

TEST(Payload, APythonStructReaderFindsEverySection) {
    // The macro receives a reason when python3 cannot run, and nullopt otherwise.
    QUILLO_NEED_FIXTURES(std::system("/usr/bin/python3 -c 'import struct' >/dev/null 2>&1") != 0
                             ? std::optional<std::string>("python3 is not installed (scripts/bootstrap)")
                             : std::nullopt);
    quillo_test::TempDir dir;
    const TerrainTile t = numbered_tile();
    std::vector<std::uint8_t> borders(131072);
    for (std::size_t i = 0; i < borders.size(); ++i) borders[i] = static_cast<std::uint8_t>(i % 7);
    std::vector<std::uint8_t> lakes(65536);
    for (std::size_t i = 0; i < lakes.size(); ++i) lakes[i] = static_cast<std::uint8_t>(100 + i % 3);
    // Without a salt raster the second byte of each pair is 0, which the script checks over the
    // whole section.
    const auto water = payload::water_channels(lakes, std::nullopt);
    ASSERT_EQ(water.size(), 131072u);

    for (bool with_water : {false, true}) {
        const auto bytes = payload::encode(t, borders, with_water ? water : std::vector<std::uint8_t>{});
        ASSERT_EQ(bytes.size(), with_water ? payload::kBytesWithWater : payload::kBytesWithoutWater);
        // Both integers are little-endian: 128 cells are stored as 80 00 00 00 and the raster side
        // 256 as 00 01 00 00.
        EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4)), (std::vector<std::uint8_t>{0x80, 0, 0, 0}));
        EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 12, bytes.begin() + 16)), (std::vector<std::uint8_t>{0, 1, 0, 0}));
        const auto file = dir / "payload.bin";
        // The stream is a temporary, so it is flushed and closed at the end of the statement,
        // before Python opens the file. The script below is written in the same way.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(dir / "reader.py") << kReader;
        const std::string out = run("python3 " + (dir / "reader.py").string() + " " + file.string());
        // With exceptions turned off, bad output gives a discarded value, and the assertion can
        // then print what Python wrote.
        auto j = nlohmann::json::parse(out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << out;
        EXPECT_EQ(j["len"], bytes.size());
        EXPECT_EQ(j["cells"], 128);
        EXPECT_EQ(j["min"], -1.5);
        EXPECT_EQ(j["max"], 8320.0);
        EXPECT_EQ(j["side"], 256);
        EXPECT_EQ(j["water"], with_water ? 256 : 0);
        // Each float section takes 4 * 16641 = 66564 bytes after the 20-byte header, occlusion
        // takes 16641 and borders 131072. The water therefore starts at 347425, which is also
        // where a payload without water ends.
        EXPECT_EQ(j["offsets"], (nlohmann::json{20, 66584, 133148, 199712, 216353, 347425}));
        EXPECT_EQ(j["h"], (nlohmann::json{0.0, 0.5, 8320.0}));
        EXPECT_EQ(j["sx"], -7.0);
        EXPECT_EQ(j["sy"], 18.0);
        EXPECT_EQ(j["ao"], (nlohmann::json{0, 250, 0, 16640 % 251}));
        EXPECT_EQ(j["borders"], (nlohmann::json{0, 1, 131071 % 7}));
        if (with_water) {
            EXPECT_EQ(j["lake"], (nlohmann::json{100, 101, 100 + 65535 % 3}));
            EXPECT_EQ(j["salt_all_zero"], true);
        }
    }
}

TEST(Payload, WaterChannelsPairTheRasters) {
    const std::vector<std::uint8_t> a(65536, 7), b(65536, 9), shorter(10, 3);
    struct Case { const char* name; std::optional<std::vector<std::uint8_t>> lake, salt; std::size_t size; int first, second; };
    // When one raster is absent its channel is filled with 0, and when both are absent the result
    // is empty. The -1 values are placeholders that are not compared, because a size of 0 skips
    // those checks.
    const std::vector<Case> cases = {
        {"none", std::nullopt, std::nullopt, 0, -1, -1},
        {"lakes only", a, std::nullopt, 131072, 7, 0},
        {"salt only", std::nullopt, b, 131072, 0, 9},
        {"both", a, b, 131072, 7, 9},
        {"paired up to the shorter", a, shorter, 20, 7, 3},
    };
    for (const auto& c : cases) {
        auto w = payload::water_channels(c.lake, c.salt);
        ASSERT_EQ(w.size(), c.size) << c.name;
        if (c.size) {
            // Looking at the last pair shows that the pairing holds to the end: with 65536 and 10
            // samples, the result stops after 10 pairs, or 20 bytes.
            EXPECT_EQ(w[w.size() - 2], c.first) << c.name;
            EXPECT_EQ(w[w.size() - 1], c.second) << c.name;
        }
    }
}

TEST(Payload, AllNanHeightsCarryTheLargestFloatBounds) {
    TerrainTile t = numbered_tile();
    t.heights.assign(kTilePoints, std::nanf(""));
    // The bounds are the starting values of a minimum and maximum search that met no valid height.
    // The encoder must pass them on unchanged, even though the minimum is above the maximum.
    t.min_height = FLT_MAX;
    t.max_height = -FLT_MAX;
    const auto bytes = payload::encode(t, std::vector<std::uint8_t>(131072, 255), {});
    // FLT_MAX is 0x7f7fffff; its negative 0xff7fffff.
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 12)),
              (std::vector<std::uint8_t>{0xff, 0xff, 0x7f, 0x7f, 0xff, 0xff, 0x7f, 0xff}));
}

TEST(Payload, TileBytesOfAFlatPackAwayFromWater) {
    quillo_test::TempDir dir;
    // Terrarium heights are r * 256 + g + b / 256 - 32768, so this colour means 33024 + 244 -
    // 32768 = 500 metres.
    const auto png = quillo_test::flat_terrarium(129, 244, 0);
    quillo_test::PackSpec s{.version = 1, .min_zoom = 0, .max_zoom = 3, .tiles = {}, .raw_entries = {}};
    s.tiles[{0, 0, 0}] = png;
    // Levels 0 to 3 have 1 + 4 + 16 + 64 = 85 tiles. The PNG is stored once for 0/0/0, right after
    // the index, and the other 84 entries are pointed at that same data.
    for (std::size_t i = 1; i < 85; ++i) s.raw_entries[i] = {16 + 12 * 85, static_cast<std::uint32_t>(png.size())};
    quillo_test::write_pack(dir / "p.pack", s);
    auto pack = Pack::open(dir / "p.pack");
    ASSERT_TRUE(pack);
    TerrariumSource src({*pack});
    auto bytes = payload::tile_bytes(src, GeoTile{0, 3, 3});  // open Pacific
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    ASSERT_EQ(bytes->size(), payload::kBytesWithoutWater);
    EXPECT_EQ((*bytes)[16], 0);
    float h;
    // Heights start at byte 20; memcpy reads the float without relying on the alignment of the
    // byte buffer.
    std::memcpy(&h, bytes->data() + 20, 4);
    EXPECT_NEAR(h, 500.0f, 1e-3);

    // Many requests at once around one point share their source tiles and
    // give the same bytes.
    TerrariumSource fresh({*pack});
    constexpr int kRequests = 64;
    std::vector<std::vector<std::uint8_t>> got(kRequests);
    {
        // The threads join when this vector leaves the inner scope, so the results are complete
        // before they are compared. Each thread writes only its own element, so no lock is needed.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kRequests; ++i)
            threads.emplace_back([&, i] {
                auto b = payload::tile_bytes(fresh, GeoTile{static_cast<std::uint32_t>(i % 2), 3, 3});
                // A failed request leaves its element empty, and the size check after the join
                // reports it.
                if (b) got[i] = std::move(*b);
            });
    }
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(got[i].size(), payload::kBytesWithoutWater) << i;
        // Even requests ask for column 0 and odd ones for column 1, so each result is compared
        // with the first one for its tile.
        EXPECT_EQ(got[i], got[i % 2]) << i;
    }
}

}  // namespace
