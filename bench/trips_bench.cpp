// Trips, each figure beside its peer in the same run:
//   apply     a whole-library placement pass (trips::apply) over the photos
//             of tools/gen_listing_db and 500 trips with stages, beside one
//             hand-written DuckDB UPDATE ... FROM (... QUALIFY row_number()
//             ... = 1) placing the same photos on a copy of the table
//             (goal: at most 2x);
//   again     the pass once more, moving nothing, beside the same peer
//             (goal: at most 0.2x);
//   read_csv  trips::read_csv of a 10,000-line file beside DuckDB's
//             read_csv of the same file (goal: at most 1x);
//   detect    trip_detect::detect over 200,000 observations beside DuckDB's
//             per-day median query over the same observations (goal: at
//             most 2x).
//
//   build/bin/trips_bench [photos=200000] [rounds=3]
//
// Every figure is the best of `rounds`; the library is built in a
// temporary folder and removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/db/duckdb.h"
#include "core/migrations/migrations.h"
#include "core/trips/trip_apply.h"
#include "core/trips/trip_csv.h"
#include "core/trips/trip_detect.h"
#include "tools/listing_db.h"

namespace fs = std::filesystem;
namespace db = quillo_core::db;
namespace qt = quillo_core::trips;
namespace td = quillo_core::trip_detect;

namespace {

double seconds_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class T>
void must(const quillo_core::Result<T>& r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
        std::exit(1);
    }
}

void line(const char* name, double ours, const char* peer_name, double peer, double goal) {
    const double ratio = ours / peer;
    std::printf("%-9s %9.1f ms   %-34s %9.1f ms   ratio %.3f (goal <= %.1f: %s)\n", name, ours * 1e3, peer_name,
                peer * 1e3, ratio, goal, ratio <= goal ? "met" : "MISSED");
}

// 500 trips over the library's dates (2023-11-20 to early 2025): top-level
// trips of up to three weeks, a third with a one- or two-day stage, one in
// six without a point.
void add_trips(db::Connection& c) {
    std::mt19937 rng(500);
    int made = 0;
    while (made < 500) {
        const int day = static_cast<int>(rng() % 460), len = static_cast<int>(rng() % 21);
        const bool point = rng() % 6 != 0;
        auto id = c.query_i64(
            "INSERT INTO trips (start_date, end_date, name, place, lat, lon, accuracy_m, country, country_code) "
            "VALUES (DATE '2023-11-20' + CAST(? AS INTEGER), DATE '2023-11-20' + CAST(? AS INTEGER), ?, ?, ?, ?, "
            "1000, 'Namibia', 'NA') RETURNING id",
            db::params(static_cast<std::int64_t>(day), static_cast<std::int64_t>(day + len), fmt::format("Trip {}", made),
                       made % 4 ? fmt::format("Camp {}", made) : std::string("Namibia"),
                       point ? std::optional(-22.0 + made % 7) : std::nullopt,
                       point ? std::optional(17.0 + made % 5) : std::nullopt));
        if (!id || !*id) std::exit(1);
        ++made;
        if (len >= 2 && rng() % 3 == 0 && made < 500) {
            must(c.execute("INSERT INTO trips (start_date, end_date, name, place, lat, lon, accuracy_m, country, "
                           "country_code, parent_id) SELECT start_date + 1, start_date + 2, name || ' stage', "
                           "place, lat + 0.5, lon + 0.5, 500, country, country_code, id FROM trips WHERE id = ?",
                           db::params(**id)),
                 "stage");
            ++made;
        }
    }
}

