#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/places/geo_backfills.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/places/bundled_tables.h"
#include "core/places/country_index.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "tests/app/places/geo_fixture.h"

namespace {

namespace geo = quillo_core::geo;
namespace db = quillo_core::db;
using namespace quillo_tauri::server;

class GeoBackfills : public quillo_test::PriorPassFixture {
protected:
    void SetUp() override {
        PriorPassFixture::SetUp();
        ASSERT_TRUE(state.geo_index) << "this build carries no geography tables";
    }
    std::string column(std::int64_t id, const std::string& col) {
        return text("SELECT COALESCE(" + col + ", '<null>') FROM images WHERE id = " + std::to_string(id)).value_or("?");
    }
    bool marker(std::string_view key) {
        auto w = state.writer->lock();
        return geo_repair_done(*w, key);
    }
    // Holds an open write of photo `id` on another connection, so the
    // writer's own update of that row fails with a conflict.
    struct Conflict {
        db::ReadGuard reader;
        std::optional<db::Transaction> tx;
    };
    std::unique_ptr<Conflict> conflict_on(std::int64_t id, const std::string& col) {
        auto c = std::make_unique<Conflict>(Conflict{state.read_pool->lock(), std::nullopt});
        auto tx = db::Transaction::begin(*c->reader);
        EXPECT_TRUE(tx);
        c->tx.emplace(std::move(*tx));
        EXPECT_TRUE(c->reader->execute("UPDATE images SET " + col + " = 'held' WHERE id = ?", db::params(id)));
        return c;
    }
    GeoCityProgress progress;
};

TEST_F(GeoBackfills, CountryBackfillFillsMissingCodesAndOnlyEmptyNames) {
    const auto sea = image("sea", "45.5", "-2.0");                            // Bay of Biscay: nearest is France
    const auto named = image("named", "48.85", "2.35", "'Frankreich'", "''");  // keeps its own name
    const auto set = image("set", "48.85", "2.35", "'Espagne'", "'ES'");        // has a code: not ours
    const auto nowhere = image("nowhere");
    GeoPassReport r;
    {
        auto w = state.writer->lock();
        r = backfill_geo(*w, *state.geo_index);
    }
    EXPECT_EQ(r.changed, 2);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(column(sea, "country_code"), "FR");
    EXPECT_EQ(column(sea, "country"), "France");
    EXPECT_EQ(column(named, "country_code"), "FR");
    EXPECT_EQ(column(named, "country"), "Frankreich");
    EXPECT_EQ(column(set, "country_code"), "ES");
    EXPECT_EQ(column(nowhere, "country_code"), "<null>");
}

// The metadata refresh runs the backfill inside its tranche's transaction:
// the set-based write joins it instead of failing over to one statement
// per photo, and commits or rolls back with the tranche.
TEST_F(GeoBackfills, SetBasedCountryWritesJoinTheCallersTransaction) {
    const auto sea = image("sea", "45.5", "-2.0");
    const auto paris = image("paris", "48.85", "2.35");
    for (const bool commit : {false, true}) {
        GeoPassReport r;
        {
            auto w = state.writer->lock();
            auto tx = db::Transaction::begin(*w);
            ASSERT_TRUE(tx);
            r = backfill_geo(*w, *state.geo_index);
            if (commit) {
                ASSERT_TRUE(tx->commit());
            }
        }
        EXPECT_EQ(r.changed, 2) << commit;
        EXPECT_EQ(r.failed, 0) << commit;
        EXPECT_EQ(column(sea, "country_code"), commit ? "FR" : "<null>");
        EXPECT_EQ(column(paris, "country_code"), commit ? "FR" : "<null>");
    }
    const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    EXPECT_EQ(log.find("set-based update failed"), std::string::npos) << log;
}

TEST_F(GeoBackfills, NearestCountryRepairSkipsHandPlacedPhotosAndRunsOnce) {
    const auto wrong = image("wrong", "48.85", "2.35", "'Espagne'", "'ES'");
    exec("UPDATE images SET geo_city = 'Madrid, Espagne' WHERE id = " + std::to_string(wrong));
    const auto manual = image("manual", "48.85", "2.35", "'Espagne'", "'ES'");
    exec("UPDATE images SET location_manual = TRUE WHERE id = " + std::to_string(manual));
    {
        auto w = state.writer->lock();
        EXPECT_EQ(repair_geo_countries(*w, *state.geo_index, kRepairNearestCountry, nullptr).changed, 1);
    }
    EXPECT_EQ(column(wrong, "country_code"), "FR");
    EXPECT_EQ(column(wrong, "country"), "France");
    EXPECT_EQ(column(wrong, "geo_city"), "<null>");  // queued again: the label carried the country
    EXPECT_EQ(column(manual, "country_code"), "ES");
    EXPECT_TRUE(marker(kRepairNearestCountry));

    exec("UPDATE images SET country_code = 'ES' WHERE id = " + std::to_string(wrong));
    auto w = state.writer->lock();
    EXPECT_EQ(repair_geo_countries(*w, *state.geo_index, kRepairNearestCountry, nullptr).changed, 0);
}

TEST_F(GeoBackfills, FineRepairReplacesOnlyWhatTheCoarseIndexGave) {
    auto coarse = geo::GeoIndex::from_geojson(geo::ne_110m_admin_0_countries());
    ASSERT_TRUE(coarse) << coarse.error().to_string();
    // A point the two indexes place in different countries (coasts and
    // borders): scan a band along the French-Swiss-Italian borders.
    std::optional<std::pair<float, float>> point;
    std::string coarse_code, fine_code;
    for (float lat = 45.5f; lat < 47.5f && !point; lat += 0.05f)
        for (float lon = 5.8f; lon < 10.5f && !point; lon += 0.05f) {
            auto c = coarse->lookup(lat, lon).code, f = state.geo_index->lookup(lat, lon).code;
            if (c != f && c != "XX" && f != "XX") {
                point = {lat, lon};
                coarse_code = c;
                fine_code = f;
            }
        }
    ASSERT_TRUE(point) << "no point where the indexes disagree";
    const auto lat = std::to_string(point->first), lon = std::to_string(point->second);
    const auto ours = image("ours", lat, lon, "'x'", "'" + coarse_code + "'");
    const auto typed = image("typed", lat, lon, "'Elsewhere'", "'JP'");
    {
        auto w = state.writer->lock();
        EXPECT_EQ(repair_geo_countries(*w, *state.geo_index, kRepairCountry10m, &*coarse).changed, 1);
    }
    EXPECT_EQ(column(ours, "country_code"), fine_code);
    EXPECT_EQ(column(typed, "country_code"), "JP");
}

TEST_F(GeoBackfills, ARepairCutShortKeepsItsMarkerUnsetAndRunsAgain) {
    const auto held = image("held", "48.85", "2.35", "'Espagne'", "'ES'");
    const auto free = image("free", "40.4", "-3.7", "'France'", "'FR'");
    {
        auto c = conflict_on(held, "country_code");
        auto w = state.writer->lock();
        const auto r = repair_geo_countries(*w, *state.geo_index, kRepairNearestCountry, nullptr);
        EXPECT_EQ(r.changed, 1);
        EXPECT_EQ(r.failed, 1);
    }
    EXPECT_FALSE(marker(kRepairNearestCountry));
    EXPECT_EQ(column(free, "country_code"), "ES");
    EXPECT_EQ(column(held, "country_code"), "ES");
    {
        auto w = state.writer->lock();
        EXPECT_EQ(repair_geo_countries(*w, *state.geo_index, kRepairNearestCountry, nullptr).changed, 1);
    }
    EXPECT_EQ(column(held, "country_code"), "FR");
    EXPECT_TRUE(marker(kRepairNearestCountry));
}

TEST_F(GeoBackfills, StartUpTwiceRepairsOnceButStillBackfillsAndNormalises) {
    const auto wrong = image("wrong", "48.85", "2.35", "'Espagne'", "'ES'");
    {
        auto w = state.writer->lock();
        run_geo_startup_passes(*w, state.geo_index.get());
    }
    EXPECT_EQ(column(wrong, "country_code"), "FR");
    EXPECT_TRUE(marker(kRepairNearestCountry));
    EXPECT_TRUE(marker(kRepairCountry10m));

    exec("UPDATE images SET country_code = 'ES' WHERE id = " + std::to_string(wrong));
    const auto fresh = image("fresh", "52.52", "13.40");
    const auto alias = image("alias", "NULL", "NULL", "'Deutschland'", "'DE'");
    {
        auto w = state.writer->lock();
        run_geo_startup_passes(*w, state.geo_index.get());
    }
    EXPECT_EQ(column(wrong, "country_code"), "ES");  // both markers set: no repair
    EXPECT_EQ(column(fresh, "country_code"), "DE");
    EXPECT_EQ(column(alias, "country"), "Germany");
}

TEST_F(GeoBackfills, PlaceLabelsComeFromTheNearestPlaceOrStayEmpty) {
    // The fixture's place table: Paris, Vancouver (and a section of it), Suva.
    const auto paris = image("paris", "48.86", "2.34", "'France'", "'FR'");
    const auto ocean = image("ocean", "30.0", "-40.0");
    const auto old = image("old", "49.25", "-123.12");
    exec("UPDATE images SET geo_city = 'From the compiled-in cities' WHERE id = " + std::to_string(old));
    EXPECT_EQ(geo_city_remaining(state), 2);

    // The first batch with the place table queues the older labels again.
    auto b = run_geo_city_backfill(state, progress, 2);
    EXPECT_EQ(b.processed, 2);
    EXPECT_EQ(b.deferred, 0);
    EXPECT_EQ(geo_city_remaining(state), 1);
    b = run_geo_city_backfill(state, progress, 2);
    EXPECT_EQ(b.processed, 1);
    EXPECT_EQ(run_geo_city_backfill(state, progress, 2).processed, 0);

    EXPECT_EQ(column(paris, "geo_city"), "Paris, France");
    EXPECT_EQ(column(ocean, "geo_city"), "");  // nothing within reach: computed, not queued again
    EXPECT_EQ(column(old, "geo_city"), "Vancouver");
    EXPECT_EQ(geo_city_remaining(state), 0);

    // A new point queues the photo again.
    exec("UPDATE images SET lat = 48.85, lon = 2.35, geo_city = NULL WHERE id = " + std::to_string(ocean));
    EXPECT_EQ(run_geo_city_backfill(state, progress, 10).processed, 1);
    EXPECT_EQ(column(ocean, "geo_city"), "Paris");
}

TEST_F(GeoBackfills, WithoutThePlaceTableTheCompiledInCitiesNameThePhotos) {
    {
        std::lock_guard lock(state.taxonomy->mu);
        state.taxonomy->db.reset();
    }
    const auto berlin = image("berlin", "52.52", "13.40", "'Germany'", "'DE'");
    EXPECT_EQ(run_geo_city_backfill(state, progress, 10).processed, 1);
    EXPECT_NE(column(berlin, "geo_city").find("Berlin"), std::string::npos) << column(berlin, "geo_city");
    EXPECT_FALSE(marker(kCityPlacesVersion));  // the place table never came
}

TEST_F(GeoBackfills, AFailedPlaceQueryLeavesThePhotosQueued) {
    const auto paris = image("paris", "48.86", "2.34", "'France'", "'FR'");
    {
        std::lock_guard lock(state.taxonomy->mu);
        ASSERT_TRUE(state.taxonomy->db->conn().exec("DETACH geo"));
    }
    const auto b = run_geo_city_backfill(state, progress, 10);
    EXPECT_EQ(b.processed, 1);
    EXPECT_EQ(b.deferred, 1);
    EXPECT_EQ(column(paris, "geo_city"), "<null>");  // not "" for good
    EXPECT_EQ(geo_city_remaining(state), 1);
}

TEST_F(GeoBackfills, ALabelThatCannotBeStoredIsSetAsideUntilTheNextLaunch) {
    const auto paris = image("paris", "48.86", "2.34", "'France'", "'FR'");
    const auto held = image("held", "48.87", "2.33", "'France'", "'FR'");
    {
        auto c = conflict_on(held, "geo_city");
        EXPECT_EQ(run_geo_city_backfill(state, progress, 10).processed, 2);
    }
    // The batch failed as a whole; each row was then written on its own.
    EXPECT_EQ(column(paris, "geo_city"), "Paris, France");
    EXPECT_EQ(column(held, "geo_city"), "<null>");
    // Not read again by this process, though still counted as waiting.
    EXPECT_EQ(run_geo_city_backfill(state, progress, 10).processed, 0);
    EXPECT_EQ(geo_city_remaining(state), 1);
    GeoCityProgress next_launch;
    EXPECT_EQ(run_geo_city_backfill(state, next_launch, 10).processed, 1);
    EXPECT_EQ(column(held, "geo_city"), "Paris, France");
}

// The rows the country backfill and the nearest-country repair leave, each
// worked out from their rules: the backfill gives a photo with a point and
// no code the code of its country (or the nearest one) and that country's
// name only where none is stored; the repair replaces the code and name of
// every photo not placed by hand whose stored code differs from the
// index's, and queues its place label again.
TEST_F(GeoBackfills, CountryPassesLeaveTheRowsTheirRulesGive) {
    struct Row {
        const char* name;
        const char* lat;
        const char* lon;
        const char* country;  // SQL text
        const char* code;     // SQL text
        bool manual;
        const char* geo_city;  // SQL text
        // Expected afterwards ("<null>" for NULL).
        const char* want_code;
        const char* want_country;
        const char* want_city;
    };
    const Row rows[] = {
        {"no code, no name", "48.85", "2.35", "NULL", "NULL", false, "NULL", "FR", "France", "<null>"},
        {"empty code and name", "48.85", "2.35", "''", "''", false, "NULL", "FR", "France", "<null>"},
        {"no code, own name", "48.85", "2.35", "'Frankreich'", "NULL", false, "'Paris'", "FR", "Frankreich", "Paris"},
        {"sea, no code", "45.5", "-2.0", "NULL", "NULL", false, "NULL", "FR", "France", "<null>"},
        {"no point", "NULL", "NULL", "'Atlantis'", "NULL", false, "NULL", "<null>", "Atlantis", "<null>"},
        {"wrong automatic code", "48.85", "2.35", "'Germany'", "'DE'", false, "'Berlin, Germany'", "FR", "France",
         "<null>"},
        {"wrong code by hand", "48.85", "2.35", "'Germany'", "'DE'", true, "'Berlin, Germany'", "DE", "Germany",
         "Berlin, Germany"},
        {"right code, own name", "52.52", "13.40", "'Deutschland'", "'DE'", false, "'Berlin'", "DE", "Deutschland",
         "Berlin"},
        {"wrong code, no name", "52.52", "13.40", "NULL", "'FR'", false, "''", "DE", "Germany", "<null>"},
    };
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) {
        ids.push_back(image(r.name, r.lat, r.lon, r.country, r.code));
        exec(fmt::format("UPDATE images SET location_manual = {}, geo_city = {} WHERE id = {}", r.manual, r.geo_city,
                         ids.back()));
    }
    // Many photos of one wrong country: one statement writes them all.
    constexpr int kMany = 1500;
    exec(fmt::format("INSERT INTO images (lr_id, lat, lon, country, country_code, geo_city) "
                     "SELECT 'many-' || r, 48.85, 2.35, 'Germany', 'DE', 'x' FROM range({}) t(r)",
                     kMany));
    GeoPassReport filled, repaired;
    {
        auto w = state.writer->lock();
        filled = backfill_geo(*w, *state.geo_index);
        repaired = repair_geo_countries(*w, *state.geo_index, kRepairNearestCountry, nullptr);
    }
    EXPECT_EQ(filled.changed, 4);
    EXPECT_EQ(repaired.changed, 2 + kMany);
    EXPECT_EQ(filled.failed + repaired.failed, 0);
    EXPECT_TRUE(marker(kRepairNearestCountry));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(column(ids[i], "country_code"), rows[i].want_code);
        EXPECT_EQ(column(ids[i], "country"), rows[i].want_country);
        EXPECT_EQ(column(ids[i], "geo_city"), rows[i].want_city);
    }
    EXPECT_EQ(text("SELECT string_agg(DISTINCT country_code || '/' || country || '/' || COALESCE(geo_city, '<null>'), "
                   "';') FROM images WHERE lr_id LIKE 'many-%'"),
              "FR/France/<null>");
    // No table of the pass is left behind.
    EXPECT_EQ(count("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'geo_country_fix'"), 0);
}

}  // namespace
