/*
 * Answers which country a coordinate falls in, and gives a representative point for a country,
 * from polygons held in memory. A loader parses the tab-separated table or GeoJSON into rings, and
 * make_feature closes them and computes the boxes that the searches use to skip work. lookup first
 * seeks a polygon containing the point and only then the nearest edge, while resolve_country and
 * centroid_for pick a point inside a country's largest polygon. The order of the features matters
 * throughout, because the first match wins.
 */
#include "core/places/country_index.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/geometry/algorithms/area.hpp>
#include <boost/geometry/algorithms/covered_by.hpp>
#include <boost/geometry/algorithms/within.hpp>
#include <boost/geometry/geometries/register/point.hpp>
#include <boost/geometry/geometries/register/ring.hpp>
#include <nlohmann/json.hpp>

#include "core/places/bundled_tables.h"
#include "core/text/text.h"

// Lets Boost.Geometry work on the index's own types without copying. Points are x = longitude, y =
// latitude on a flat plane, so areas and distances are in plain degrees with no correction for
// latitude. A ring registered this way is taken to be closed, which close_ring ensures.
BOOST_GEOMETRY_REGISTER_POINT_2D(quillo_core::geo::Point, double, boost::geometry::cs::cartesian, x, y)
BOOST_GEOMETRY_REGISTER_RING(quillo_core::geo::Ring)

