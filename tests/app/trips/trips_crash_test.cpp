// Crash safety of the trips' writes: a child process runs a whole-library
// placement pass, or a 500-line CSV import, and is killed with SIGKILL at a
// random point, ten times each. After every kill the database opens, every
// photo is either as it was before the child started or wholly placed by its
// trip or wholly given back its old place, the pass (or the import) is there
// entirely or not at all, and the next pass completes the work: its result
// agrees with a winner query written here, and once the kills are over a
// pass after it moves nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/trips/routes.h"
#include "core/db/duckdb.h"
#include "core/places/bundled_tables.h"
#include "core/trips/trip_apply.h"
#include "tests/app/wiring/state_fixture.h"
#include "tests/support/crash_child.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
namespace db = quillo_core::db;
namespace srv = quillo_tauri::server;
namespace qt = quillo_core::trips;

namespace {

constexpr const char* kDirEnv = "QUILLO_TRIPS_CRASH_DIR";
constexpr const char* kWhatEnv = "QUILLO_TRIPS_CRASH_WHAT";
const int kPhotos = quillo_test::kSanitized ? 10'000 : 100'000;
const int kTrips = quillo_test::kSanitized ? 60 : 300;
const int kKills = quillo_test::kSanitized ? 3 : 10;
constexpr int kImportLines = 500;

// The database of the test, opened only while no child runs.
struct Db {
    std::optional<db::Database> database;
    std::optional<db::Connection> c;
    explicit Db(const fs::path& dir) {
        auto d = db::Database::open((dir / "q.duckdb").string());
        if (!d) throw std::runtime_error(d.error().to_string());
        database.emplace(std::move(*d));
        auto conn = db::Connection::open(*database);
        if (!conn) throw std::runtime_error(conn.error().to_string());
        c.emplace(std::move(*conn));
    }
    void exec(const std::string& sql, const db::Params& p = {}) {
        auto r = c->execute(sql, p);
        if (!r) throw std::runtime_error(sql + ": " + r.error().to_string());
    }
    std::int64_t count(const std::string& sql) {
        auto v = c->query_i64(sql);
        if (!v || !*v) throw std::runtime_error(sql + ": " + (v ? "no row" : v.error().to_string()));
        return **v;
    }
};

// The library: photos of 2025 without a position (some with a Lightroom
// place and no coordinates), some with their own GPS, some placed by hand,
// some without a capture time; one box in ten photos carries a ranking.
void fill_library(Db& d) {
    d.exec("INSERT INTO images (lr_id, captured_at, lat, lon, location, country, country_code, location_manual) "
           "SELECT 'p' || i, CASE WHEN i % 50 = 0 THEN NULL ELSE TIMESTAMP '2025-01-01' + to_minutes(i * 5 % 525600) "
           "END, CASE WHEN i % 7 = 0 THEN 10.0 END, CASE WHEN i % 7 = 0 OR i % 11 = 0 THEN 20.0 END, "
           "CASE WHEN i % 3 = 0 THEN 'Lr place ' || i END, CASE WHEN i % 3 = 0 THEN 'Botswana' END, "
           "CASE WHEN i % 3 = 0 THEN 'BW' END, i % 13 = 0 FROM range(?) t(i)",
           db::params(static_cast<std::int64_t>(kPhotos)));
    d.exec("INSERT INTO detections (image_id, bbox_x, bbox_y, bbox_w, bbox_h, candidates_geo) "
           "SELECT id, 0, 0, 1, 1, '[]' FROM images WHERE id % 10 = 0");
    // Each photo's place before any trip.
    d.exec("CREATE TABLE orig AS SELECT lr_id, lat, lon, location, country, country_code, location_manual FROM images");
}

// `n` trips from `seed`: top-level trips of up to three weeks, a third of
// them with a stage of a day or two inside, some without a point (they place
// nothing), overlapping one another at random.
void add_trips(Db& d, int n, unsigned seed, const std::string& prefix) {
    std::mt19937 rng(seed);
    for (int k = 0; k < n; ++k) {
        const int day = static_cast<int>(rng() % 350), len = static_cast<int>(rng() % 21);
        const bool point = rng() % 6 != 0;
        const bool country_only = rng() % 4 == 0;
        const double lat = -25.0 + static_cast<double>(rng() % 1000) / 100.0;
        const double lon = 14.0 + static_cast<double>(rng() % 1000) / 100.0;
        const std::string place = country_only ? "Namibia" : prefix + std::to_string(k);
        auto id = d.c->query_i64(
            "INSERT INTO trips (start_date, end_date, name, place, lat, lon, accuracy_m, country, country_code) "
            "VALUES (DATE '2025-01-01' + CAST(? AS INTEGER), DATE '2025-01-01' + CAST(? AS INTEGER), ?, ?, ?, ?, ?, "
            "'Namibia', 'NA') RETURNING id",
            db::params(static_cast<std::int64_t>(day), static_cast<std::int64_t>(day + len), prefix + std::to_string(k),
                       place, point ? std::optional(lat) : std::nullopt, point ? std::optional(lon) : std::nullopt,
                       static_cast<std::int64_t>(1000 + k)));
        if (!id || !*id) throw std::runtime_error("trip insert");
        if (len >= 2 && rng() % 3 == 0) {
            d.exec("INSERT INTO trips (start_date, end_date, name, place, lat, lon, accuracy_m, country, country_code, "
                   "parent_id) SELECT start_date + 1, start_date + 2, name || ' stage', place || ' stage', lat + 0.5, "
                   "lon + 0.5, 500, country, country_code, id FROM trips WHERE id = ?",
                   db::params(**id));
        }
    }
}

// Photos that are neither as before the child nor a whole placement by their
// trip nor a whole release to their place before any trip.
constexpr const char* kTorn =
    "SELECT COUNT(*) FROM images i JOIN before b USING (lr_id) JOIN orig o USING (lr_id) "
    "LEFT JOIN trips t ON t.id = i.trip_id WHERE NOT ("
    // as before
    "(i.trip_id IS NOT DISTINCT FROM b.trip_id AND i.lat IS NOT DISTINCT FROM b.lat AND i.lon IS NOT DISTINCT FROM b.lon "
    " AND i.location IS NOT DISTINCT FROM b.location AND i.country IS NOT DISTINCT FROM b.country "
    " AND i.country_code IS NOT DISTINCT FROM b.country_code AND i.location_manual IS NOT DISTINCT FROM b.location_manual "
    " AND i.pre_trip_location IS NOT DISTINCT FROM b.pre_trip_location) "
    // placed by its trip
    "OR (t.id IS NOT NULL AND i.lat IS NOT DISTINCT FROM t.lat AND i.lon IS NOT DISTINCT FROM t.lon "
    " AND i.location_accuracy_m IS NOT DISTINCT FROM t.accuracy_m "
    " AND i.location IS NOT DISTINCT FROM (CASE WHEN t.place = t.country THEN NULL ELSE t.place END) "
    " AND i.country IS NOT DISTINCT FROM t.country AND i.country_code IS NOT DISTINCT FROM t.country_code "
    " AND i.location_manual AND i.pre_trip_location IS NOT DISTINCT FROM o.location "
    " AND i.pre_trip_country IS NOT DISTINCT FROM o.country "
    " AND i.pre_trip_country_code IS NOT DISTINCT FROM o.country_code) "
    // given back its place
    "OR (i.trip_id IS NULL AND i.location IS NOT DISTINCT FROM o.location AND i.country IS NOT DISTINCT FROM o.country "
    " AND i.country_code IS NOT DISTINCT FROM o.country_code AND i.pre_trip_location IS NULL "
    " AND i.pre_trip_country IS NULL AND i.pre_trip_country_code IS NULL "
    " AND i.location_manual IS NOT DISTINCT FROM o.location_manual))";

// Photos whose placement the child changed.
constexpr const char* kChanged =
    "SELECT COUNT(*) FROM images i JOIN before b USING (lr_id) WHERE i.trip_id IS DISTINCT FROM b.trip_id "
    "OR i.lat IS DISTINCT FROM b.lat OR i.location IS DISTINCT FROM b.location "
    "OR i.country IS DISTINCT FROM b.country OR i.location_manual IS DISTINCT FROM b.location_manual";

// Boxes whose ranking disagrees with their photo: a photo the child changed
// has its rankings cleared, any other keeps them.
constexpr const char* kStaleVerdicts =
    "SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id JOIN before b USING (lr_id) "
    "WHERE (d.candidates_geo IS NULL) <> (i.trip_id IS DISTINCT FROM b.trip_id OR i.lat IS DISTINCT FROM b.lat "
    "OR i.lon IS DISTINCT FROM b.lon OR i.location IS DISTINCT FROM b.location "
    "OR i.country IS DISTINCT FROM b.country OR i.location_manual IS DISTINCT FROM b.location_manual "
    "OR i.location_accuracy_m IS DISTINCT FROM b.location_accuracy_m)";

// Before a child runs: what every photo holds, and fresh rankings.
void snapshot(Db& d) {
    d.exec("CREATE OR REPLACE TABLE before AS SELECT lr_id, trip_id, lat, lon, location_accuracy_m, location, country, "
           "country_code, location_manual, pre_trip_location FROM images");
    d.exec("UPDATE detections SET candidates_geo = '[]'");
}

// After the child: no photo torn, the change whole or absent, then the next
// pass completes it and agrees with the winner written here; with `settle`,
// a pass after that one moves nothing.
void check_and_complete(Db& d, bool may_be_untouched = true, bool settle = false) {
    EXPECT_EQ(d.count(kTorn), 0);
    EXPECT_EQ(d.count(kStaleVerdicts), 0);
    const auto changed = d.count(kChanged);
    auto next = qt::apply(*d.c, qt::ApplyScope::all());
    ASSERT_TRUE(next) << next.error().to_string();
    if (changed > 0) {
        EXPECT_TRUE(next->empty()) << changed << " photos changed, yet " << next->size() << " remain";
    }
    if (!may_be_untouched) {
        EXPECT_GT(changed, 0);
    }
    d.exec("CREATE OR REPLACE TABLE expected AS SELECT i.lr_id, t.id AS trip_id FROM images i JOIN trips t "
           "ON i.captured_at::DATE >= t.start_date AND i.captured_at::DATE <= t.end_date "
           "JOIN orig o USING (lr_id) WHERE t.lat IS NOT NULL AND t.lon IS NOT NULL AND i.captured_at IS NOT NULL "
           "AND NOT (o.lat IS NOT NULL AND o.lon IS NOT NULL) AND NOT COALESCE(o.location_manual, FALSE) "
           "QUALIFY row_number() OVER (PARTITION BY i.id ORDER BY CASE WHEN t.parent_id IS NULL THEN 1 ELSE 0 END, "
           "t.end_date - t.start_date, t.id DESC) = 1");
    EXPECT_EQ(d.count("SELECT COUNT(*) FROM images i FULL JOIN expected e USING (lr_id) "
                      "WHERE i.trip_id IS DISTINCT FROM e.trip_id"),
              0);
    if (!settle) return;
    d.exec("CREATE OR REPLACE TABLE before AS SELECT lr_id, trip_id, lat, lon, location_accuracy_m, location, country, "
           "country_code, location_manual, pre_trip_location FROM images");
    EXPECT_EQ(d.count(kTorn), 0);
    auto again = qt::apply(*d.c, qt::ApplyScope::all());
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(again->empty()) << again->size();
}

long run_whole(const fs::path& dir, const char* what) {
    quillo_test::CrashChild child("TripsCrashChild.Run", {{kDirEnv, dir.string()}, {kWhatEnv, what}});
    EXPECT_TRUE(child.wait_for_line("ready"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(child.wait_for_line("done"));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    child.kill();
    return static_cast<long>(ms.count());
}

// Kills the child at a random point of its work; true when it died by the kill.
bool run_killed(const fs::path& dir, const char* what, long whole_ms, std::mt19937& rng) {
    quillo_test::CrashChild child("TripsCrashChild.Run", {{kDirEnv, dir.string()}, {kWhatEnv, what}});
    EXPECT_TRUE(child.wait_for_line("ready"));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % std::max(whole_ms, 50L)));
    child.kill();
    return child.killed_by_signal();
}

// 500 lines, one trip each, in the forms a spreadsheet writes: day-first
// dates, a name column, a place and its coordinates.
std::string import_text() {
    std::string csv = "Name;Start;End;Place;Lat;Lon\n";
    std::mt19937 rng(500);
    for (int k = 0; k < kImportLines; ++k) {
        const int day = 1 + static_cast<int>(rng() % 28), month = 1 + static_cast<int>(rng() % 12);
        const int len = static_cast<int>(rng() % 3);
        csv += fmt::format("Imported {};{:02}/{:02}/2025;{:02}/{:02}/2025;Camp {};-{},{:02};1{},{:02}\n", k, day, month,
                           day + len > 28 ? 28 : day + len, month, k, 18 + k % 4, k % 100, 5 + k % 4, (k * 7) % 100);
    }
    return csv;
}

}  // namespace

