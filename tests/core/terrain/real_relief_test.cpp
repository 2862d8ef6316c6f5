// The relief on real data: the base pack built from ETOPO5 and the
// compiled-in Natural Earth layers.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "core/terrain/layers.h"
#include "core/terrain/pack.h"
#include "core/terrain/payload.h"
#include "core/terrain/terrarium.h"
#include "core/terrain/tile.h"
#include "support/relief_pack.h"
#include "support/test_support.h"

using namespace quillo_core::terrain;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> layers_missing() {
    if (geodata::land().empty() || geodata::lakes().empty() || geodata::ice().empty())
        return std::string("the relief data sets are not compiled in: run tools/fetch_terrain_data, then reconfigure");
    return std::nullopt;
}

std::shared_ptr<Pack> base_pack() {
    auto pack = Pack::open(*quillo_test::relief_pack_dir() / "terrain-base.pack");
    EXPECT_TRUE(pack.has_value()) << pack.error().to_string();
    return pack ? *pack : nullptr;
}

// The height of the tile's sample nearest to lon/lat.
float height_near(const TerrainTile& t, const GeoTile& tile, double lon, double lat) {
    const double s = tile.span() / 128.0;
    const auto col = static_cast<std::size_t>(std::lround((lon - tile.lon0()) / s));
    const auto row = static_cast<std::size_t>(std::lround((tile.lat0() - lat) / s));
    return t.heights.at(row * kTileSide + col);
}

// One value of the raster `file` at pixel (x, y), read by GDAL's own tool.
std::optional<double> gdal_value(const fs::path& file, long x, long y) {
    auto out = quillo_test::command_output({"gdallocationinfo", "-valonly", file.string(), std::to_string(x), std::to_string(y)});
    if (!out || out->empty()) return std::nullopt;
    return std::stod(*out);
}

const char* kEtopo5 = "/usr/share/ferret-vis/data/etopo5.cdf";

TEST(RealRelief, TheBasePackHoldsZoomsZeroToFiveAndMatchesItsDigest) {
    QUILLO_NEED_FIXTURES(quillo_test::relief_pack_missing());
    const fs::path dir = *quillo_test::relief_pack_dir();
    auto pack = base_pack();
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->min_zoom(), 0);
    EXPECT_EQ(pack->max_zoom(), 5);
    auto line = quillo_test::command_output({"sha256sum", (dir / "terrain-base.pack").string()});
    ASSERT_TRUE(line);
    std::ifstream in(dir / "terrain-base.pack.sha256");
    std::string digest, name;
    in >> digest >> name;
    EXPECT_EQ(digest, line->substr(0, 64));
    EXPECT_EQ(name, "terrain-base.pack");
    // The last tile of zoom 5 is the 1,365th entry and reads whole.
    auto last = pack->read(5, 31, 31);
    ASSERT_TRUE(last.has_value()) << last.error().to_string();
    EXPECT_TRUE(decode_terrarium(*last).has_value());
}

// Tiles decoded from the pack against the warped raster read by
// gdallocationinfo: the tiling, the row order and the Terrarium encoding.
TEST(RealRelief, PackTilesMatchTheWarpedRasterToAQuantum) {
    QUILLO_NEED_FIXTURES(quillo_test::relief_pack_missing());
    const fs::path warped = *quillo_test::relief_pack_dir() / "warped" / "warped-z3.tif";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({warped}));
    auto pack = base_pack();
    ASSERT_TRUE(pack);
    struct Probe { std::uint32_t x, y, col, row; };
    // Himalaya, the Mariana trench, the Andes, Europe, the polar rows.
    for (const Probe p : {Probe{5, 3, 200, 120}, Probe{7, 3, 50, 160}, Probe{2, 4, 160, 100}, Probe{4, 2, 10, 200},
                          Probe{0, 0, 0, 0}, Probe{7, 7, 255, 255}, Probe{3, 5, 128, 37}}) {
        auto png = pack->read(3, p.x, p.y);
        ASSERT_TRUE(png.has_value());
        auto e = decode_terrarium(*png);
        ASSERT_TRUE(e.has_value());
        const auto want = gdal_value(warped, p.x * 256 + p.col, p.y * 256 + p.row);
        ASSERT_TRUE(want) << "gdallocationinfo failed";
        EXPECT_NEAR((*e)[p.row * 256 + p.col], *want, 1.0 / 256.0 + 1e-6 * std::fabs(*want))
            << p.x << "/" << p.y << " " << p.col << "," << p.row;
    }
}

