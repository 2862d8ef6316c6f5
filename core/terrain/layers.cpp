/*
 * Draws land, lakes, salt flats, ice and borders onto the grids of one relief tile. Each layer
 * parses its GeoJSON text once into records with a spatial cell index; for a tile it queries that
 * index with a padded box, projects what it finds onto the grid and hands the shapes to the vector
 * helpers. Land, lakes and ice work on the sample grid, which has a margin around the tile, and
 * change heights or give weights. Lakes, salt flats and borders also give byte rasters of
 * distances on a grid without a margin. The indexes are shared and read-only once built, while the
 * per-tile functions keep their state in locals and can take another index as an argument.
 */
#include "core/terrain/layers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/terrain/byte_round.h"

namespace quillo_core::terrain {
namespace {

using nlohmann::json;

constexpr float kSampleTolerance = 0.25f;
constexpr float kRasterTolerance = 0.5f;
// The widest distance a raster can express. distance_byte divides by the same 8, and the query
// boxes below pad by 8 pixels, so these numbers have to change together.
constexpr float kRasterBand = 8.0f;

// The features of a FeatureCollection; none when the text is not JSON or
// has no "features" array.
json features_of(std::string_view text) {
    // With exceptions switched off, bad text gives a discarded value instead of throwing. The
    // empty data sets of a build without files end here too and become layers with no records.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return json::array();
    auto it = doc.find("features");
    if (it == doc.end() || !it->is_array()) return json::array();
    // The array is a part of doc, not a local of its own, so without the move the whole feature
    // list would be copied.
    return std::move(*it);
}

// Absent keys and non-objects give a null value, so lookups can be chained without checks. The
// result refers into obj, which must outlive it.
const json& member(const json& obj, const char* key) {
    static const json& null_value = *new json();  // never destroyed: see index()
    if (!obj.is_object()) return null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Boxes are west, south, east, north, and touching edges count as overlap. The inverted box that
// bbox_of gives for no points overlaps nothing.
bool overlaps(const BBox& b, double min_lon, double min_lat, double max_lon, double max_lat) {
    return b[0] <= max_lon && b[2] >= min_lon && b[1] <= max_lat && b[3] >= min_lat;
}

// Every ring of every polygon of a feature's geometry.
GeoPolygon all_rings(const json& geometry) {
    GeoPolygon rings;
    // Separate polygons and their holes end up in one flat list, so a feature made of several
    // parts remains a single record with one box.
    for (auto& poly : vector::geojson_polygons(geometry))
        for (auto& ring : poly) rings.push_back(std::move(ring));
    return rings;
}

// The box around Australia whose alkaline lakes are salt flats.
bool in_australia(const GeoPolygon& rings) {
    if (rings.empty() || rings[0].empty()) return false;
    // The first point decides for the whole feature. lakes::parse drops the alkaline lakes this
    // accepts and salt::flats_from keeps exactly those, so both must go on using this one test.
    const auto [lon, lat] = rings[0][0];
    return lon >= 112 && lon < 155 && lat >= -45 && lat < -10;
}

template <class T>
Indexed<T> index_records(std::vector<T> items) {
    Indexed<T> out;
    out.items = std::move(items);
    for (std::size_t k = 0; k < out.items.size(); ++k) {
        const BBox& b = out.items[k].bbox;
        // The id stored in the cells is the position in items, so items must not be reordered or
        // shortened afterwards. Every record needs its bbox set before it comes here.
        out.cells.insert(static_cast<std::uint32_t>(k), b[0], b[1], b[2], b[3]);
    }
    return out;
}

GridPolygon project_rings(const GeoPolygon& rings, const GridProjection& proj, float tolerance, double shift = 0) {
    GridPolygon out;
    out.reserve(rings.size());
    for (const auto& ring : rings) out.push_back(vector::decimate(ring, proj, tolerance, shift));
    return out;
}

// Maps 0 to 8 pixels onto 0 to 255: a distance of 4 gives 127.5, which rounds to 128, and 8 or
// more gives 255.
std::uint8_t distance_byte(float d) {
    return round_byte(d * 0.125f * 255.0f);
}

}  // namespace

GridProjection sample_projection(const GeoTile& tile) {
    return {.lon0 = tile.lon0(), .lat0 = tile.lat0(), .pixels_per_degree = 128.0 / tile.span(), .margin = 8};
}

// Uses 255 steps rather than 256, so that pixel 0 lies on the west or north edge and pixel 255 on
// the opposite one.
GridProjection raster_projection(const GeoTile& tile) {
    return {.lon0 = tile.lon0(), .lat0 = tile.lat0(), .pixels_per_degree = 255.0 / tile.span(), .margin = 0};
}

BBox bbox_of(const GeoPolygon& rings) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Starts inverted so that the first point sets all four sides. Without points it stays
    // inverted.
    BBox b{inf, inf, -inf, -inf};
    for (const auto& ring : rings)
        for (const auto& [lon, lat] : ring) {
            b[0] = std::min(b[0], lon);
            b[1] = std::min(b[1], lat);
            b[2] = std::max(b[2], lon);
            b[3] = std::max(b[3], lat);
        }
    return b;
}

PolygonIndex polygons_from(std::string_view geojson) {
    std::vector<Polygon> items;
    for (const auto& f : features_of(geojson))
        for (auto& poly : vector::geojson_polygons(member(f, "geometry"))) {
            // The box has to be taken before the rings are moved into the record.
            BBox b = bbox_of(poly);
            items.push_back(Polygon{std::move(poly), b});
        }
    return index_records(std::move(items));
}

// ---------------------------------------------------------------------------
// Land
// ---------------------------------------------------------------------------
namespace land {

// The indexes are built once, possibly by the warm-up thread, which nothing
// joins: they are never destroyed, so a thread still building one while the
// program exits touches no object that exit has already torn down.
const PolygonIndex& index() {
    // The language guards the first initialisation of a local static, so a caller that arrives
    // while another thread is building waits for the finished index.
    static const PolygonIndex& built = *new PolygonIndex(polygons_from(geodata::land()));
    return built;
}

// Lifts low ground inside the land polygons, so that dry land below sea level does not read as
// sea. Only heights from -450 up to but not including 1 are touched, and NaN is left alone. Points
// outside land keep their height.
void raise_depressions(const GeoTile& tile, std::vector<float>& e, const PolygonIndex& land) {
    auto low = [](float v) { return v >= -450.0f && v < 1.0f; };
    if (e.size() < kSamplePoints || !std::any_of(e.begin(), e.begin() + kSamplePoints, low)) return;

    std::vector<std::uint8_t> mask(kSamplePoints, 0);
    // Distances start at the band's limit, so a point farther than 3 steps from a coast reads as
    // 3. That is enough, as the decisions below end at 2.
    std::vector<float> dist(kSamplePoints, 3.0f);
    const GridProjection proj = sample_projection(tile);
    const double p = proj.pixels_per_degree;
    // The sample grid reaches 8 steps before the tile's corner and 136 after it. The 3 steps added
    // on each side let a coast just off the grid still count in the distances.
    const double lo_lon = proj.lon0 - 11 / p, hi_lon = proj.lon0 + 139 / p;
    const double lo_lat = proj.lat0 - 139 / p, hi_lat = proj.lat0 + 11 / p;
    for (std::uint32_t id : land.cells.query(lo_lon, lo_lat, hi_lon, hi_lat)) {
        const Polygon& poly = land.items[id];
        if (!overlaps(poly.bbox, lo_lon, lo_lat, hi_lon, hi_lat)) continue;
        const GridPolygon rings = project_rings(poly.rings, proj, kSampleTolerance);
        vector::fill_mask(rings, kSampleSide, mask);
        for (const auto& ring : rings) vector::ring_band(kSampleSide, dist, ring, 3.0f);
    }

    // The neighbour test must see the heights as they came in: a point already raised to 1 is no
    // longer low and would stop counting for the points after it.
    const std::vector<float> copy(e.begin(), e.begin() + kSamplePoints);
    auto sd_at = [&](std::size_t i) { return mask[i] ? dist[i] : -dist[i]; };
    const auto n = static_cast<std::ptrdiff_t>(kSampleSide);
    for (std::ptrdiff_t r = 0; r < n; ++r)
        for (std::ptrdiff_t c = 0; c < n; ++c) {
            const auto i = static_cast<std::size_t>(r * n + c);
            if (!low(copy[i])) continue;
            // Moves the coast one step inland. A point 3 steps inside gives t = 2 and becomes 1,
            // one 1.5 steps inside can become 0.5, one 0.5 steps inside can become -0.5, and at
            // the coastline or outside it t is -1 or less and nothing changes.
            const float t = sd_at(i) - 1.0f;
            if (t >= 1.0f) {
                e[i] = 1.0f;
            } else if (t > -1.0f && t < 1.0f) {
                // Near the coast the land eases down to the sea, but only
                // next to land well inside it.
                bool inland_near = false;
                for (std::ptrdiff_t dr = -1; dr <= 1 && !inland_near; ++dr)
                    for (std::ptrdiff_t dc = -1; dc <= 1; ++dc) {
                        const std::ptrdiff_t rr = std::clamp(r + dr, std::ptrdiff_t{0}, n - 1);
                        const std::ptrdiff_t cc = std::clamp(c + dc, std::ptrdiff_t{0}, n - 1);
                        const auto j = static_cast<std::size_t>(rr * n + cc);
                        // The point itself is among the nine, so a low point at least one step
                        // inside always qualifies. Points closer to the coast need such a
                        // neighbour.
                        if (low(copy[j]) && sd_at(j) >= 1.0f) {
                            inland_near = true;
                            break;
                        }
                    }
                if (inland_near) e[i] = t;
            }
        }
}

}  // namespace land

// ---------------------------------------------------------------------------
// Lakes
// ---------------------------------------------------------------------------
namespace lakes {

// Reads an array of rows with an id and a level. A row with a negative, fractional or missing id,
// or without a numeric level, is skipped; when an id comes twice, the later row wins.
std::unordered_map<std::uint64_t, float> parse_levels(std::string_view text) {
    std::unordered_map<std::uint64_t, float> out;
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return out;
    for (const auto& row : doc) {
        const json& id = member(row, "id");
        const json& level = member(row, "level");
        if (!(id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0))) continue;
        if (!level.is_number()) continue;
        out[id.get<std::uint64_t>()] = level.get<float>();
    }
    return out;
}

// A lake without a known level is still indexed: rasterize draws it, while flatten leaves its
// heights as they are.
LakeIndex parse(std::string_view geojson, const std::unordered_map<std::uint64_t, float>& levels) {
    std::vector<Lake> items;
    for (const auto& f : features_of(geojson)) {
        const json& props = member(f, "properties");
        const std::string cla = text_of(member(props, "featurecla"));
        if (cla != "Lake" && cla != "Reservoir" && cla != "Alkaline Lake") continue;
        GeoPolygon rings = all_rings(member(f, "geometry"));
        if (rings.empty()) continue;
        if (cla == "Alkaline Lake" && in_australia(rings)) continue;  // a salt flat
        Lake lake;
        const json& id = member(props, "ne_id");
        if (id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0))
            lake.ne_id = id.get<std::uint64_t>();
        lake.name = text_of(member(props, "name"));
        if (auto it = levels.find(lake.ne_id); it != levels.end()) {
            lake.has_level = true;
            lake.level = it->second;
        }
        // Has to come before the rings are moved away on the next line.
        lake.bbox = bbox_of(rings);
        lake.rings = std::move(rings);
        items.push_back(std::move(lake));
    }
    return index_records(std::move(items));
}

