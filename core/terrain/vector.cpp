/*
 * Turns GeoJSON polygons into raster data on a square grid: filled areas, masks and distances to
 * edges. Geometry is read into longitude/latitude rings, decimate projects and thins them, and the
 * fill and band functions then draw the grid rings. Filling goes through for_inside and distances
 * through for_band, each taking a small function that says where a result is stored. CellIndex is
 * separate and finds candidate shapes by one-degree cells.
 */
#include "core/terrain/vector.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "core/support/float_cast.h"
#include "core/terrain/byte_round.h"

namespace quillo_core::terrain {
namespace {

using float_cast::to_i64;

std::int64_t clamp_i64(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The clamp gives longitude 180, which would be column 360, to the last column, 359; cell_row does
// the same for latitude 90.
std::size_t cell_col(double lon) { return static_cast<std::size_t>(clamp_i64(to_i64(std::floor(lon + 180.0)), 0, 359)); }
std::size_t cell_row(double lat) { return static_cast<std::size_t>(clamp_i64(to_i64(std::floor(lat + 90.0)), 0, 179)); }

// The crossings of one polygon's edges with every row, by row.
std::vector<std::vector<float>> row_crossings(const GridPolygon& rings, std::size_t size) {
    std::vector<std::vector<float>> rows(size);
    const auto n = static_cast<std::int64_t>(size);
    for (const auto& ring : rings)
        for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
            const GridPoint a = ring[i], b = ring[i + 1];
            if (!(a.y != b.y)) continue;  // horizontal (or NaN) edges cross no row
            // Nor do edges wholly above row 0 or below the last row.
            if (std::max(a.y, b.y) <= 0 || std::min(a.y, b.y) > static_cast<float>(size - 1)) continue;
            // Rows are half-open per edge, so a vertex shared by a rising
            // and a falling edge counts once.
            const std::int64_t r0 = std::max<std::int64_t>(to_i64(std::ceil(std::min(a.y, b.y))), 0);
            const std::int64_t r1 = std::min<std::int64_t>(to_i64(std::ceil(std::max(a.y, b.y))), n);
            for (std::int64_t r = r0; r < r1; ++r) {
                const float rf = static_cast<float>(r);
                // The divisor is never zero, as edges with equal y were skipped above.
                rows[static_cast<std::size_t>(r)].push_back(a.x + (b.x - a.x) * (rf - a.y) / (b.y - a.y));
            }
        }
    // for_inside pairs neighbouring crossings, which only works from left to right.
    for (auto& row : rows) std::sort(row.begin(), row.end(), [](float p, float q) { return p < q; });
    return rows;
}

// Calls fill(row, col) for every grid point inside the polygon.
template <class Fill>
void for_inside(const GridPolygon& rings, std::size_t size, Fill fill) {
    const auto rows = row_crossings(rings, size);
    const auto n = static_cast<std::int64_t>(size);
    for (std::size_t r = 0; r < size; ++r) {
        const auto& xs = rows[r];
        // Even-odd filling: all rings share one list of crossings, so a hole cuts itself out
        // whatever its direction. Crossings at 1.5, 4.0, 6.2 and 9.0 fill columns 2, 3, 7 and 8.
        // The right end is excluded, so shapes sharing an edge do not both claim a point on it.
        for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
            const std::int64_t c0 = clamp_i64(to_i64(std::ceil(xs[i])), 0, n);
            const std::int64_t c1 = clamp_i64(to_i64(std::ceil(xs[i + 1])), 0, n);
            for (std::int64_t c = c0; c < c1; ++c) fill(r, static_cast<std::size_t>(c));
        }
    }
}

// Lowers slot(row, col) to the distance from each grid point within `band`
// of the segment a–b, where that distance is smaller. The distance is
// hypotf's: the square root of the sum of squares taken in double and
// rounded once to float, which is also what lets a point whose squared
// distance is already no smaller skip its root.
template <class Slot>
void for_band(std::size_t size, GridPoint a, GridPoint b, float band, Slot slot) {
    // Keeps size - 1 from wrapping round below.
    if (size == 0) return;
    const float last = static_cast<float>(size - 1);
    const float min_x = std::min(a.x, b.x), max_x = std::max(a.x, b.x);
    const float min_y = std::min(a.y, b.y), max_y = std::max(a.y, b.y);
    // Without this test the clamps below would pull the box of a far segment onto the grid's edge.
    if (min_x - band > last || min_y - band > last || max_x + band < 0 || max_y + band < 0) return;
    const auto hi = static_cast<std::int64_t>(size - 1);
    const std::int64_t r0 = clamp_i64(to_i64(std::floor(std::fmax(min_y - band, 0.0f))), 0, hi);
    const std::int64_t r1 = clamp_i64(to_i64(std::ceil(std::fmin(max_y + band, last))), 0, hi);
    const std::int64_t c0 = clamp_i64(to_i64(std::floor(std::fmax(min_x - band, 0.0f))), 0, hi);
    const std::int64_t c1 = clamp_i64(to_i64(std::ceil(std::fmin(max_x + band, last))), 0, hi);
    const float vx = b.x - a.x, vy = b.y - a.y;
    // Zero when both ends coincide; the code then measures to the point a instead of dividing by
    // it.
    const float len2 = vx * vx + vy * vy;
    // The offsets of one row's points from their nearest point of the
    // segment, four at a time where the ends are finite (the clamp then
    // never meets a NaN, and max/min clamp as std::clamp does).
    const bool finite = std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(b.x) && std::isfinite(b.y);
    const auto width = static_cast<std::size_t>(c1 - c0 + 1);
    constexpr std::size_t kOnStack = 256;
    float ex_stack[kOnStack], ey_stack[kOnStack];
    // Only rows wider than 256 points need the heap, and the buffers are allocated once and reused
    // for every row.
    std::vector<float> ex_heap, ey_heap;
    if (width > kOnStack) ex_heap.resize(width), ey_heap.resize(width);
    float* ex = width > kOnStack ? ex_heap.data() : ex_stack;
    float* ey = width > kOnStack ? ey_heap.data() : ey_stack;
    for (std::int64_t r = r0; r <= r1; ++r) {
        const float py = static_cast<float>(r);
        std::size_t k = 0;
#if defined(__SSE2__)
        if (finite) {
            const __m128 ax = _mm_set1_ps(a.x), ay = _mm_set1_ps(a.y), wx = _mm_set1_ps(vx), wy = _mm_set1_ps(vy);
            const __m128 y = _mm_set1_ps(py), along_y = _mm_set1_ps((py - a.y) * vy), l2 = _mm_set1_ps(len2);
            // _mm_set_ps takes the highest lane first, so the lanes from low to high hold 0, 1, 2,
            // 3.
            const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), steps = _mm_set_ps(3, 2, 1, 0);
            for (; k + 4 <= width; k += 4) {
                const __m128 px = _mm_add_ps(_mm_set1_ps(static_cast<float>(c0 + static_cast<std::int64_t>(k))), steps);
                __m128 qx = ax, qy = ay;
                if (len2 > 0) {
                    __m128 t = _mm_div_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(px, ax), wx), along_y), l2);
                    t = _mm_min_ps(_mm_max_ps(t, zero), one);
                    qx = _mm_add_ps(ax, _mm_mul_ps(t, wx));
                    qy = _mm_add_ps(ay, _mm_mul_ps(t, wy));
                }
                _mm_storeu_ps(ex + k, _mm_sub_ps(px, qx));
                _mm_storeu_ps(ey + k, _mm_sub_ps(y, qy));
            }
        }