namespace quillo_core::geo {
namespace bg = boost::geometry;
namespace {

constexpr std::string_view kUnknown = "Unknown";
constexpr std::string_view kNoCode = "XX";

// Text in double quotes with the escapes a reader needs to see it exactly.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// At most `n` bytes, cut back to a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t n) {
    // This return also guarantees that s[n] exists for the loop below, which steps back while the
    // first byte cut off is a UTF-8 continuation byte.
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// Decimal integers with an optional leading "+", and the messages of a
// strict integer parser.
template <class T>
Result<T> parse_int(std::string_view s) {
    if (s.empty()) return fail("cannot parse integer from empty string");
    std::string_view d = s;
    // std::from_chars does not accept a leading "+", so it is removed here. The second test stops
    // "+-5" from then being read as -5.
    if (d.front() == '+') {
        d.remove_prefix(1);
        if (d.empty() || d.front() == '-') return fail("invalid digit found in string");
    }
    T v{};
    const auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
    if (ec == std::errc::result_out_of_range)
        return fail("{}", d.front() == '-' ? "number too small to fit in target type" : "number too large to fit in target type");
    // The end pointer must reach the end of the text, or "12a" would pass as 12.
    if (ec != std::errc{} || p != d.data() + d.size()) return fail("invalid digit found in string");
    return v;
}

// The edge loops below walk consecutive pairs of points, so an unclosed ring would lack its last
// edge. A ring of one point is left as it is.
void close_ring(Ring& r) {
    if (!r.empty() && (r.front().x != r.back().x || r.front().y != r.back().y)) r.push_back(r.front());
}

std::optional<Rect> ring_box(const Ring& r) {
    if (r.empty()) return std::nullopt;
    Rect b{r[0].x, r[0].y, r[0].x, r[0].y};
    for (const auto& p : r) {
        b.min_lon = std::min(b.min_lon, p.x);
        b.min_lat = std::min(b.min_lat, p.y);
        b.max_lon = std::max(b.max_lon, p.x);
        b.max_lat = std::max(b.max_lat, p.y);
    }
    return b;
}

// An absent box is neutral here, so empty polygons don't affect the box of the whole feature.
std::optional<Rect> merge(std::optional<Rect> a, const std::optional<Rect>& b) {
    if (!b) return a;
    if (!a) return b;
    return Rect{std::min(a->min_lon, b->min_lon), std::min(a->min_lat, b->min_lat),
                std::max(a->max_lon, b->max_lon), std::max(a->max_lat, b->max_lat)};
}

// Fills the boxes of a feature whose polygons are set.
CountryFeature make_feature(std::string name, std::string code, std::vector<Polygon> polygons) {
    // Exactly one box is pushed per polygon, empty or not, so polygon_boxes[i] always describes
    // polygons[i]. Changing the polygons afterwards would leave the boxes stale.
    CountryFeature f;
    f.name = std::move(name);
    f.code = std::move(code);
    f.polygons = std::move(polygons);
    for (auto& p : f.polygons) {
        close_ring(p.exterior);
        for (auto& h : p.holes) close_ring(h);
        // A polygon's box is its exterior's: holes lie inside it.
        f.polygon_boxes.push_back(ring_box(p.exterior));
        f.bbox = merge(f.bbox, f.polygon_boxes.back());
    }
    return f;
}

// Edges count as inside, so this coarse test never rejects a point that the exact polygon test
// would accept.
bool box_contains(const Rect& b, const Point& p) {
    return p.x >= b.min_lon && p.x <= b.max_lon && p.y >= b.min_lat && p.y <= b.max_lat;
}

// Zero inside the box, otherwise the distance to its nearest side or corner. For a box from 0 to
// 10 on both axes, the point (13, 14) gives dx = 3, dy = 4 and a distance of 5. No edge within the
// box can be nearer than this.
double box_distance(const Rect& b, const Point& p) {
    const double dx = std::max({b.min_lon - p.x, 0.0, p.x - b.max_lon});
    const double dy = std::max({b.min_lat - p.y, 0.0, p.y - b.max_lat});
    return std::hypot(dx, dy);
}

// Strictly inside the exterior, and neither inside nor on any hole.
bool polygon_contains(const Polygon& poly, const Point& p) {
    if (poly.exterior.empty() || !bg::within(p, poly.exterior)) return false;
    for (const auto& h : poly.holes)
        if (!h.empty() && bg::covered_by(p, h)) return false;
    return true;
}

// Projects the point on the segment and clamps the projection to its ends. For a = (0, 0), b =
// (10, 0) and p = (13, 4), t is 1.3, clamped to 1, and the result is 9 + 16 = 25. The value stays
// squared so that edge_distance takes a single root at the end.
double segment_distance2(const Point& p, const Point& a, const Point& b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double len2 = dx * dx + dy * dy;
    // Two equal points have no direction; t = 0 then measures the distance to that point.
    double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    const double ex = p.x - (a.x + t * dx), ey = p.y - (a.y + t * dy);
    return ex * ex + ey * ey;
}

// Euclidean distance in degrees from a point the polygon does not contain:
// the distance to its nearest edge. (The nearest pass runs only for points
// that no polygon contains: the containment pass tested every polygon whose
// box holds the point, and wrapped copies lie outside every box.)
double edge_distance(const Polygon& poly, const Point& p) {
    // Stays infinite for a polygon without points, which therefore never beats another one.
    double best = std::numeric_limits<double>::infinity();
    auto ring = [&](const Ring& r) {
        // A ring of one point has no segment for the loop below to measure.
        if (r.size() == 1) best = std::min(best, (p.x - r[0].x) * (p.x - r[0].x) + (p.y - r[0].y) * (p.y - r[0].y));
        for (std::size_t i = 1; i < r.size(); ++i) best = std::min(best, segment_distance2(p, r[i - 1], r[i]));
    };
    ring(poly.exterior);
    // Hole edges count too: for a point inside a hole, the nearest border is usually the hole's.
    for (const auto& h : poly.holes) ring(h);
    return std::sqrt(best);
}

double unsigned_area(const Polygon& poly) {
    // Boost's area is signed by the direction of the ring, so absolute values make the result
    // independent of how the source wound its rings.
    double a = std::abs(bg::area(poly.exterior));
    for (const auto& h : poly.holes) a -= std::abs(bg::area(h));
    return std::abs(a);
}

// A point inside the polygon: the middle of the widest section that a
// horizontal line through the middle of its box cuts out of it. The line is
// kept off vertex latitudes so that no edge is crossed at an end point.
std::optional<Point> interior_point(const Polygon& poly) {
    const auto box = ring_box(poly.exterior);
    if (!box) return std::nullopt;
    double y = (box->min_lat + box->max_lat) / 2;
    auto for_each_ring = [&](auto&& fn) {
        fn(poly.exterior);
        for (const auto& h : poly.holes) fn(h);
    };
    bool on_vertex = false;
    // The nearest vertex latitude other than y itself. Moving halfway towards it cannot land on
    // another vertex: with latitudes 0, 5 and 10, y = 5 moves to 2.5.
    std::optional<double> nearest_other;
    for_each_ring([&](const Ring& r) {
        for (const auto& p : r) {
            if (p.y == y) on_vertex = true;
            else if (!nearest_other || std::abs(p.y - y) < std::abs(*nearest_other - y)) nearest_other = p.y;
        }
    });
    if (on_vertex) {
        // All vertices share one latitude, so the shape is flat and has no interior.
        if (!nearest_other) return std::nullopt;
        y = (y + *nearest_other) / 2;
    }
    std::vector<double> xs;
    for_each_ring([&](const Ring& r) {
        for (std::size_t i = 1; i < r.size(); ++i) {
            const auto& a = r[i - 1];
            const auto& b = r[i];
            // Strict comparisons leave out horizontal edges, which also keeps b.y - a.y from being
            // zero in the division.
            if ((a.y < y && b.y > y) || (a.y > y && b.y < y)) xs.push_back(a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y));
        }
    });
    std::sort(xs.begin(), xs.end());
    std::optional<Point> best;
    double width = -1;
    // Sorted crossings alternate between entering and leaving the polygon, with holes included, so
    // each pair bounds a stretch of interior. Crossings at 0, 3, 7 and 10 give 0 to 3 and 7 to 10,
    // with a hole between them; on equal widths the first is kept, here with x = 1.5.
    for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
        if (xs[i + 1] - xs[i] > width) {
            width = xs[i + 1] - xs[i];
            best = Point{(xs[i] + xs[i + 1]) / 2, y};
        }
    }
    return best;
}

