// The toolkit the relief layers draw with: polygons from GeoJSON, rings
// projected and thinned onto a grid, a one-degree cell index, the even-odd
// scanline fill, distances to segments within a band, and signed-distance
// fields as bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillo_core::terrain {

// (longitude, latitude) points; a polygon's rings are outer and holes alike.
using LonLat = std::pair<double, double>;
using GeoRing = std::vector<LonLat>;
using GeoPolygon = std::vector<GeoRing>;

// Grid units (x = column, y = row, row 0 to the north).
struct GridPoint {
    float x = 0, y = 0;
    bool operator==(const GridPoint&) const = default;
};
using GridRing = std::vector<GridPoint>;
using GridPolygon = std::vector<GridRing>;

// Maps longitude and latitude onto a grid whose point (margin, margin) is
// (lon0, lat0), the tile's north-west corner.
struct GridProjection {
    double lon0 = 0, lat0 = 0;
    double pixels_per_degree = 1;
    double margin = 0;

    GridPoint project(double lon, double lat) const {
        return {static_cast<float>((lon - lon0) * pixels_per_degree + margin),
                static_cast<float>((lat0 - lat) * pixels_per_degree + margin)};
    }
};

// Ids of records by one-degree cell: row = floor(lat + 90), column =
// floor(lon + 180), both clamped to the globe. Longitudes are not wrapped.
class CellIndex {
public:
    static constexpr std::size_t kCells = 360 * 180;

    CellIndex() : cells_(kCells) {}
    void insert(std::uint32_t id, double min_lon, double min_lat, double max_lon, double max_lat);
    // Ids of every cell the box touches, ascending, each once.
    std::vector<std::uint32_t> query(double min_lon, double min_lat, double max_lon, double max_lat) const;

private:
    std::vector<std::vector<std::uint32_t>> cells_;
};

// The width of the grids `scanline` fills.
inline constexpr std::size_t kGridWidth = 145;

namespace vector {

// "Polygon" and "MultiPolygon" geometries as polygons; anything else gives
// none. Rings of fewer than 4 points are dropped.
std::vector<GeoPolygon> geojson_polygons(const nlohmann::json& geometry);

// Projects a ring and keeps only points at least `tolerance` (Chebyshev)
// from the last kept one, always ending where the ring ended.
GridRing decimate(const GeoRing& points, const GridProjection& proj, float tolerance);
GridRing decimate(const GeoRing& points, const GridProjection& proj, float tolerance, double lon_shift);

// Sets `target[row·145 + col] = value` at the grid points inside the
// polygon (even-odd, rows 0..size−1) and raises `touched` when any was.
void scanline(const GridPolygon& rings, std::size_t size, std::vector<float>& target, float value, bool& touched);

// Marks the points inside a polygon in a size×size byte mask (1 inside).
void fill_mask(const GridPolygon& rings, std::size_t size, std::vector<std::uint8_t>& mask);

// Lowers `field[row·size + col]` to the distance from the point to a–b,
// for the points within `band` of the segment.
void segment_band(std::size_t size, std::vector<float>& field, GridPoint a, GridPoint b, float band);
// segment_band for every segment of a ring, in ring order.
void ring_band(std::size_t size, std::vector<float>& field, const GridRing& ring, float band);

// The same on a field of one value per class for each point.
void distance_band(std::size_t size, std::vector<std::array<float, 2>>& field, std::size_t cls, GridPoint a,
                   GridPoint b, float band);

// The signed distance to the outlines as bytes: 128 on an outline, 16 steps
// per grid unit, higher inside. Nothing when no point is inside and every
// point lies at least `band` from every outline.
std::optional<std::vector<std::uint8_t>> outline_field(const std::vector<GridPolygon>& polygons, std::size_t size,
                                                       float band);

}  // namespace vector
}  // namespace quillo_core::terrain