const LakeIndex& index() {
    static const LakeIndex& built = *new LakeIndex(parse(geodata::lakes(), parse_levels(geodata::lake_levels())));
    return built;
}

std::vector<OnGrid> lakes_on(const GridProjection& proj, std::size_t size, std::size_t pad, float tolerance,
                             const LakeIndex& lakes) {
    // The box covers the grid plus pad steps on every side. For 256 pixels, no margin and a pad of
    // 8 it runs from 8 pixels before the corner to 255 + 8 = 263 after it.
    const double p = proj.pixels_per_degree;
    const double m = proj.margin, s = static_cast<double>(size), d = static_cast<double>(pad);
    const double lo_lon = proj.lon0 - (m + d) / p, hi_lon = proj.lon0 + (s - 1 - m + d) / p;
    const double lo_lat = proj.lat0 - (s - 1 - m + d) / p, hi_lat = proj.lat0 + (m + d) / p;
    std::vector<OnGrid> out;
    for (std::uint32_t id : lakes.cells.query(lo_lon, lo_lat, hi_lon, hi_lat)) {
        const Lake& lake = lakes.items[id];
        if (!overlaps(lake.bbox, lo_lon, lo_lat, hi_lon, hi_lat)) continue;
        // The result points into the index, so the index must outlive it and stay unchanged.
        out.push_back(OnGrid{&lake, project_rings(lake.rings, proj, tolerance)});
    }
    return out;
}