#endif
        // Finishes the points left over from the groups of four, or does the whole row where the
        // vector path did not run; k carries on from where that stopped.
        for (; k < width; ++k) {
            const float px = static_cast<float>(c0 + static_cast<std::int64_t>(k));
            if (len2 > 0) {
                // t is the nearest place along the segment, held between its ends. For (0, 0) to
                // (4, 0) and the point (6, 3), t = 1.5 becomes 1, the offsets are 2 and 3 and the
                // distance about 3.61.
                const float t = std::clamp(((px - a.x) * vx + (py - a.y) * vy) / len2, 0.0f, 1.0f);
                ex[k] = px - (a.x + t * vx);
                ey[k] = py - (a.y + t * vy);
            } else {
                ex[k] = px - a.x;
                ey[k] = py - a.y;
            }
        }
        for (k = 0; k < width; ++k) {
            // The box also holds corner points farther away than band. They are not filtered here;
            // a field that starts out at band or less rejects them by the comparison.
            float& f = slot(static_cast<std::size_t>(r), static_cast<std::size_t>(c0) + k);
            const double ed = ex[k], fd = f;
            const double d2 = ed * ed + static_cast<double>(ey[k]) * ey[k];
            // The root and its rounding never fall below a square's own
            // root, so a point already as near stays as it is; a NaN
            // distance never lowers the slot.
            if (d2 >= fd * fd) continue;
            f = std::fmin(f, static_cast<float>(std::sqrt(d2)));
        }
    }
}