TEST(RealRelief, LayersAtZoomFive) {
    QUILLO_NEED_FIXTURES(quillo_test::relief_pack_missing());
    QUILLO_NEED_FIXTURES(layers_missing());
    auto pack = base_pack();
    ASSERT_TRUE(pack);
    TerrariumSource source({pack});

    // The Qattara Depression lies below the sea in ETOPO5 (GDAL reads the
    // grid's own value) and is lifted to 1 m inside the land.
    const auto raw = gdal_value(kEtopo5, 324, 725);  // 27° E, 29.6° N
    ASSERT_TRUE(raw);
    ASSERT_LT(*raw, 0.0);
    const GeoTile qattara{36, 10, 5};
    auto q = build_tile(source, qattara);
    ASSERT_TRUE(q.has_value()) << q.error().to_string();
    EXPECT_FLOAT_EQ(height_near(*q, qattara, 27.0, 29.6), 1.0f);
    EXPECT_FLOAT_EQ(height_near(*q, qattara, 26.5, 29.8), 1.0f);

    // The Dead Sea takes its listed level, far below ETOPO5's coarse cell.
    const GeoTile dead_sea{38, 10, 5};
    auto d = build_tile(source, dead_sea);
    ASSERT_TRUE(d.has_value());
    EXPECT_FLOAT_EQ(height_near(*d, dead_sea, 35.5, 31.5), -409.0f);

    // Over Greenland the ice changes the tile only where its weights are
    // above zero, and it does change it there.
    const GeoTile greenland{24, 3, 5};
    auto weights = ice::surface_weights(greenland);
    ASSERT_TRUE(weights.has_value());
    auto with_ice = build_tile(source, greenland);
    auto without = build_tile(source, greenland, polygons_from(""));
    ASSERT_TRUE(with_ice.has_value() && without.has_value());
    std::size_t changed = 0, weighted = 0;
    for (std::size_t r = 0; r < kTileSide; ++r)
        for (std::size_t c = 0; c < kTileSide; ++c) {
            const float w = (*weights)[(r + 8) * kSampleSide + (c + 8)];
            const float a = with_ice->heights[r * kTileSide + c], b = without->heights[r * kTileSide + c];
            if (w > 0) ++weighted;
            if (a != b) {
                ++changed;
                EXPECT_GT(w, 0.0f) << r << "," << c;
            }
        }
    EXPECT_GT(weighted, 1000u);
    EXPECT_GT(changed, weighted / 2);
}

// 64 requests at once around one point (the Alps at zoom 5): every caller
// of a source tile gets the one decoded copy, and every caller of a relief
// tile the same bytes.
TEST(RealRelief, SixtyFourConcurrentRequestsShareDecodesAndBytes) {
    QUILLO_NEED_FIXTURES(quillo_test::relief_pack_missing());
    auto pack = base_pack();
    ASSERT_TRUE(pack);
    TerrariumSource source({pack});
    const std::vector<GeoTile> tiles{{33, 7, 5}, {34, 7, 5}, {33, 8, 5}, {34, 8, 5}};
    const std::vector<SourceKey> keys{{5, 16, 11}, {5, 17, 11}, {5, 16, 12}, {5, 17, 12}};
    constexpr std::size_t kThreads = 64;
    std::vector<std::vector<std::shared_ptr<const SourceTile>>> seen(kThreads);
    std::vector<std::vector<std::uint8_t>> bytes(kThreads);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                for (std::size_t k = 0; k < keys.size(); ++k) {
                    auto t = source.tile(keys[(k + i) % keys.size()]);
                    seen[i].push_back(t ? *t : nullptr);
                }
                auto b = payload::tile_bytes(source, tiles[i % tiles.size()]);
                if (b) bytes[i] = std::move(*b);
            });
    }
    for (std::size_t i = 0; i < kThreads; ++i) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            ASSERT_TRUE(seen[i][k]) << i;
            EXPECT_EQ(seen[i][k], seen[0][(k + i) % keys.size()]) << i << " " << k;
        }
        ASSERT_FALSE(bytes[i].empty()) << i;
        EXPECT_EQ(bytes[i], bytes[i % tiles.size()]) << i;
    }
}

