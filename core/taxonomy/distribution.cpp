// Range cells and populated places of the distribution database.
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

namespace {

// The cell at 0° N 0° E collects records without a real position.
constexpr std::string_view kCells = "(SELECT node_id, cell_key, n FROM geo.geo_cells WHERE cell_key <> 32670)";

// Columns are read by position: name, latitude, longitude, country code, population, section flag.
// Both place queries must select them in this order. A NULL in the name, position or population
// fails the whole read, while a NULL flag counts as false.
Result<geo::City> row_to_city(const db::Row& r) {
    auto name = r.opt_str(0);
    auto lat = r.opt_f64(1);
    auto lon = r.opt_f64(2);
    auto pop = r.opt_i64(4);
    if (!name || !lat || !lon || !pop) return fail("place row with a NULL name, position or population");
    geo::City c;
    c.name = *name;
    c.country_code = r.str(3);
    // The position is rounded to float and widened again. `places_near_many` can therefore cast it
    // back without loss and compare it with the float edges of a box.
    c.lat = static_cast<double>(static_cast<float>(*lat));
    c.lon = static_cast<double>(static_cast<float>(*lon));
    // A population outside the unsigned 32-bit range is clamped, a negative one to 0, since the
    // plain cast would wrap.
    c.population = *pop < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(*pop, UINT32_MAX));
    c.section = r.boolean(5, false);
    return c;
}

}  // namespace

// Since `kCells` leaves out the cell at 0° N 0° E, a species with records only there is reported
// as having no range.
Result<std::set<std::int64_t>> TaxonomyDb::species_with_range(std::span<const std::int64_t> ids) {
    std::set<std::int64_t> out;
    if (ids.empty() || !geo_attached_) return out;
    db::Params p(ids.begin(), ids.end());
    auto res = TRY(conn_->query(fmt::format("SELECT DISTINCT node_id FROM {} WHERE node_id IN ({})", kCells,
                                            sql_placeholders(ids.size())),
                                p));
    for (const auto& r : TRY(res.rows()))
        if (auto id = r.opt_i64(0)) out.insert(*id);
    return out;
}

// Cells are merged into runs along each latitude row. Longitude minus row number stays constant
// while cells are adjacent: longitudes 10, 11, 12, 15 minus 1, 2, 3, 4 give 9, 9, 9, 11, hence one
// run from 10 of length 3 and one from 15 of length 1. This relies on `cell_key` rising with
// longitude within a latitude.
Result<std::vector<RangeRun>> TaxonomyDb::geo_range(std::int64_t id) {
    std::vector<RangeRun> out;
    if (!geo_attached_) return out;
    auto res = TRY(conn_->query(
        fmt::format("SELECT la, min(lo), count(*) FROM (SELECT geo.geo_cell_lat(cell_key) AS la, "
                    "geo.geo_cell_lon(cell_key) AS lo, geo.geo_cell_lon(cell_key) - row_number() OVER "
                    "(PARTITION BY geo.geo_cell_lat(cell_key) ORDER BY cell_key) AS grp FROM {} c WHERE "
                    "node_id = ?) GROUP BY la, grp ORDER BY la, 2",
                    kCells),
        db::params(id)));
    for (const auto& r : TRY(res.rows()))
        out.push_back(RangeRun{static_cast<std::int32_t>(r.i64(0)), static_cast<std::int32_t>(r.i64(1)), r.i64(2)});
    return out;
}

// Quality is optional: a missing table, a failed query, no row and a NULL quality all give an
// empty value. Only a failure of the table check itself is passed on as an error.
Result<std::optional<RangeQuality>> TaxonomyDb::geo_range_quality(std::int64_t id) {
    if (!TRY(has_geo_table("range_quality"))) return std::optional<RangeQuality>{};
    auto row = conn_->query_row("SELECT quality, note, source FROM geo.range_quality WHERE node_id = ?",
                                db::params(id));
    if (!row || !*row) return std::optional<RangeQuality>{};
    auto q = (*row)->opt_str(0);
    if (!q) return std::optional<RangeQuality>{};
    return std::optional<RangeQuality>(RangeQuality{*q, (*row)->opt_str(1), (*row)->opt_str(2)});
}

