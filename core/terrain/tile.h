// One relief tile built from the Mercator elevation tiles: resampled onto
// the tile's longitude/latitude grid with its margin, ice detail blended in,
// polar caps filled, the land and lake layers applied, then slopes,
// occlusion and the height range derived.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/support/error.h"
#include "core/terrain/geo_tile.h"
#include "core/terrain/layers.h"
#include "core/terrain/terrarium.h"

namespace quillo_core::terrain {

inline constexpr double kMercatorLimit = 85.05112877980659;

// The pixel position in the 256·2^zoom Web Mercator world (px may fall
// outside the world; sampling wraps it).
std::pair<double, double> mercator_pixel(std::uint8_t zoom, double lon, double lat);

// A texel of the Mercator world.
struct Texel {
    std::uint32_t gx = 0, gy = 0;
    bool operator==(const Texel&) const = default;
};

// The four texels of a bilinear sample at (px, py), and the sixteen of a
// bicubic one (rows from the top, each row from the west).
std::array<Texel, 4> bilinear_footprint(std::uint8_t zoom, double px, double py);
std::array<Texel, 16> bicubic_footprint(std::uint8_t zoom, double px, double py);

struct Mosaic {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<const SourceTile>> tiles;
    std::uint8_t zoom = 0;

    static std::array<Texel, 4> texels(std::uint8_t zoom, double px, double py) {
        return bilinear_footprint(zoom, px, py);
    }
    float texel(std::uint32_t gx, std::uint32_t gy) const;
    float sample(double px, double py) const;
    float sample_cubic(double px, double py) const;
};

// Fetches, concurrently, every source tile the texels lie in; fails with
// the first error.
Result<Mosaic> fetch_mosaic(TerrariumSource& source, std::uint8_t zoom, std::span<const Texel> footprints);

// Cumulative sums of the elevations around a latitude circle.
struct Ring {
    std::vector<double> sums;
    static Ring create(std::span<const float> values);
};

struct PolarRings {
    Ring north, south;
};

// Holds the polar rings once built; a failed build leaves it empty, so the
// next caller tries again.
class PolarRingsCell {
public:
    Result<std::shared_ptr<const PolarRings>> get(TerrariumSource& source);

private:
    std::mutex mutex_;
    std::shared_ptr<const PolarRings> rings_;
};

// The process's polar rings (from zoom 3: the top rows of row 0 and the
// bottom rows of row 7).
Result<std::shared_ptr<const PolarRings>> polar_rings(TerrariumSource& source);

// Beyond the Mercator limit, blends a sample towards the ring's mean and
// then towards the pole's value; nearer the limit it keeps the sample.
float polar_cap(const Ring* ring, double lat, double lon, float value);

struct TerrainTile {
    std::vector<float> heights;  // 129 × 129
    std::vector<float> slope_x;  // rising to the east
    std::vector<float> slope_y;  // rising to the north
    std::vector<std::uint8_t> occlusion;
    float min_height = 0;
    float max_height = 0;
};

inline constexpr std::size_t kTileSide = 129;
inline constexpr std::size_t kTilePoints = kTileSide * kTileSide;

// The vertical exaggeration of the relief heights at zoom z.
float exaggeration(std::uint8_t z);

// Longitude and latitude of sample point (row, col), folded over the poles.
std::pair<double, double> sample_point(const GeoTile& tile, std::size_t row, std::size_t col);

TerrainTile derive(const GeoTile& tile, const std::vector<float>& grid);

// `ice` is the ice layer whose weights blend in the zoom-4 data.
Result<TerrainTile> build_tile(TerrariumSource& source, const GeoTile& tile, const PolygonIndex& ice = ice::index());

}  // namespace quillo_core::terrain
