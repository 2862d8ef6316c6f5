// The geographic layers of the relief: land lifted where it lies below sea
// level, lakes set to their water level, ice weights for the zoom-4 detail,
// and the lake, salt-flat and border rasters sent with a tile. Each data set
// is read once per process into records and a cell index over their boxes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/terrain/geo_tile.h"
#include "core/terrain/vector.h"

namespace quillo_core::terrain {

// (min lon, min lat, max lon, max lat)
using BBox = std::array<double, 4>;

struct Polygon {
    GeoPolygon rings;
    BBox bbox{};
};

struct Lake {
    std::string name;
    GeoPolygon rings;
    bool has_level = false;
    float level = 0;
    std::uint64_t ne_id = 0;
    BBox bbox{};
};

struct SaltFlat {
    std::string name;
    GeoPolygon rings;
    BBox bbox{};
};

struct BorderSegment {
    double lon0 = 0, lat0 = 0, lon1 = 0, lat1 = 0;
    std::uint8_t cls = 1;  // 0 international boundary, 1 any other line
};

// Records and the cell index in which record k is entered under id k.
template <class T>
struct Indexed {
    std::vector<T> items;
    CellIndex cells;
};

using PolygonIndex = Indexed<Polygon>;
using LakeIndex = Indexed<Lake>;
using SaltIndex = Indexed<SaltFlat>;
using BorderIndex = Indexed<BorderSegment>;

// The sample grid of a tile: 145 × 145 points, 8 of margin.
inline constexpr std::size_t kSampleSide = 145;
inline constexpr std::size_t kSamplePoints = kSampleSide * kSampleSide;
inline constexpr std::size_t kRasterSide = 256;
inline constexpr std::size_t kRasterPixels = kRasterSide * kRasterSide;

// The projection of the sample grid (p = 128/f, margin 8) and of the
// rasters (p = 255/f, margin 0).
GridProjection sample_projection(const GeoTile& tile);
GridProjection raster_projection(const GeoTile& tile);

// The box a point list spans.
BBox bbox_of(const GeoPolygon& rings);

// Polygons of every feature of a FeatureCollection (land, ice).
PolygonIndex polygons_from(std::string_view geojson);

namespace land {
const PolygonIndex& index();
// Lifts land between −450 m and 1 m to 1 m, easing it down to the coast.
void raise_depressions(const GeoTile& tile, std::vector<float>& grid, const PolygonIndex& land = index());
}  // namespace land

namespace lakes {
std::unordered_map<std::uint64_t, float> parse_levels(std::string_view json);
LakeIndex parse(std::string_view geojson, const std::unordered_map<std::uint64_t, float>& levels);
const LakeIndex& index();

struct OnGrid {
    const Lake* lake;
    GridPolygon rings;
};
// The lakes near a size×size grid widened by `pad` points, projected and
// thinned, in the order of the lake list.
std::vector<OnGrid> lakes_on(const GridProjection& proj, std::size_t size, std::size_t pad, float tolerance,
                             const LakeIndex& lakes = index());
// Sets samples inside lakes of a known level to it; their shore never lies
// below the water.
void flatten(const GeoTile& tile, std::vector<float>& grid, const LakeIndex& lakes = index());
std::optional<std::vector<std::uint8_t>> rasterize(const GeoTile& tile, const LakeIndex& lakes = index());
}  // namespace lakes

namespace salt {
// Playas from the playa data set, or the alkaline lakes of Australia from
// the lake data set.
enum class From { playas, lakes };
std::vector<SaltFlat> flats_from(std::string_view geojson, From from);
SaltIndex index_of(std::vector<SaltFlat> flats);
const SaltIndex& index();
std::optional<std::vector<std::uint8_t>> rasterize(const GeoTile& tile, const SaltIndex& flats = index());
}  // namespace salt

namespace ice {
const PolygonIndex& index();
std::optional<std::vector<float>> surface_weights(const GeoTile& tile, const PolygonIndex& ice = index());
std::vector<float> box_blur(const std::vector<float>& grid, std::size_t step, std::size_t stride);
}  // namespace ice

namespace borders {
BorderIndex build_index(std::string_view geojson);
const BorderIndex& index();
// Per pixel, the class-0 byte then the class-1 byte: 0 on a line, 255 from
// 8 pixels away.
std::vector<std::uint8_t> rasterize(const GeoTile& tile, const BorderIndex& borders = index());
}  // namespace borders

// The data sets compiled into the program (empty when the build had none).
namespace geodata {
std::string_view land();
std::string_view lakes();
std::string_view lake_levels();
std::string_view playas();
std::string_view boundary_lines();
std::string_view ice();
// The file names of the data sets the build did not have, in build order;
// empty when it had all six (the layers are empty otherwise).
std::vector<std::string_view> missing();
}  // namespace geodata

}  // namespace quillo_core::terrain