// The border and lake rasters of real tiles against shapely's distances and
// containment on the compiled-in lines and polygons (tools/relief_oracle.py).
std::optional<std::string> shapely_oracle(const std::string& what, std::string_view data, const GeoTile& tile,
                                          const fs::path& dir) {
    const fs::path file = dir / (what + ".geojson");
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    std::ostringstream lon0, lat0, ppd;
    lon0.precision(17), lat0.precision(17), ppd.precision(17);
    lon0 << tile.lon0(), lat0 << tile.lat0(), ppd << 255.0 / tile.span();
    return quillo_test::command_output({"/usr/bin/python3", std::string(QUILLO_SOURCE_DIR) + "/tools/relief_oracle.py", what,
                                        file.string(), lon0.str(), lat0.str(), ppd.str(), "4"});
}

TEST(RealRelief, BorderAndLakeRastersMatchShapely) {
    QUILLO_NEED_FIXTURES(layers_missing());
    quillo_test::TempDir dir;

    // Central Europe: distance bytes to the international boundaries.
    const GeoTile europe{34, 7, 5};
    const auto out = shapely_oracle("borders", geodata::boundary_lines(), europe, dir.path());
    QUILLO_NEED_FIXTURES(out ? std::nullopt : std::optional<std::string>("python3-shapely is missing (scripts/bootstrap)"));
    const auto field = borders::rasterize(europe);
    std::set<std::size_t> near;
    std::istringstream in(*out);
    for (std::size_t r, c; in >> r >> c;) {
        double d = 0;
        in >> d;
        const std::size_t i = r * 256 + c;
        near.insert(i);
        const double want = d < 8 ? std::round(d * 0.125 * 255) : 255;
        EXPECT_NEAR(field[2 * i], want, 1.0) << r << "," << c << " d=" << d;
        EXPECT_EQ(field[2 * i + 1], 255) << "no disputed lines";
    }
    EXPECT_GT(near.size(), 200u);
    for (std::size_t r = 0; r < 256; r += 4)
        for (std::size_t c = 0; c < 256; c += 4)
            if (!near.count(r * 256 + c)) EXPECT_EQ(field[2 * (r * 256 + c)], 255) << r << "," << c;

    // The Great Lakes: inside and outside, and the signed shore distance
    // within the outlines' thinning (points closer than half a pixel to the
    // last one kept are dropped, so a chord strays up to about a pixel).
    const GeoTile lakes_tile{16, 7, 5};
    const auto lake_out = shapely_oracle("lakes", geodata::lakes(), lakes_tile, dir.path());
    ASSERT_TRUE(lake_out);
    const auto water = lakes::rasterize(lakes_tile);
    ASSERT_TRUE(water.has_value());
    std::istringstream lin(*lake_out);
    std::size_t seen = 0, inside_seen = 0;
    for (std::size_t r, c; lin >> r >> c;) {
        int inside = 0;
        double d = 0;
        lin >> inside >> d;
        const int got = (*water)[r * 256 + c];
        const double sd = std::clamp(inside ? d : -d, -8.0, 8.0);
        EXPECT_NEAR(got, std::clamp(128.0 + 16.0 * sd, 0.0, 255.0), 17.0) << r << "," << c;
        if (d >= 1.0) EXPECT_EQ(got > 128, inside == 1) << r << "," << c;
        ++seen;
        inside_seen += static_cast<std::size_t>(inside);
    }
    EXPECT_GT(seen, 200u);
    EXPECT_GT(inside_seen, 50u);
}

}  // namespace
