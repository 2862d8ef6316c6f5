// Region outlines of the regional forms and the test of a point against
// them, and the observation cells of one form as runs for a range map.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/taxonomy/regional_forms.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

namespace {

using nlohmann::json;
using SharedShapes = std::shared_ptr<const std::vector<RegionShape>>;

constexpr double kKmPerDegreeLon = 111.32;  // at the equator
constexpr double kKmPerDegreeLat = 110.574;

std::optional<GeoPolygon> read_polygon(const json& v) {
    if (!v.is_array()) return std::nullopt;
    GeoPolygon poly;
    for (const auto& ring_v : v) {
        if (!ring_v.is_array()) continue;
        GeoRing ring;
        for (const auto& pt : ring_v)
            if (pt.is_array() && pt.size() >= 2 && pt[0].is_number() && pt[1].is_number())
                ring.push_back(GeoPoint{pt[0].get<double>(), pt[1].get<double>()});
        if (!ring.empty() && !(ring.back() == ring.front())) ring.push_back(ring.front());
        poly.push_back(std::move(ring));
    }
    if (poly.empty()) return std::nullopt;
    return poly;
}

std::optional<BoundingBox> bounds_of(const std::vector<GeoPolygon>& polygons) {
    std::optional<BoundingBox> b;
    for (const auto& poly : polygons)
        for (const auto& ring : poly)
            for (const auto& p : ring) {
                if (!b) b = BoundingBox{p.x, p.y, p.x, p.y};
                b->min_x = std::min(b->min_x, p.x);
                b->min_y = std::min(b->min_y, p.y);
                b->max_x = std::max(b->max_x, p.x);
                b->max_y = std::max(b->max_y, p.y);
            }
    return b;
}

enum class Side { inside, outside, boundary };

// Where `p` lies against a closed ring: crossing parity, with any point on an
// edge (a vertex included) reported as the boundary.
Side locate(const GeoRing& ring, GeoPoint p) {
    bool in = false;
    for (std::size_t i = 1; i < ring.size(); ++i) {
        const GeoPoint a = ring[i - 1], b = ring[i];
        const double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        if (cross == 0 && p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) && p.y >= std::min(a.y, b.y) &&
            p.y <= std::max(a.y, b.y))
            return Side::boundary;
        // Half-open in y, so an edge's shared vertex is counted once.
        if ((a.y > p.y) != (b.y > p.y)) {
            // Sign of the crossing's x relative to p, from the cross product:
            // the edge crosses right of p when cross has the edge's direction.
            const bool right = b.y > a.y ? cross > 0 : cross < 0;
            if (right) in = !in;
        }
    }
    return in ? Side::inside : Side::outside;
}

double segment_distance(GeoPoint a, GeoPoint b) {
    // Distance from the origin to the segment a-b.
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? -(a.x * dx + a.y * dy) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(a.x + t * dx, a.y + t * dy);
}

// Distance in km from (lat, lon) to the exterior of `poly` on a plane
// centred on the point; 0 on or inside it.
double buffer_distance(const GeoPolygon& poly, double lat, double lon, double kx) {
    GeoRing ring;
    ring.reserve(poly.front().size());
    for (const auto& p : poly.front()) ring.push_back(GeoPoint{(p.x - lon) * kx, (p.y - lat) * kKmPerDegreeLat});
    if (locate(ring, GeoPoint{0, 0}) != Side::outside) return 0;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 1; i < ring.size(); ++i) best = std::min(best, segment_distance(ring[i - 1], ring[i]));
    if (ring.size() == 1) best = std::hypot(ring[0].x, ring[0].y);
    return best;
}

}  // namespace