TEST(TripsCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = ingest_test::open_state_in(dir);
    if (!state) ::_exit(3);
    const std::string what = std::getenv(kWhatEnv) ? std::getenv(kWhatEnv) : "";
    if (what == "import") {
        srv::trips::ImportBody body{import_text()};
        const srv::TripsContext ctx(*state);
        quillo_test::tell_parent("ready");
        auto r = srv::trips::handle_trips_import(ctx, body);
        quillo_test::tell_parent(r.status == 200 ? "done" : "failed");
    } else {
        quillo_test::tell_parent("ready");
        srv::trips::apply_trips(*state, qt::ApplyScope::all());
        quillo_test::tell_parent("done");
    }
    ::_exit(0);
}

TEST(TripsCrash, KilledMidPlacementEveryPhotoIsWhole) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    ASSERT_TRUE(ingest_test::open_state_in(dir.path()));
    unsigned seed = 64;
    {
        Db d(dir.path());
        fill_library(d);
        add_trips(d, kTrips, seed, "Trip ");
        snapshot(d);
    }
    // One whole pass says how long the kills have to land in.
    const long whole_ms = run_whole(dir.path(), "apply");
    {
        Db d(dir.path());
        check_and_complete(d, false, true);
    }
    std::mt19937 rng(2026);
    int killed = 0;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            // Each round changes the trips: some go, some move, new ones come.
            Db d(dir.path());
            d.exec("DELETE FROM trips WHERE id % 5 = ?", db::params(static_cast<std::int64_t>(round % 5)));
            d.exec("DELETE FROM trips WHERE parent_id IS NOT NULL AND parent_id NOT IN (SELECT id FROM trips)");
            d.exec("UPDATE trips SET start_date = start_date + 3, end_date = end_date + 3 WHERE id % 7 = ? AND "
                   "parent_id IS NULL",
                   db::params(static_cast<std::int64_t>(round % 7)));
            d.exec("UPDATE trips SET start_date = p.start_date + 1, end_date = least(p.start_date + 2, p.end_date) "
                   "FROM trips p WHERE trips.parent_id = p.id");
            add_trips(d, kTrips / 5, ++seed, fmt::format("Round {} ", round));
            snapshot(d);
        }
        killed += run_killed(dir.path(), "apply", whole_ms, rng);
        Db d(dir.path());
        check_and_complete(d, true, round + 1 == kKills);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(killed, 0);
}