std::optional<LonLat> point_of(const nlohmann::json& p) {
    // The types are checked before reading, so malformed positions are passed over rather than
    // throwing. Further elements, such as a height, are ignored.
    if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number()) return std::nullopt;
    return LonLat{p[0].get<double>(), p[1].get<double>()};
}

std::optional<GeoPolygon> polygon_of(const nlohmann::json& coords) {
    if (!coords.is_array()) return std::nullopt;
    GeoPolygon poly;
    for (const auto& ring_json : coords) {
        if (!ring_json.is_array()) continue;
        GeoRing ring;
        for (const auto& p : ring_json)
            if (auto pt = point_of(p)) ring.push_back(*pt);
        // A closed ring needs four positions, the last repeating the first. The count is taken
        // after unreadable points are dropped.
        if (ring.size() >= 4) poly.push_back(std::move(ring));
    }
    if (poly.empty()) return std::nullopt;
    return poly;
}

}  // namespace

// Lists the id in every cell its box touches: longitudes 10.5 to 12.2 cover columns 190 to 192. A
// box with NaN or reversed bounds is not stored, so one crossing the 180° meridian has to be
// inserted as two.
void CellIndex::insert(std::uint32_t id, double min_lon, double min_lat, double max_lon, double max_lat) {
    if (!(max_lon >= min_lon) || !(max_lat >= min_lat)) return;
    for (std::size_t r = cell_row(min_lat); r <= cell_row(max_lat); ++r)
        for (std::size_t c = cell_col(min_lon); c <= cell_col(max_lon); ++c) cells_[r * 360 + c].push_back(id);
}

// Returns candidates that share a cell with the box, not proven overlaps, so an exact test remains
// for the caller.
std::vector<std::uint32_t> CellIndex::query(double min_lon, double min_lat, double max_lon, double max_lat) const {
    std::vector<std::uint32_t> out;
    if (!(max_lon >= min_lon) || !(max_lat >= min_lat)) return out;
    for (std::size_t r = cell_row(min_lat); r <= cell_row(max_lat); ++r)
        for (std::size_t c = cell_col(min_lon); c <= cell_col(max_lon); ++c) {
            const auto& cell = cells_[r * 360 + c];
            out.insert(out.end(), cell.begin(), cell.end());
        }
    // A shape spanning several cells turns up several times, and unique only removes neighbouring
    // repeats.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

namespace vector {

// Geometry of another type or without usable rings gives an empty list, and an unusable member of
// a MultiPolygon is left out without losing the others.
std::vector<GeoPolygon> geojson_polygons(const nlohmann::json& geometry) {
    std::vector<GeoPolygon> out;
    if (!geometry.is_object()) return out;
    const auto type = geometry.find("type");
    const auto coords = geometry.find("coordinates");
    if (type == geometry.end() || !type->is_string() || coords == geometry.end()) return out;
    if (*type == "Polygon") {
        if (auto p = polygon_of(*coords)) out.push_back(std::move(*p));
    } else if (*type == "MultiPolygon" && coords->is_array()) {
        for (const auto& element : *coords)
            if (auto p = polygon_of(element)) out.push_back(std::move(*p));
    }
    return out;
}

// Keeps a point once it is at least tolerance from the last kept one in x or y. With tolerance 1,
// the x values 0, 0.4, 0.9, 1.2, 1.5 leave 0, 1.2 and 1.5, the last because the end point is added
// regardless.
GridRing decimate(const GeoRing& points, const GridProjection& proj, float tolerance, double lon_shift) {
    GridRing out;
    if (points.empty()) return out;
#if defined(__SSE2__)
    // GridProjection::project of (lon + shift, lat), both coordinates at
    // once: (lon + shift − lon0, lat0 − lat) · p + margin, each rounded to
    // float as project rounds it.
    static_assert(sizeof(LonLat) == 2 * sizeof(double));
    const __m128d shift = _mm_set_sd(lon_shift), lat0 = _mm_set_pd(proj.lat0, 0.0), lon0 = _mm_set_sd(proj.lon0);
    const __m128d scale = _mm_set1_pd(proj.pixels_per_degree), margin = _mm_set1_pd(proj.margin);
    auto project = [&](const LonLat& p) {
        const __m128d v = _mm_add_sd(_mm_loadu_pd(&p.first), shift);
        // The low lane becomes shifted longitude minus lon0 and the high lane lat0 minus latitude,
        // because grid rows grow southwards.
        const __m128d d = _mm_sub_pd(_mm_move_sd(lat0, v), _mm_move_sd(v, lon0));
        const __m128 g = _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(d, scale), margin));
        return GridPoint{_mm_cvtss_f32(g), _mm_cvtss_f32(_mm_shuffle_ps(g, g, 1))};
    };
#else
    auto project = [&](const LonLat& p) { return proj.project(p.first + lon_shift, p.second); };
#endif
    out.push_back(project(points[0]));
    GridPoint last{};
    bool last_kept = true;
    for (std::size_t i = 1; i < points.size(); ++i) {
        last = project(points[i]);
        const GridPoint k = out.back();
        last_kept = std::max(std::fabs(last.x - k.x), std::fabs(last.y - k.y)) >= tolerance;
        if (last_kept) out.push_back(last);
    }
    // Keeping both the first and the last point leaves a closed ring closed, which the even-odd
    // filling depends on; an end equal to the last kept point is not repeated.
    if (!last_kept && !(last == out.back())) out.push_back(last);
    return out;
}