// Uses only the polygon with the largest area, so the point falls on the main landmass and not on
// an outlying island. If that polygon yields no point, the smaller ones are not tried.
std::optional<Point> feature_interior_point(const CountryFeature& f) {
    const Polygon* largest = nullptr;
    double largest_area = -1;
    for (const auto& p : f.polygons) {
        const double a = unsigned_area(p);
        if (a >= largest_area) {  // the later polygon on equal areas
            largest_area = a;
            largest = &p;
        }
    }
    if (!largest) return std::nullopt;
    return interior_point(*largest);
}

GeoResult answer(const CountryFeature& f) { return {f.name, f.name, f.code}; }

// An entity being read from the ring table.
struct Entity {
    std::string name;
    std::string code;
    std::vector<std::vector<Ring>> polygons;
};

// Turns the entity read so far into a feature and clears it. An entity with no name, no code or
// the code "-99" is dropped, since nothing could refer to it.
void finish(std::optional<Entity>& e, std::vector<CountryFeature>& out) {
    if (!e) return;
    if (!e->name.empty() && !e->code.empty() && e->code != "-99") {
        std::vector<Polygon> polys;
        for (auto& rings : e->polygons) {
            // Gaps in the polygon numbers leave empty slots, which are skipped here.
            if (rings.empty()) continue;
            Polygon p;
            p.exterior = std::move(rings[0]);
            p.holes.assign(std::make_move_iterator(rings.begin() + 1), std::make_move_iterator(rings.end()));
            polys.push_back(std::move(p));
        }
        out.push_back(make_feature(std::move(e->name), std::move(e->code), std::move(polys)));
    }
    e.reset();
}

// The first pair is an absolute position and each later one an offset from the point before it,
// longitude first. "1000,2000;500,-1000" gives (1.0, 2.0) and (1.5, 1.0). A trailing ";" leaves an
// empty pair and is an error.
Result<Ring> parse_coords(std::string_view text) {
    Ring ring;
    // Running sums in thousandths of a degree; wrapping keeps a corrupt table
    // from overflowing.
    std::uint64_t x = 0, y = 0;
    bool first = true;
    while (true) {
        const auto semi = text.find(';');
        const auto pair = text.substr(0, semi);
        const auto comma = pair.find(',');
        if (comma == std::string_view::npos) return fail("country index: bad point {}", quoted(pair));
        const auto dx = TRY(parse_int<std::int64_t>(pair.substr(0, comma)));
        const auto dy = TRY(parse_int<std::int64_t>(pair.substr(comma + 1)));
        if (first) {
            x = static_cast<std::uint64_t>(dx);
            y = static_cast<std::uint64_t>(dy);
            first = false;
        } else {
            // A negative offset becomes a large unsigned number whose addition wraps to the right
            // sum, and the cast back to signed below restores the sign. Summing integers also
            // keeps rounding errors from building up along the ring.
            x += static_cast<std::uint64_t>(dx);
            y += static_cast<std::uint64_t>(dy);
        }
        ring.push_back({static_cast<double>(static_cast<std::int64_t>(x)) / 1000.0,
                        static_cast<double>(static_cast<std::int64_t>(y)) / 1000.0});
        if (semi == std::string_view::npos) break;
        text.remove_prefix(semi + 1);
    }
    return ring;
}