// Each cell gets the class with the most matching range rows in it; a tie goes to the class first
// in sort order, which keeps the result stable. Five rows of Mammalia beat three of Aves, while
// four each give Aves. A species without a class counts under the empty text.
Result<std::vector<GlobeCell>> TaxonomyDb::globe_cells(std::span<const std::string> names) {
    std::vector<GlobeCell> out;
    if (names.empty() || !geo_attached_) return out;
    // The names are bound as one list rather than spliced into the text.
    db::TextList list{std::vector<std::string>(names.begin(), names.end())};
    auto res = TRY(conn_->query(
        fmt::format("WITH sp AS (SELECT id, \"class\" FROM nodes WHERE rank = 'species' AND scientific_name IN "
                    "(SELECT unnest(?))), cells AS (SELECT geo.geo_cell_lat(c.cell_key) AS la, "
                    "geo.geo_cell_lon(c.cell_key) AS lo, COALESCE(sp.\"class\", '') AS cl, count(*) AS n FROM {} c "
                    "JOIN sp ON sp.id = c.node_id GROUP BY 1, 2, 3) SELECT la, lo, cl FROM (SELECT la, lo, cl, "
                    "row_number() OVER (PARTITION BY la, lo ORDER BY n DESC, cl) AS rn FROM cells) WHERE rn = 1 "
                    "ORDER BY la, lo",
                    kCells),
        db::params(list)));
    for (const auto& r : TRY(res.rows()))
        out.push_back(GlobeCell{static_cast<std::int32_t>(r.i64(0)), static_cast<std::int32_t>(r.i64(1)), r.str(2)});
    return out;
}

std::vector<SearchBox> places_near_boxes(double lat, double lon, double r) {
    // On the sphere used below a degree of latitude is about 111.2 km, so dividing by 110 makes
    // the box slightly taller than the circle and leaves out nothing to the north or south.
    double dlat = r / 110.0;
    // The widest longitude span of the circle of radius r (on the sphere the
    // distances are measured on) at this latitude, so the box holds every
    // place of the circle: a flat 111.32 km per degree left out places just
    // inside the circle due east and west.
    constexpr double kEarthRadiusKm = 6371.0;
    const double angle = r / kEarthRadiusKm;
    const double c = std::cos(lat * std::numbers::pi / 180.0);
    double dlon = 180.0;
    // The sine test asks whether the circle stays clear of the pole; if not, it meets every
    // meridian and the span remains 180. At 60° with r = 100 the sine is about 0.0157 and c is
    // 0.5, which gives about 1.8 degrees. The tiny addition absorbs rounding at the edge.
    if (angle < std::numbers::pi / 2 && std::sin(angle) < c)
        dlon = std::min(std::asin(std::sin(angle) / c) * 180.0 / std::numbers::pi + 1e-6, 180.0);
    auto box = [](double s, double n, double w, double e) {
        return SearchBox{static_cast<float>(s), static_cast<float>(n), static_cast<float>(w), static_cast<float>(e)};
    };
    // The first box always holds the point itself, cut off at the 180° meridian.
    // `places_near_many` depends on that when it takes `front()`.
    std::vector<SearchBox> out{box(lat - dlat, lat + dlat, std::max(lon - dlon, -180.0), std::min(lon + dlon, 180.0))};
    if (lon - dlon < -180.0) out.push_back(box(lat - dlat, lat + dlat, lon - dlon + 360.0, 180.0));
    // The part past the meridian becomes a box of its own on the other side: longitude 179.5 with
    // a span of 1 gives 178.5 to 180 and -180 to -179.5.
    if (lon + dlon > 180.0) out.push_back(box(lat - dlat, lat + dlat, -180.0, lon + dlon - 360.0));
    return out;
}

Result<std::vector<geo::City>> TaxonomyDb::places_in_box(const SearchBox& b) {
    // The statement is prepared on the first call and kept for later ones. If preparing fails, the
    // member stays empty and the next call tries again.
    if (!places_in_box_stmt_)
        places_in_box_stmt_ = std::make_unique<db::Statement>(
            TRY(conn_->prepare("SELECT name, lat, lon, cc, population, fcode = 'PPLX' FROM geo.geo_places WHERE "
                               "lat BETWEEN ? AND ? AND lon BETWEEN ? AND ?")));
    // The values must follow the order of the placeholders: south, north, west, east. BETWEEN
    // matches nothing when west exceeds east, which is why boxes over the 180° meridian are split
    // beforehand.
    TRY(places_in_box_stmt_->bind_all(db::params(b.south, b.north, b.west, b.east)));
    auto res = TRY(places_in_box_stmt_->execute());
    std::vector<geo::City> out;
    for (const auto& r : TRY(res.rows())) out.push_back(TRY(row_to_city(r)));
    return out;
}

