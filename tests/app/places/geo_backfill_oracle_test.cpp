// The background geography passes over a library of photos placed near real
// GeoNames points, judged by Shapely and a brute-force place search
// (tools/geo_backfill_oracle.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "app/places/geo_backfills.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "app/wiring/state.h"
#include "core/migrations/database_migrations.h"
#include "core/places/bundled_tables.h"
#include "core/places/country_index.h"
#include "tests/core/taxonomy/real_taxonomy_fixture.h"

namespace {

namespace geo = quillo_core::geo;
namespace db = quillo_core::db;
using namespace quillo_tauri::server;

// The rectangles that lead the index, in the oracle's plain form.
std::string lead_table() {
    std::string out;
    for (const auto& f : geo::missing_small_territories())
        for (std::size_t p = 0; p < f.polygons.size(); ++p) {
            // Ring 0 is the outer edge and holes follow from 1, so the fourth column tells them
            // apart: a polygon with one hole gives rows 0 and 1.
            std::vector<const geo::Ring*> rings{&f.polygons[p].exterior};
            for (const auto& h : f.polygons[p].holes) rings.push_back(&h);
            for (std::size_t r = 0; r < rings.size(); ++r) {
                std::vector<std::string> pts;
                // Seventeen significant digits bring a double back exactly, so no corner moves on
                // its way through the text.
                for (const auto& pt : *rings[r]) pts.push_back(fmt::format("{:.17g},{:.17g}", pt.x, pt.y));
                out += fmt::format("{}\t{}\t{}\t{}\t{}\n", f.name, f.code, p, r, fmt::join(pts, ";"));
            }
        }
    return out;
}

// Fills countries, then place labels, and hands inputs and results to the script as four tables;
// its exit status is the last check. This side holds no expected countries or labels, only checks
// that the setup worked and no label still waits.
TEST(GeoBackfillOracle, RealPointsGetShapelysCountryAndALabelFromEveryPlaceWithinReach) {
    const auto taxonomy_file = quillo_test::real_taxonomy_file();
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({taxonomy_file}, "run tools/fetch_taxonomy_data"));
    ASSERT_FALSE(geo::country_polygons_10m().empty()) << "this build carries no geography tables";
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    auto gate = db::DbGate::open((tmp / "q.duckdb").string());
    ASSERT_TRUE(gate) << gate.error().to_string();
    {
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
    }
    std::filesystem::create_directories(tmp / "thumbnails");
    auto built = ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
    ASSERT_TRUE(built) << built.error().to_string();
    ServerState state = std::move(*built);
    ASSERT_TRUE(state.geo_index);
    auto tax = quillo_core::taxonomy::TaxonomyDb::open(taxonomy_file);
    ASSERT_TRUE(tax) << tax.error().to_string();
    ASSERT_TRUE(tax->has_geo_places()) << "the built taxonomy has no place table";
    // Must come before the label passes: without a place table the compiled-in cities would name
    // the photos.
    install_taxonomy(*state.taxonomy, std::move(*tax), *state.writer);