Result<std::vector<Ring>> json_rings(const nlohmann::json& rings) {
    if (!rings.is_array()) return fail("country index: invalid GeoJSON polygon");
    std::vector<Ring> out;
    for (const auto& r : rings) {
        if (!r.is_array()) return fail("country index: invalid GeoJSON ring");
        Ring ring;
        for (const auto& p : r) {
            // Values after the first two, such as an altitude, are ignored.
            if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number())
                return fail("country index: invalid GeoJSON position");
            ring.push_back({p[0].get<double>(), p[1].get<double>()});
        }
        out.push_back(std::move(ring));
    }
    return out;
}

// The first ring is the exterior and the rest are holes. An empty array gives a polygon without an
// exterior, which from_geojson removes before building the feature.
Result<Polygon> json_polygon(const nlohmann::json& rings) {
    auto rs = TRY(json_rings(rings));
    Polygon p;
    if (!rs.empty()) {
        p.exterior = std::move(rs[0]);
        p.holes.assign(std::make_move_iterator(rs.begin() + 1), std::make_move_iterator(rs.end()));
    }
    return p;
}

}  // namespace

// Both loaders put these boxes ahead of their own features. As lookup returns the first feature
// containing the point, latitude -21.1, longitude 55.5 answers "RE" even if a larger country's
// polygon also covers it.
std::vector<CountryFeature> missing_small_territories() {
    struct Box {
        const char* name;
        const char* code;
        double min_lon, min_lat, max_lon, max_lat;
    };
    // Islands too small for the simplified polygons, or that the table files
    // under a larger country (Réunion and Mayotte under France).
    static constexpr Box kBoxes[] = {
        {"Réunion", "RE", 55.2, -21.4, 55.85, -20.85},   {"Mayotte", "YT", 45.0, -13.0, 45.3, -12.6},
        {"Comoros", "KM", 43.2, -12.4, 44.6, -11.35},    {"Mauritius", "MU", 57.25, -20.6, 57.8, -19.95},
        {"Seychelles", "SC", 55.15, -4.85, 55.85, -4.3},
    };
    std::vector<CountryFeature> out;
    for (const auto& b : kBoxes) {
        Polygon p;
        p.exterior = {{b.min_lon, b.min_lat}, {b.max_lon, b.min_lat}, {b.max_lon, b.max_lat},
                      {b.min_lon, b.max_lat}, {b.min_lon, b.min_lat}};
        out.push_back(make_feature(b.name, b.code, {std::move(p)}));
    }
    return out;
}