TEST(TripsCrash, KilledMidImportTheImportIsWholeOrAbsent) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    QUILLO_NEED_FIXTURES(quillo_core::geo::country_polygons_10m().empty() || quillo_core::geo::cities15000().empty()
                             ? std::optional<std::string>("this build carries no geography tables: run "
                                                          "tools/fetch_geo_data")
                             : std::nullopt);
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    ASSERT_TRUE(ingest_test::open_state_in(dir.path()));
    {
        Db d(dir.path());
        fill_library(d);
        add_trips(d, kTrips / 3, 7, "Known ");
        auto placed = qt::apply(*d.c, qt::ApplyScope::all());
        ASSERT_TRUE(placed) << placed.error().to_string();
        d.exec("CREATE TABLE known AS SELECT id FROM trips");
        snapshot(d);
    }
    const long whole_ms = run_whole(dir.path(), "import");
    auto imported = [](Db& d) { return d.count("SELECT COUNT(*) FROM trips WHERE id NOT IN (SELECT id FROM known)"); };
    {
        Db d(dir.path());
        ASSERT_EQ(imported(d), kImportLines);
        check_and_complete(d, false, true);
    }
    std::mt19937 rng(4180);
    int killed = 0, whole = 0;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            Db d(dir.path());
            d.exec("DELETE FROM trips WHERE id NOT IN (SELECT id FROM known)");
            auto released = qt::apply(*d.c, qt::ApplyScope::all());
            ASSERT_TRUE(released) << released.error().to_string();
            snapshot(d);
        }
        killed += run_killed(dir.path(), "import", whole_ms, rng);
        Db d(dir.path());
        const auto n = imported(d);
        EXPECT_TRUE(n == 0 || n == kImportLines) << n << " of the " << kImportLines << " lines stored";
        whole += n == kImportLines;
        check_and_complete(d, true, round + 1 == kKills);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(killed, 0);
    std::printf("import kills: %d of %d rounds killed, %d with the import stored\n", killed, kKills, whole);
}