void flatten(const GeoTile& tile, std::vector<float>& e, const LakeIndex& lakes) {
    if (e.size() < kSamplePoints) return;
    // NaN marks a point without lake water, since any real number could be a level.
    std::vector<float> level(kSampleSide * kSampleSide, std::numeric_limits<float>::quiet_NaN());
    bool touched = false;
    for (const auto& on : lakes_on(sample_projection(tile), kSampleSide, 1, kSampleTolerance, lakes))
        if (on.lake->has_level) vector::scanline(on.rings, kSampleSide, level, on.lake->level, touched);
    if (!touched) return;
    const auto n = static_cast<std::ptrdiff_t>(kSampleSide);
    for (std::ptrdiff_t r = 0; r < n; ++r)
        for (std::ptrdiff_t c = 0; c < n; ++c) {
            // The loop reads neighbours from level and writes only to e, so the order of the
            // points does not matter and no copy of the heights is needed.
            const auto i = static_cast<std::size_t>(r * n + c);
            if (!std::isnan(level[i])) {
                e[i] = level[i];
                continue;
            }
            // The shore ring of a lake is never left below its water.
            float best = std::numeric_limits<float>::quiet_NaN();
            for (std::ptrdiff_t dr = -1; dr <= 1; ++dr)
                for (std::ptrdiff_t dc = -1; dc <= 1; ++dc) {
                    const std::ptrdiff_t rr = std::clamp(r + dr, std::ptrdiff_t{0}, n - 1);
                    const std::ptrdiff_t cc = std::clamp(c + dc, std::ptrdiff_t{0}, n - 1);
                    // fmax ignores a NaN operand, so best becomes the highest water level among
                    // the neighbours, or stays NaN when no lake touches the point.
                    best = std::fmax(best, level[static_cast<std::size_t>(rr * n + cc)]);
                }
            // With water at 372, a shore point at 370 is raised to 372 and one at 380 stays.
            if (!std::isnan(best)) e[i] = std::fmax(e[i], best);
        }
}