// Each line holds five tab-separated fields: name, code, polygon number, ring number and
// coordinates. Blank lines and lines starting with "#" are skipped, while one malformed line fails
// the whole load.
Result<GeoIndex> GeoIndex::from_tsv(std::string_view text) {
    GeoIndex idx;
    idx.features_ = missing_small_territories();
    std::optional<Entity> cur;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with('#') || taxonomy::trim_ascii(line).empty()) continue;

        std::vector<std::string_view> f;
        for (std::string_view rest = line;;) {
            const auto tab = rest.find('\t');
            f.push_back(rest.substr(0, tab));
            if (tab == std::string_view::npos) break;
            rest.remove_prefix(tab + 1);
        }
        if (f.size() != 5) return fail("country index: malformed line {}", quoted(utf8_prefix(line, 60)));
        const auto poly_no = TRY(parse_int<std::uint32_t>(f[2]));
        const auto ring_no = TRY(parse_int<std::uint32_t>(f[3]));
        // A change of name ends the previous entity, so the lines of one country must be adjacent;
        // a name that comes back later starts a second feature. The code is taken from the
        // entity's first line only.
        if (!cur || cur->name != f[0]) {
            finish(cur, idx.features_);
            cur = Entity{std::string(f[0]), std::string(f[1]), {}};
        }
        auto ring = TRY(parse_coords(f[4]));
        if (cur->polygons.size() <= poly_no) cur->polygons.resize(std::size_t{poly_no} + 1);
        // Taken after the resize, which may move the elements and would invalidate an earlier
        // reference.
        auto& rings = cur->polygons[poly_no];
        // A hole whose exterior never came has nothing to be a hole of.
        if (ring_no > 0 && rings.empty()) continue;
        // Rings are kept in order of arrival and finish takes the first as the exterior, so an
        // exterior must come before its holes.
        rings.push_back(std::move(ring));
    }
    // No change of name follows the last entity, so it has to be closed here.
    finish(cur, idx.features_);
    return idx;
}