// A position that is not finite or lies outside the valid degrees gives an empty list, not an
// error. The result is everything in the boxes, corners beyond r included; no distance is measured
// here.
Result<std::vector<geo::City>> TaxonomyDb::places_near(double lat, double lon, double r) {
    std::vector<geo::City> out;
    if (!has_geo_places_ || !std::isfinite(lat) || !std::isfinite(lon) || std::abs(lat) > 90 || std::abs(lon) > 180)
        return out;
    for (const auto& b : places_near_boxes(lat, lon, r)) {
        auto part = TRY(places_in_box(b));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Many points are served by one query over the box that encloses all of theirs, then sorted out in
// memory. Entry i of the result belongs to point i, and a place near several points appears in
// each of their lists.
Result<std::vector<std::vector<geo::City>>> TaxonomyDb::places_near_many(
    std::span<const std::pair<double, double>> points, double r) {
    std::vector<std::vector<geo::City>> out(points.size());
    if (!has_geo_places_ || points.empty()) return out;
    std::vector<SearchBox> boxes;
    bool split = false;
    for (const auto& [la, lo] : points) {
        auto b = places_near_boxes(la, lo, r);
        split = split || b.size() > 1;
        boxes.push_back(b.front());
    }
    // One point whose circle crosses the 180° meridian sends all points down the one-by-one path,
    // because `boxes` holds only the first part of a split box.
    if (split) {
        for (std::size_t i = 0; i < points.size(); ++i) out[i] = TRY(places_near(points[i].first, points[i].second, r));
        return out;
    }
    SearchBox u = boxes.front();
    for (const auto& b : boxes) {
        u.south = std::min(u.south, b.south);
        u.north = std::max(u.north, b.north);
        u.west = std::min(u.west, b.west);
        u.east = std::max(u.east, b.east);
    }
    auto all = TRY(places_in_box(u));
    for (std::size_t i = 0; i < points.size(); ++i)
        for (const auto& c : all) {
            float la = static_cast<float>(c.lat), lo = static_cast<float>(c.lon);
            const auto& b = boxes[i];
            // The enclosing box also covers ground between the points, so each place is tested
            // again against the point's own box, edges included as in the query.
            if (la >= b.south && la <= b.north && lo >= b.west && lo <= b.east) out[i].push_back(c);
        }
    return out;
}

Result<std::vector<geo::City>> TaxonomyDb::search_places(std::string_view query, std::int64_t limit) {
    std::vector<geo::City> out;
    std::string q(trim_unicode(query));
    std::size_t chars = 0;
    // This counts characters, not bytes, by skipping UTF-8 continuation bytes: "é" is two bytes
    // but one character, too short to search for. Trimming comes first, so white space around the
    // query does not count.
    for (unsigned char ch : q) chars += (ch & 0xC0) != 0x80;
    if (!has_geo_places_ || chars < 2) return out;
    // A name equal to the query, ignoring case and accents, comes first, then larger populations,
    // then the name. IS DISTINCT FROM keeps places whose code is NULL, which a plain <> would
    // drop. COALESCE matters because `row_to_city` fails on a NULL population.
    if (!search_places_stmt_)
        search_places_stmt_ = std::make_unique<db::Statement>(TRY(conn_->prepare(
            "SELECT name, lat, lon, cc, COALESCE(population, 0), FALSE FROM geo.geo_places WHERE "
            "starts_with(strip_accents(lower(name)), strip_accents(lower(?))) AND fcode IS DISTINCT FROM 'PPLX' "
            "ORDER BY strip_accents(lower(name)) = strip_accents(lower(?)) DESC, population DESC NULLS LAST, name "
            "LIMIT ?")));
    // The query text is bound twice, once for the prefix test and once for the exact match in the
    // ordering.
    TRY(search_places_stmt_->bind_all(db::params(q, q, limit)));
    auto res = TRY(search_places_stmt_->execute());
    for (const auto& r : TRY(res.rows())) out.push_back(TRY(row_to_city(r)));
    return out;
}

}  // namespace quillo_core::taxonomy