// Gives nothing when no lake's box comes within 8 pixels of the tile, which spares the caller a
// raster without content. The pad equals the band, so a lake just outside the edge still shows its
// distance inside.
std::optional<std::vector<std::uint8_t>> rasterize(const GeoTile& tile, const LakeIndex& lakes) {
    std::vector<GridPolygon> polys;
    for (auto& on : lakes_on(raster_projection(tile), kRasterSide, 8, kRasterTolerance, lakes))
        polys.push_back(std::move(on.rings));
    if (polys.empty()) return std::nullopt;
    return vector::outline_field(polys, kRasterSide, kRasterBand);
}

}  // namespace lakes

// ---------------------------------------------------------------------------
// Salt flats
// ---------------------------------------------------------------------------
namespace salt {

std::vector<SaltFlat> flats_from(std::string_view geojson, From from) {
    std::vector<SaltFlat> out;
    for (const auto& f : features_of(geojson)) {
        const json& props = member(f, "properties");
        GeoPolygon rings = all_rings(member(f, "geometry"));
        if (rings.empty()) continue;
        // Playas are taken whatever their class. From the lakes text only the Australian alkaline
        // lakes pass, the ones the lake layer leaves out.
        if (from == From::lakes && (text_of(member(props, "featurecla")) != "Alkaline Lake" || !in_australia(rings)))
            continue;
        SaltFlat flat;
        flat.name = text_of(member(props, "name"));
        flat.bbox = bbox_of(rings);
        flat.rings = std::move(rings);
        out.push_back(std::move(flat));
    }
    return out;
}

SaltIndex index_of(std::vector<SaltFlat> flats) { return index_records(std::move(flats)); }

const SaltIndex& index() {
    static const SaltIndex& built = *new SaltIndex([] {
        auto flats = flats_from(geodata::playas(), From::playas);
        auto alkaline = flats_from(geodata::lakes(), From::lakes);
        // Moves the rings instead of copying them; alkaline is not used again.
        flats.insert(flats.end(), std::make_move_iterator(alkaline.begin()), std::make_move_iterator(alkaline.end()));
        return index_of(std::move(flats));
    }());
    return built;
}

std::optional<std::vector<std::uint8_t>> rasterize(const GeoTile& tile, const SaltIndex& flats) {
    const GridProjection proj = raster_projection(tile);
    const double p = proj.pixels_per_degree;
    // The last pixel is 255 steps from the corner, so 263 is that plus the 8 pixels of the band.
    const double lo_lon = proj.lon0 - 8 / p, hi_lon = proj.lon0 + 263 / p;
    const double lo_lat = proj.lat0 - 263 / p, hi_lat = proj.lat0 + 8 / p;
    std::vector<GridPolygon> polys;
    for (std::uint32_t id : flats.cells.query(lo_lon, lo_lat, hi_lon, hi_lat)) {
        const SaltFlat& flat = flats.items[id];
        if (!overlaps(flat.bbox, lo_lon, lo_lat, hi_lon, hi_lat)) continue;
        polys.push_back(project_rings(flat.rings, proj, kRasterTolerance));
    }
    if (polys.empty()) return std::nullopt;
    return vector::outline_field(polys, kRasterSide, kRasterBand);
}

}  // namespace salt