// The peer: one statement placing every eligible photo of `table` at its
// winning trip.
std::string peer_update(const std::string& table) {
    return fmt::format(
        "UPDATE {0} SET pre_trip_location = {0}.location, pre_trip_country = {0}.country, "
        "pre_trip_country_code = {0}.country_code, lat = w.lat, lon = w.lon, location_accuracy_m = w.accuracy_m, "
        "geo_city = NULL, location = nullif(w.place, w.country), country = w.country, country_code = w.country_code, "
        "location_manual = TRUE, trip_id = w.trip_id "
        "FROM (SELECT i.id AS image_id, t.id AS trip_id, t.lat, t.lon, t.accuracy_m, t.place, t.country, "
        "t.country_code FROM {0} i JOIN trips t ON CAST(i.captured_at AS DATE) BETWEEN t.start_date AND t.end_date "
        "WHERE t.lat IS NOT NULL AND t.lon IS NOT NULL AND i.captured_at IS NOT NULL "
        "AND (i.lat IS NULL OR i.lon IS NULL) AND NOT COALESCE(i.location_manual, FALSE) "
        "QUALIFY row_number() OVER (PARTITION BY i.id ORDER BY (t.parent_id IS NULL), "
        "date_diff('day', t.start_date, t.end_date), t.id DESC) = 1) w WHERE {0}.id = w.image_id",
        table);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t photos = argc > 1 ? std::atoll(argv[1]) : 200'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    auto home = quillo_bench::bench_home("trips");
    if (!home) return 1;
    std::optional<db::Database> database;
    std::optional<db::Connection> conn;
    if (auto d = db::Database::open((*home / "trips.duckdb").string())) database.emplace(std::move(*d));
    else return 1;
    if (auto k = db::Connection::open(*database)) conn.emplace(std::move(*k));
    else return 1;
    auto& c = *conn;
    if (!quillo_core::database_migrations::run_migrations(c)) return 1;
    must(quillo_tools::fill_listing_db(c, {photos, photos}), "library");
    // A third of the photos lose their position, as photos from a camera
    // without GPS would: the trips have something to place.
    must(c.exec("UPDATE images SET lat = NULL, lon = NULL WHERE id % 3 = 0"), "positions");
    add_trips(c);
    must(c.exec("CREATE TABLE images_start AS SELECT * FROM images"), "copy");
    std::printf("library: %lld photos, 500 trips, best of %d rounds\n", static_cast<long long>(photos), rounds);

    // apply, beside the peer on a copy of the table.
    double ours = 1e9, again = 1e9, peer = 1e9;
    std::size_t placed = 0;
    for (int r = 0; r < rounds; ++r) {
        must(c.exec("CREATE OR REPLACE TABLE images_peer AS SELECT * FROM images_start"), "peer copy");
        peer = std::min(peer, seconds_of([&] { must(c.exec(peer_update("images_peer")), "peer"); }));
        must(c.exec("UPDATE images SET trip_id = s.trip_id, lat = s.lat, lon = s.lon, location = s.location, "
                    "country = s.country, country_code = s.country_code, location_manual = s.location_manual, "
                    "location_accuracy_m = s.location_accuracy_m, geo_city = s.geo_city, pre_trip_location = NULL, "
                    "pre_trip_country = NULL, pre_trip_country_code = NULL FROM images_start s WHERE s.id = images.id"),
             "reset");
        ours = std::min(ours, seconds_of([&] {
                            auto moved = qt::apply(c, qt::ApplyScope::all());
                            if (!moved) std::exit(1);
                            placed = moved->size();
                        }));
        again = std::min(again, seconds_of([&] {
                             auto moved = qt::apply(c, qt::ApplyScope::all());
                             if (!moved || !moved->empty()) std::exit(1);
                         }));
    }
    auto same = c.query_i64("SELECT COUNT(*) FROM images i JOIN images_peer p USING (id) "
                            "WHERE i.trip_id IS DISTINCT FROM p.trip_id");
    std::printf("photos placed: %zu (ours and the peer disagree on %lld)\n", placed,
                same && *same ? static_cast<long long>(**same) : -1LL);
    line("apply", ours, "DuckDB UPDATE ... QUALIFY", peer, 2.0);
    line("again", again, "DuckDB UPDATE ... QUALIFY", peer, 0.2);

    // read_csv of 10,000 lines, beside DuckDB's reader of the file.
    {
        std::string text = "Name;Start;End;Place;Lat;Lon\n";
        std::mt19937 rng(10);
        for (int k = 0; k < 10'000; ++k) {
            const int d = 1 + static_cast<int>(rng() % 28), m = 1 + static_cast<int>(rng() % 12);
            text += fmt::format("Trip {};{:02}/{:02}/2024;{:02}/{:02}/2024;\"Camp {}, Etosha\";-19,{:02};16,{:02}\n", k,
                                d, m, d, m, k, k % 100, (k * 7) % 100);
        }
        const fs::path file = *home / "trips.csv";
        std::ofstream(file, std::ios::binary) << text;
        double mine = 1e9, duck = 1e9;
        std::size_t rows = 0;
        for (int r = 0; r < rounds; ++r) {
            mine = std::min(mine, seconds_of([&] {
                                std::ifstream in(file, std::ios::binary);
                                const std::string read{std::istreambuf_iterator<char>(in), {}};
                                rows = qt::read_csv(read).rows.size();
                            }));
            duck = std::min(duck, seconds_of([&] {
                                auto n = c.query_i64(fmt::format(
                                    "SELECT COUNT(*) FROM read_csv('{}', delim = ';', header = true, "
                                    "decimal_separator = ',', all_varchar = true)",
                                    file.string()));
                                if (!n || !*n || **n != 10'000) std::exit(1);
                            }));
        }
        if (rows != 10'000) return 1;
        line("read_csv", mine, "DuckDB read_csv", duck, 1.0);
    }

    // detect over 200,000 observations, beside the per-day median query.
    {
        std::vector<td::Observation> obs;
        obs.reserve(200'000);
        std::mt19937 rng(140);
        must(c.exec("CREATE OR REPLACE TABLE obs (day DATE, lat DOUBLE, lon DOUBLE)"), "obs");
        std::string csv;
        for (int k = 0; k < 200'000; ++k) {
            const int day = k / 250;  // 800 days, 250 photos a day
            const bool away = (day / 30) % 4 == 3;
            const double lat = (away ? -22.5 : 48.8) + static_cast<double>(rng() % 100) / 1000.0;
            const double lon = (away ? 17.0 : 2.3) + static_cast<double>(rng() % 100) / 1000.0;
            const auto date = td::from_day_number(td::day_number(*qt::Ymd::make(2022, 1, 1)) + day);
            obs.push_back({std::pair{lat, lon}, date, false});
            csv += fmt::format("{},{},{}\n", date.iso(), lat, lon);
        }
        const fs::path file = *home / "obs.csv";
        std::ofstream(file) << csv;
        must(c.exec(fmt::format("INSERT INTO obs SELECT * FROM read_csv('{}', columns = {{'day': 'DATE', 'lat': "
                                "'DOUBLE', 'lon': 'DOUBLE'}}, header = false)",
                                file.string())),
             "obs load");
        double mine = 1e9, duck = 1e9;
        std::size_t found = 0;
        for (int r = 0; r < rounds; ++r) {
            mine = std::min(mine, seconds_of([&] { found = td::detect(obs, td::DetectParams{}, nullptr).size(); }));
            duck = std::min(duck, seconds_of([&] {
                                auto n = c.query_i64("SELECT COUNT(*) FROM (SELECT day, median(lat), median(lon) "
                                                     "FROM obs GROUP BY day)");
                                if (!n || !*n) std::exit(1);
                            }));
        }
        std::printf("suggestions found: %zu\n", found);
        line("detect", mine, "DuckDB per-day median", duck, 2.0);
    }
    conn.reset();
    database.reset();
    std::error_code ec;
    fs::remove_all(*home, ec);
    return 0;
}