GridRing decimate(const GeoRing& points, const GridProjection& proj, float tolerance) {
    return decimate(points, proj, tolerance, 0.0);
}

// Rows in target are kGridWidth long whatever size is, so the column test stops a wide fill from
// spilling into the next row. touched is only ever set, so one flag can gather several polygons.
void scanline(const GridPolygon& rings, std::size_t size, std::vector<float>& target, float value, bool& touched) {
    for_inside(rings, size, [&](std::size_t r, std::size_t c) {
        const std::size_t i = r * kGridWidth + c;
        if (c < kGridWidth && i < target.size()) {
            target[i] = value;
            touched = true;
        }
    });
}

// Only writes ones, so repeated calls build the union of the polygons. mask must hold size × size
// entries.
void fill_mask(const GridPolygon& rings, std::size_t size, std::vector<std::uint8_t>& mask) {
    for_inside(rings, size, [&](std::size_t r, std::size_t c) { mask[r * size + c] = 1; });
}

void ring_band(std::size_t size, std::vector<float>& field, const GridRing& ring, float band) {
    if (size == 0) return;
    const float last = static_cast<float>(size - 1);
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        const GridPoint a = ring[i], b = ring[i + 1];
        // The test for_band opens with, here without a call per segment:
        // most of a large ring's segments lie far from the grid.
        if (std::min(a.x, b.x) - band > last || std::min(a.y, b.y) - band > last || std::max(a.x, b.x) + band < 0 ||
            std::max(a.y, b.y) + band < 0)
            continue;
        segment_band(size, field, a, b, band);
    }
}

void segment_band(std::size_t size, std::vector<float>& field, GridPoint a, GridPoint b, float band) {
    for_band(size, a, b, band, [&](std::size_t r, std::size_t c) -> float& { return field[r * size + c]; });
}

// Each grid point holds two distances, and cls, 0 or 1, chooses the one to lower.
void distance_band(std::size_t size, std::vector<std::array<float, 2>>& field, std::size_t cls, GridPoint a,
                   GridPoint b, float band) {
    for_band(size, a, b, band, [&](std::size_t r, std::size_t c) -> float& { return field[r * size + c][cls]; });
}

std::optional<std::vector<std::uint8_t>> outline_field(const std::vector<GridPolygon>& polygons, std::size_t size,
                                                       float band) {
    std::vector<std::uint8_t> mask(size * size, 0);
    // Starting at band caps the distances, so a value below band later means that some edge came
    // near.
    std::vector<float> dist(size * size, band);
    for (const auto& poly : polygons) {
        fill_mask(poly, size, mask);
        for (const auto& ring : poly)
            ring_band(size, dist, ring, band);
    }
    const bool any_inside = std::any_of(mask.begin(), mask.end(), [](std::uint8_t m) { return m != 0; });
    const bool any_near = std::any_of(dist.begin(), dist.end(), [&](float d) { return d < band; });
    // Both tests are needed: a polygon covering the whole grid may have no edge nearby, and one
    // just outside may only come near.
    if (!any_inside && !any_near) return std::nullopt;
    std::vector<std::uint8_t> out(size * size);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The distance is positive inside and negative outside.
        const float sd = mask[i] ? dist[i] : -dist[i];
        // The outline itself lies at 128 with 16 steps per grid unit: two units inside gives 160
        // and two outside 96.
        out[i] = round_byte(128.0f + 16.0f * sd);
    }
    return out;
}

}  // namespace vector
}  // namespace quillo_core::terrain