// ---------------------------------------------------------------------------
// Ice
// ---------------------------------------------------------------------------
namespace ice {

const PolygonIndex& index() {
    static const PolygonIndex& built = *new PolygonIndex(polygons_from(geodata::ice()));
    return built;
}

// Gives a weight from 0 to 1 for each sample point, 1 well inside ice and falling off across its
// edge, or nothing when no ice was drawn on the grid.
std::optional<std::vector<float>> surface_weights(const GeoTile& tile, const PolygonIndex& ice) {
    std::vector<float> mask(kSamplePoints, 0.0f);
    const GridProjection proj = sample_projection(tile);
    const double p = proj.pixels_per_degree;
    // Two steps beyond the grid on each side: 8 + 2 before the corner and 136 + 2 after it.
    const double lo_lon = proj.lon0 - 10 / p, hi_lon = proj.lon0 + 138 / p;
    const double lo_lat = proj.lat0 - 138 / p, hi_lat = proj.lat0 + 10 / p;
    bool touched = false;
    // Ice on the far side of 180° is found through the shifted boxes.
    for (double shift : {0.0, 360.0, -360.0}) {
        // A zoom 4 tile starting at -180 has its box begin near -180.88. With a shift of -360 that
        // becomes 179.12, so the query finds ice just west of the date line, and the same shift
        // brings its rings next to the tile.
        const double a = lo_lon - shift, b = hi_lon - shift;
        for (std::uint32_t id : ice.cells.query(std::clamp(a, -180.0, 180.0), lo_lat, std::clamp(b, -180.0, 180.0), hi_lat)) {
            const Polygon& poly = ice.items[id];
            // Tests against the unclamped box. A shifted box wholly outside the world is clamped
            // to a single meridian, and what the query finds there must be dropped.
            if (!overlaps(poly.bbox, a, lo_lat, b, hi_lat)) continue;
            vector::scanline(project_rings(poly.rings, proj, kSampleTolerance, shift), kSampleSide, mask, 1.0f, touched);
        }
    }
    if (!touched) return std::nullopt;
    // The first pass runs along rows and the second along columns, which together average 5 by 5
    // points: a lone 1 away from the edges spreads as 0.04 over 25 points.
    return box_blur(box_blur(mask, 1, kSampleSide), kSampleSide, 1);
}

// step is the distance between neighbours on a line and stride the distance between lines, so
// swapping them turns a row blur into a column blur.
std::vector<float> box_blur(const std::vector<float>& grid, std::size_t step, std::size_t stride) {
    std::vector<float> out(grid);
    const auto n = static_cast<std::ptrdiff_t>(kSampleSide);
    for (std::size_t line = 0; line < kSampleSide; ++line)
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            float sum = 0;
            for (std::ptrdiff_t d = -2; d <= 2; ++d) {
                // Beyond an end the edge point repeats: at j = 0 the positions are 0, 0, 0, 1 and
                // 2, so the divisor is 5 everywhere.
                const auto pos = static_cast<std::size_t>(std::clamp(j + d, std::ptrdiff_t{0}, n - 1));
                sum += grid[line * stride + pos * step];
            }
            out[line * stride + static_cast<std::size_t>(j) * step] = sum / 5.0f;
        }
    return out;
}

}  // namespace ice