    // 400 photos a little off real places (up to 0.3 degrees, so some fall in
    // the sea or past a border), in a fixed, spread-out order.
    std::vector<std::pair<double, double>> seeds;
    std::string places_tsv;
    {
        std::lock_guard lock(state.taxonomy->mu);
        auto& conn = state.taxonomy->db->conn();
        auto rows = conn.query("SELECT lat, lon FROM geo.geo_places ORDER BY hash(name, lat, lon) LIMIT 400");
        ASSERT_TRUE(rows) << rows.error().to_string();
        auto seed_rows = rows->rows();
        ASSERT_TRUE(seed_rows);
        for (const auto& r : *seed_rows) seeds.emplace_back(r.f64(0), r.f64(1));
        auto all = conn.query("SELECT name, lat, lon FROM geo.geo_places");
        ASSERT_TRUE(all) << all.error().to_string();
        auto place_rows = all->rows();
        ASSERT_TRUE(place_rows);
        // Nine significant digits restore a float exactly. The photos below are narrowed and
        // printed the same way, so the script measures between like values.
        for (const auto& r : *place_rows)
            places_tsv += fmt::format("{}\t{:.9g}\t{:.9g}\n", r.str(0), static_cast<float>(r.f64(1)),
                                      static_cast<float>(r.f64(2)));
    }
    ASSERT_EQ(seeds.size(), 400u);
    {
        auto w = state.writer->lock();
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            // The remainder runs from 0 to 60, so the shift runs from -0.30 to 0.30: photo 1 moves
            // by (37 - 30) / 100 = 0.07 in latitude and (53 - 30) / 100 = 0.23 in longitude. The
            // clamp keeps photos off the poles.
            const double lat = std::clamp(seeds[i].first + ((i * 37) % 61 - 30.0) / 100.0, -89.9, 89.9);
            double lon = seeds[i].second + ((i * 53) % 61 - 30.0) / 100.0;
            // A shift across the date line comes back on the other side: 180.13 becomes -179.87.
            if (lon > 180) lon -= 360;
            if (lon < -180) lon += 360;
            ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, lat, lon) VALUES (?, ?, ?)",
                                   db::params(fmt::format("p{}", i), lat, lon)));
        }
        // Runs before the labels because a label takes in the photo's country, as in "Paris,
        // France".
        backfill_geo(*w, *state.geo_index);
    }
    GeoCityProgress progress;
    // Ends at the first batch that finds no photo. The limit of ten stops a pass that keeps
    // reporting work from hanging the test; the count below then shows what was left.
    for (int guard = 0; guard < 10 && run_geo_city_backfill(state, progress, kGeoCityBatch).processed > 0; ++guard) {
    }
    EXPECT_EQ(geo_city_remaining(state), 0);

    // What each photo's label was chosen from: the places the batch fetched.
    std::string photos_tsv;
    {
        auto w = state.writer->lock();
        auto rows = w->query("SELECT id, lat, lon, COALESCE(country_code, ''), geo_city FROM images ORDER BY id");
        ASSERT_TRUE(rows) << rows.error().to_string();
        auto photo_rows = rows->rows();
        ASSERT_TRUE(photo_rows);
        std::vector<db::Row> photos = std::move(*photo_rows);
        std::vector<std::pair<double, double>> points;
        // Built in the order of the photos, because entry i of the answer is read as the places
        // near photo i.
        for (const auto& r : photos) points.emplace_back(r.f64(1), r.f64(2));
        std::lock_guard lock(state.taxonomy->mu);
        auto near = state.taxonomy->db->places_near_many(points, 40.0);
        ASSERT_TRUE(near) << near.error().to_string();
        for (std::size_t i = 0; i < photos.size(); ++i) {
            std::vector<std::string> cands;
            for (const auto& c : (*near)[i]) cands.push_back(fmt::format("{}@{:.9g},{:.9g}", c.name, c.lat, c.lon));
            // The last column holds name@lat,lon entries joined by "|", or "-" when no place was
            // near, so it is never blank.
            photos_tsv += fmt::format("{}\t{:.9g}\t{:.9g}\t{}\t{}\t{}\n", photos[i].i64(0),
                                      static_cast<float>(photos[i].f64(1)), static_cast<float>(photos[i].f64(2)),
                                      photos[i].str(3), photos[i].str(4),
                                      cands.empty() ? std::string("-") : fmt::format("{}", fmt::join(cands, "|")));
        }
    }
    // Binary mode keeps the line ends as they are, and the stream closes before the script starts.
    auto write = [&](const char* name, std::string_view text) {
        std::ofstream(tmp / name, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    };
    write("countries.tsv", geo::country_polygons_10m());
    write("lead.tsv", lead_table());
    write("places.tsv", places_tsv);
    write("photos.tsv", photos_tsv);
    const auto cmd =
        fmt::format("/usr/bin/python3 {}/tools/geo_backfill_oracle.py '{}'", QUILLO_SOURCE_DIR, tmp.path().string());
    // A script that cannot start also gives a nonzero status, so a missing interpreter fails the
    // test instead of passing unnoticed.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