Result<GeoIndex> GeoIndex::from_geojson(std::string_view text) {
    // With exceptions turned off, a syntax error gives a discarded value, tested on the next line.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("country index: invalid GeoJSON");
    const auto feats = doc.find("features");
    if (feats == doc.end() || !feats->is_array()) return fail("country index: GeoJSON without features");
    GeoIndex idx;
    idx.features_ = missing_small_territories();
    for (const auto& feat : *feats) {
        if (!feat.is_object()) continue;
        const auto props = feat.find("properties");
        if (props == feat.end() || !props->is_object()) continue;
        auto text_of = [&](const char* key, const char* fallback) -> std::optional<std::string> {
            auto it = props->find(key);
            // The fallback key is read only when the first is absent; a first key holding
            // something other than text gives nullopt.
            if (it == props->end()) it = props->find(fallback);
            if (it == props->end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        const auto name = text_of("ADMIN", "NAME").value_or("");
        const auto code = text_of("ISO_A2_EH", "ISO_A2");
        // Features without a usable name or code are passed over, as are unsupported geometry
        // types below, whereas malformed coordinates fail the whole load.
        if (!code || *code == "-99" || code->empty() || name.empty()) continue;
        const auto geom = feat.find("geometry");
        if (geom == feat.end() || !geom->is_object()) continue;
        const auto type = geom->value("type", std::string());
        const auto coords = geom->find("coordinates");
        if (coords == geom->end()) continue;
        std::vector<Polygon> polys;
        if (type == "Polygon") {
            polys.push_back(TRY(json_polygon(*coords)));
        } else if (type == "MultiPolygon") {
            if (!coords->is_array()) return fail("country index: invalid GeoJSON multipolygon");
            for (const auto& p : *coords) polys.push_back(TRY(json_polygon(p)));
        } else {
            continue;
        }
        std::erase_if(polys, [](const Polygon& p) { return p.exterior.empty(); });
        idx.features_.push_back(make_feature(name, *code, std::move(polys)));
    }
    return idx;
}

// The arguments come as latitude, longitude but the point stores longitude as x. The boxes of the
// feature and of each polygon are tested first, because the exact test walks every edge.
GeoResult GeoIndex::lookup(float lat_f, float lon_f) const {
    const Point p{static_cast<double>(lon_f), static_cast<double>(lat_f)};
    for (const auto& f : features_) {
        if (!f.bbox || !box_contains(*f.bbox, p)) continue;
        const auto n = std::min(f.polygons.size(), f.polygon_boxes.size());
        for (std::size_t i = 0; i < n; ++i) {
            const auto& box = f.polygon_boxes[i];
            if (!box || !box_contains(*box, p)) continue;
            if (polygon_contains(f.polygons[i], p)) return answer(f);
        }
    }
    // No containing country (sea, or a gap of the simplified borders): the
    // nearest one, measured also through the point's copy on the other side
    // of the antimeridian.
    const Point candidates[] = {p, {p.x >= 0 ? p.x - 360 : p.x + 360, p.y}};
    // For longitude 179.9 the copy sits at -180.1, so a coast at -179.9 on the same latitude
    // measures 0.2 degrees and not 359.8. There is no upper limit on the distance: a point in
    // mid-ocean still gets a country.
    double best = std::numeric_limits<double>::max();
    const CountryFeature* best_f = nullptr;
    for (const auto& f : features_) {
        for (const auto& c : candidates) {
            // A box's distance is never more than that of the edges inside it, so a box no nearer
            // than the best so far can be skipped without changing the answer. On equal distances
            // the earlier feature stays.
            if (f.bbox && !(box_distance(*f.bbox, c) < best)) continue;
            const auto n = std::min(f.polygons.size(), f.polygon_boxes.size());
            for (std::size_t i = 0; i < n; ++i) {
                const auto& box = f.polygon_boxes[i];
                if (!box || !(box_distance(*box, c) < best)) continue;
                const double d = edge_distance(f.polygons[i], c);
                if (d < best) {
                    best = d;
                    best_f = &f;
                }
            }
        }
    }
    if (best_f) return answer(*best_f);
    // Reached when no feature has a polygon to measure, or when a coordinate is NaN or infinite,
    // since the distance comparisons above then fail.
    return {std::string(kUnknown), std::string(kUnknown), std::string(kNoCode)};
}

// Ignores ASCII case and returns the code as the table spells it. The search ends at the first
// feature with this code, even when it has no interior point.
std::optional<CountryPoint> GeoIndex::resolve_country(std::string_view code) const {
    if (code.empty()) return std::nullopt;
    for (const auto& f : features_) {
        if (!taxonomy::iequals_ascii(f.code, code)) continue;
        const auto p = feature_interior_point(f);
        if (!p) return std::nullopt;
        return CountryPoint{f.code, p->y, p->x, f.name};
    }
    return std::nullopt;
}

// Code and name are tested together on each feature, so an earlier feature matching by name wins
// over a later one matching by code. The result is the interior point of the largest polygon, not
// a geometric centroid, which could fall outside a curved country.
std::optional<Centroid> GeoIndex::centroid_for(std::string_view code, std::string_view name) const {
    for (const auto& f : features_) {
        const bool match = (!code.empty() && taxonomy::iequals_ascii(f.code, code)) ||
                           (!name.empty() && taxonomy::iequals_ascii(f.name, name));
        if (!match) continue;
        const auto p = feature_interior_point(f);
        if (!p) return std::nullopt;
        return Centroid{p->y, p->x, f.code};
    }
    return std::nullopt;
}

// Lists each code once, under the name of the first feature that carries it. Names are compared
// byte by byte, so one starting with an accented letter sorts after "Zimbabwe".
std::vector<CountryEntry> GeoIndex::countries() const {
    std::vector<CountryEntry> out;
    for (const auto& f : features_) {
        if (std::none_of(out.begin(), out.end(), [&](const CountryEntry& e) { return e.code == f.code; }))
            out.push_back({f.name, f.code});
    }
    std::stable_sort(out.begin(), out.end(), [](const CountryEntry& a, const CountryEntry& b) { return a.name < b.name; });
    return out;
}

Result<GeoIndex> load_bundled() {
    const auto text = country_polygons_10m();
    // Without this check an empty table would load successfully as an index of the small
    // territories alone, and lookup would give one of them for every point on Earth.
    if (text.empty()) return fail("country index: this build carries no country table");
    return GeoIndex::from_tsv(text);
}

// The limits themselves are accepted, so the poles and the antimeridian are mappable.
bool is_mappable(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::abs(lat) <= 90 && std::abs(lon) <= 180;
}

// Gives both coordinates or neither, so a caller never has to handle half a position; zero is a
// valid value and not a sign of absence.
std::optional<std::pair<float, float>> mappable_pair(std::optional<float> lat, std::optional<float> lon) {
    if (!lat || !lon) return std::nullopt;
    if (!std::isfinite(*lat) || !std::isfinite(*lon) || std::abs(*lat) > 90.0f || std::abs(*lon) > 180.0f)
        return std::nullopt;
    return std::pair{*lat, *lon};
}

}  // namespace quillo_core::geo