// ---------------------------------------------------------------------------
// Borders
// ---------------------------------------------------------------------------
namespace borders {

BorderIndex build_index(std::string_view geojson) {
    std::vector<BorderSegment> segs;
    for (const auto& f : features_of(geojson)) {
        // The key is upper case here, unlike the lower-case one the lake features use, and lookups
        // are exact.
        const json& cla = member(member(f, "properties"), "FEATURECLA");
        // The class is also the channel in the raster: 0 for international borders, 1 for
        // everything else, including features without a class.
        const std::uint8_t cls = cla.is_string() && cla.get<std::string>().starts_with("International") ? 0 : 1;
        const json& geom = member(f, "geometry");
        const std::string type = text_of(member(geom, "type"));
        const json& coords = member(geom, "coordinates");
        // Holds pointers into the feature, so both geometry types share one loop without copying
        // coordinates.
        std::vector<const json*> lines;
        if (type == "LineString") lines.push_back(&coords);
        else if (type == "MultiLineString" && coords.is_array())
            for (const auto& l : coords) lines.push_back(&l);
        for (const json* line : lines) {
            if (!line->is_array()) continue;
            std::vector<LonLat> pts;
            for (const auto& pt : *line)
                if (pt.is_array() && pt.size() >= 2 && pt[0].is_number() && pt[1].is_number())
                    pts.emplace_back(pt[0].get<double>(), pt[1].get<double>());
            // Written as i + 1 < size because size() - 1 would wrap round on an empty line. A line
            // of n points gives n - 1 segments, and a single point gives none.
            for (std::size_t i = 0; i + 1 < pts.size(); ++i)
                segs.push_back({pts[i].first, pts[i].second, pts[i + 1].first, pts[i + 1].second, cls});
        }
    }
    BorderIndex out;
    out.items = std::move(segs);
    for (std::size_t k = 0; k < out.items.size(); ++k) {
        const auto& s = out.items[k];
        // A segment may run in any direction, so its ends are sorted to get a proper box.
        out.cells.insert(static_cast<std::uint32_t>(k), std::min(s.lon0, s.lon1), std::min(s.lat0, s.lat1),
                         std::max(s.lon0, s.lon1), std::max(s.lat0, s.lat1));
    }
    return out;
}

const BorderIndex& index() {
    static const BorderIndex& built = *new BorderIndex(build_index(geodata::boundary_lines()));
    return built;
}

// Unlike the lake and salt rasters this one is always returned. A tile with no border near it is
// 255 throughout, as both channels start at the full band.
std::vector<std::uint8_t> rasterize(const GeoTile& tile, const BorderIndex& borders) {
    std::vector<std::array<float, 2>> field(kRasterPixels, {kRasterBand, kRasterBand});
    const GridProjection proj = raster_projection(tile);
    const double p = proj.pixels_per_degree;
    const double lo_lon = proj.lon0 - 8 / p, hi_lon = proj.lon0 + 263 / p;
    const double lo_lat = proj.lat0 - 263 / p, hi_lat = proj.lat0 + 8 / p;
    for (std::uint32_t id : borders.cells.query(lo_lon, lo_lat, hi_lon, hi_lat)) {
        const BorderSegment& s = borders.items[id];
        // s.cls selects one of the two distances per pixel, so it must be 0 or 1.
        vector::distance_band(kRasterSide, field, s.cls, proj.project(s.lon0, s.lat0), proj.project(s.lon1, s.lat1),
                              kRasterBand);
    }
    std::vector<std::uint8_t> out(2 * kRasterPixels);
    for (std::size_t i = 0; i < kRasterPixels; ++i) {
        // Two interleaved bytes per pixel: international distance first, then the other borders.
        out[2 * i] = distance_byte(field[i][0]);
        out[2 * i + 1] = distance_byte(field[i][1]);
    }
    return out;
}

}  // namespace borders
}  // namespace quillo_core::terrain