std::optional<std::vector<GeoPolygon>> parse_multipolygon(std::string_view geometry) {
    json j = json::parse(geometry, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto coords = j.find("coordinates");
    auto type = j.find("type");
    if (coords == j.end() || type == j.end() || !type->is_string()) return std::nullopt;
    const auto& t = type->get_ref<const std::string&>();
    if (t == "Polygon") {
        auto poly = read_polygon(*coords);
        if (!poly) return std::nullopt;
        return std::vector<GeoPolygon>{std::move(*poly)};
    }
    if (t == "MultiPolygon") {
        if (!coords->is_array()) return std::nullopt;
        std::vector<GeoPolygon> out;
        for (const auto& v : *coords)
            if (auto poly = read_polygon(v)) out.push_back(std::move(*poly));
        return out;
    }
    return std::nullopt;
}

namespace {

// The test of one shape, with the km per degree of longitude at the point's
// latitude computed once for all shapes.
// `exterior_bounds`, when given, holds the bounds of each polygon's
// exterior ring: a point outside them is not strictly inside the polygon.
bool holds(const RegionShape& s, double lat, double lon, double km_per_degree_lon,
           const std::vector<BoundingBox>* exterior_bounds = nullptr) {
    if (!s.bbox) return false;
    // 1. Bounding rectangle widened by the buffer, with the scale of the
    // distance test below, so that the rectangle only saves work and never
    // turns away a point the distance would keep. Near the poles a degree of
    // longitude shrinks to nothing and the widening grows without bound.
    const double dlon = s.buffer / km_per_degree_lon;
    const double dlat = s.buffer / kKmPerDegreeLat;
    const BoundingBox& b = *s.bbox;
    if (lon < b.min_x - dlon || lon > b.max_x + dlon || lat < b.min_y - dlat || lat > b.max_y + dlat) return false;
    // 2. Strictly inside an exterior and strictly outside its holes.
    const GeoPoint p{lon, lat};
    for (std::size_t i = 0; i < s.polygons.size(); ++i) {
        const auto& poly = s.polygons[i];
        if (exterior_bounds) {
            const BoundingBox& e = (*exterior_bounds)[i];
            if (lon < e.min_x || lon > e.max_x || lat < e.min_y || lat > e.max_y) continue;
        }
        if (poly.empty() || poly.front().empty() || locate(poly.front(), p) != Side::inside) continue;
        if (std::all_of(poly.begin() + 1, poly.end(), [&](const GeoRing& h) { return locate(h, p) == Side::outside; }))
            return true;
    }
    // 3. Near enough to an outline (holes ignored: a lake inside a region is
    // still the region).
    if (s.buffer <= 0) return false;
    for (const auto& poly : s.polygons)
        if (!poly.empty() && !poly.front().empty() && buffer_distance(poly, lat, lon, km_per_degree_lon) <= s.buffer)
            return true;
    return false;
}

double km_per_degree_lon(double lat) { return std::cos(lat * std::numbers::pi / 180.0) * kKmPerDegreeLon; }

// Which shapes may hold a point of each one-degree cell: the shapes without
// a buffer whose bounding rectangle meets the cell, and the shapes tried for
// every point: buffered ones (their reach in longitude depends on the
// point's latitude) and any that reach off the globe. As positions in the
// shape list; points are then tested against those shapes only, in list
// order, with the same test as a scan of the whole list.
struct RegionGrid {
    SharedShapes shapes;
    std::vector<std::uint32_t> offsets;  // kCells + 1 starts into `members`
    std::vector<std::uint32_t> members;
    std::vector<std::uint32_t> always;
    std::vector<std::vector<BoundingBox>> exterior_bounds;  // per shape, per polygon

    static constexpr int kRows = 180, kCols = 360, kCells = kRows * kCols;

    static int row(double lat) { return std::clamp(static_cast<int>(std::floor(lat)) + 90, 0, kRows - 1); }
    static int col(double lon) { return std::clamp(static_cast<int>(std::floor(lon)) + 180, 0, kCols - 1); }

    explicit RegionGrid(SharedShapes list) : shapes(std::move(list)), offsets(kCells + 1, 0) {
        for (const auto& s : *shapes) {
            auto& bounds = exterior_bounds.emplace_back();
            for (const auto& poly : s.polygons) {
                // An empty exterior is skipped by the test itself.
                auto b = poly.empty() ? std::nullopt : bounds_of({GeoPolygon{poly.front()}});
                bounds.push_back(b.value_or(BoundingBox{}));
            }
        }
        auto each_cell = [&](const BoundingBox& b, auto&& fn) {
            for (int r = row(b.min_y); r <= row(b.max_y); ++r)
                for (int c = col(b.min_x); c <= col(b.max_x); ++c) fn(r * kCols + c);
        };
        auto in_grid = [](const RegionShape& s) {
            return s.bbox && s.buffer <= 0 && s.bbox->min_y >= -90 && s.bbox->max_y <= 90 && s.bbox->min_x >= -180 &&
                   s.bbox->max_x <= 180;
        };
        for (const auto& s : *shapes)
            if (in_grid(s)) each_cell(*s.bbox, [&](int cell) { ++offsets[cell + 1]; });
        for (int i = 0; i < kCells; ++i) offsets[i + 1] += offsets[i];
        members.resize(offsets[kCells]);
        std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
        for (std::uint32_t i = 0; i < shapes->size(); ++i) {
            const auto& s = (*shapes)[i];
            if (in_grid(s)) each_cell(*s.bbox, [&](int cell) { members[fill[cell]++] = i; });
            else if (s.bbox) always.push_back(i);
        }
    }

    std::vector<std::string> at(double lat, double lon) const {
        std::vector<std::uint32_t> candidates = always;
        // A point off the globe lies in no rectangle of the grid.
        if (lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180) {
            const int cell = row(lat) * kCols + col(lon);
            candidates.insert(candidates.end(), members.begin() + offsets[cell], members.begin() + offsets[cell + 1]);
            std::ranges::sort(candidates);
        }
        const double k = km_per_degree_lon(lat);
        std::vector<std::string> out;
        for (auto i : candidates)
            if (holds((*shapes)[i], lat, lon, k, &exterior_bounds[i])) out.push_back((*shapes)[i].id);
        return out;
    }
};

}  // namespace

bool region_holds(const RegionShape& s, double lat, double lon) { return holds(s, lat, lon, km_per_degree_lon(lat)); }

std::shared_ptr<const std::vector<RegionShape>> TaxonomyDb::region_shapes() {
    auto r = memoized<SharedShapes>("region_shapes", "", [&]() -> Result<SharedShapes> {
        auto shapes = std::make_shared<std::vector<RegionShape>>();
        // A file without the table has no shapes, and that is remembered.
        auto st = conn_->prepare("SELECT id, cc, buffer_km, geojson FROM regions ORDER BY id");
        if (!st) return SharedShapes(shapes);
        // A failed read is not remembered: the next call reads again.
        auto res = TRY(st->execute());
        auto rows = TRY(res.rows());
        for (const auto& row : rows) {
            auto id = row.opt_str(0);
            auto cc = row.opt_str(1);
            auto buffer = row.opt_i64(2);
            auto geojson = row.opt_text(3);
            if (!id || !cc || !buffer || !geojson) continue;
            auto polygons = parse_multipolygon(*geojson);
            if (!polygons) continue;
            RegionShape s;
            s.bbox = bounds_of(*polygons);
            s.id = *id;
            s.cc = *cc;
            s.polygons = std::move(*polygons);
            s.buffer = static_cast<double>(*buffer);
            shapes->push_back(std::move(s));
        }
        return SharedShapes(shapes);
    });
    return r ? *r : std::make_shared<const std::vector<RegionShape>>();
}

std::vector<std::string> TaxonomyDb::regions_at(double lat, double lon) {
    auto shapes = region_shapes();
    // The grid belongs to one list of shapes: a list read again after a
    // failed read gets a grid of its own.
    const std::string key = memo_key("region_grid", "");
    auto grid = std::static_pointer_cast<const RegionGrid>(memo_get(key));
    if (!grid || grid->shapes != shapes) {
        grid = std::make_shared<const RegionGrid>(shapes);
        memo_put(key, grid);
    }
    return grid->at(lat, lon);
}

Result<std::vector<RangeRun>> TaxonomyDb::form_range(std::string_view trinomial) {
    std::vector<RangeRun> out;
    if (!has_form_cells()) return out;
    // Within one latitude row, adjacent cells share longitude minus rank.
    auto res = TRY(conn_->query(
        "SELECT la, min(lo), count(*) FROM ( SELECT geo.geo_cell_lat(c.cell_key) AS la, geo.geo_cell_lon(c.cell_key) "
        "AS lo, geo.geo_cell_lon(c.cell_key) - row_number() OVER (PARTITION BY geo.geo_cell_lat(c.cell_key) ORDER BY "
        "c.cell_key) AS grp FROM geo.form_cells c WHERE c.cell_key <> 32670 AND c.form_id IN (SELECT id FROM "
        "regional_forms WHERE lower(trinomial) = lower(?))) GROUP BY la, grp ORDER BY la, 2",
        db::params(trim_unicode(trinomial))));
    for (const auto& r : TRY(res.rows())) {
        auto la = r.opt_i64(0);
        auto lo = r.opt_i64(1);
        auto n = r.opt_i64(2);
        auto fits = [](std::optional<std::int64_t> v) {
            return v && *v >= std::numeric_limits<std::int32_t>::min() && *v <= std::numeric_limits<std::int32_t>::max();
        };
        if (!fits(la) || !fits(lo) || !n) return fail("form range row that is not two 32-bit integers and a count");
        out.push_back(RangeRun{static_cast<std::int32_t>(*la), static_cast<std::int32_t>(*lo), *n});
    }
    return out;
}

}  // namespace quillo_core::taxonomy
