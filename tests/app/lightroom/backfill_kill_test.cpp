// The catalogs' date and place repairs of the real program killed at
// random points: the database always opens, the dates are stored whole
// chunk by whole chunk, no marker says done before the work is, and a
// later start finishes.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/migrations/settings.h"
#include "tests/app/quillo_process.h"
#include "tests/core/lightroom/lrcat_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace lrt = quillo_test::lrcat;
using quillo_test::slurp;
using quillo_test::wait_for_text;

// The sanitizer build runs the database many times slower: a smaller
// library keeps its ten kills within the test's time there, and the normal
// build repairs four chunks of 500.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kPhotos = 400;
#else
constexpr std::size_t kPhotos = 2000;
#endif

struct State {
    std::size_t dated = 0;
    std::size_t placed = 0;
    std::string dates_marker;
    std::string places_marker;
};

// Kills the program when a check ends the test before it was stopped.
struct KillOnExit {
    pid_t& pid;
    ~KillOnExit() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            quillo_test::wait_exit(pid);
        }
    }
};

State read_state(const fs::path& db_file) {
    auto gate = quillo_core::db::DbGate::open(db_file.string());
    EXPECT_TRUE(gate) << (gate ? "" : gate.error().to_string());
    if (!gate) return {};
    auto w = gate->writer->lock();
    State s;
    s.dated = static_cast<std::size_t>(
        w->query_i64("SELECT count(*) FROM images WHERE captured_at IS NOT NULL").value_or(0).value_or(0));
    s.placed = static_cast<std::size_t>(
        w->query_i64("SELECT count(*) FROM images WHERE location IS NOT NULL").value_or(0).value_or(0));
    s.dates_marker = quillo_core::database_migrations::get_setting(*w, "lr_dates_from_lrcat_v1:Birds", "");
    s.places_marker = quillo_core::database_migrations::get_setting(*w, "lr_places_from_lrcat_v1:Birds", "");
    return s;
}

}  // namespace

TEST(LrcatBackfillKill, TenKillsDuringTheRepairsOfTwoThousandPhotos) {
    QUILLO_NEED_FIXTURES(lrt::missing_lrcat_tools());
    quillo_test::TempDir home;
    auto catalog = lrt::make_catalog(home / "cat", {"--photos", "2300", "--folders", "30", "--no-previews"}, "Birds");
    ASSERT_TRUE(catalog);
    const fs::path db_file = home / "data" / "quillo.duckdb";
    fs::create_directories(home / "data");
    // kPhotos stored photos whose catalog capture time DuckDB reads, none
    // with a date or place yet; how many of them the catalog places.
    std::size_t placeable = 0;
    {
        auto gate = quillo_core::db::DbGate::open(db_file.string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', ?, 'lightroom')",
                               quillo_core::db::params(catalog->string())));
        const auto rows = lrt::cli_rows(*catalog, R"(
            SELECT i.id_global AS id, i.captureTime AS t,
                   m.image IS NOT NULL AS placed
            FROM Adobe_images i LEFT JOIN AgHarvestedIptcMetadata m ON m.image = i.id_local
            WHERE i.id_global IS NOT NULL AND typeof(i.captureTime) = 'text')");
        std::int64_t id = 0;
        for (const auto& r : rows) {
            if (static_cast<std::size_t>(id) == kPhotos) break;
            auto ok = w->query_str("SELECT CAST(TRY_CAST(? AS TIMESTAMP) AS VARCHAR)",
                                   quillo_core::db::params(r["t"].get<std::string>()));
            if (!ok || !*ok) continue;
            ASSERT_TRUE(w->execute("INSERT INTO images (id, lr_id, catalog) VALUES (?, ?, 'Birds')",
                                   quillo_core::db::params(++id, r["id"].get<std::string>())));
            placeable += r["placed"].get<int>() == 1;
        }
        ASSERT_EQ(static_cast<std::size_t>(id), kPhotos);
    }
    ASSERT_GT(placeable, kPhotos / 2);
    // Placed counts seen with the places marker set, checked against the
    // count once the repair has surely finished.
    std::vector<std::size_t> placed_when_marked;

    // The repairs wait for this file (present from the start), so each run
    // says when they begin; a first run untouched says how long they take,
    // and the kills spread over that span.
    const fs::path release = home / "release";
    { std::ofstream(release) << "go"; }
    const std::vector<std::string> env{"QUILLO_HOLD_ONE_SHOT=" + release.string()};
    auto reset = [&] {
        auto gate = quillo_core::db::DbGate::open(db_file.string());
        ASSERT_TRUE(gate);
        auto w = gate->writer->lock();
        ASSERT_TRUE(w->exec("UPDATE images SET captured_at = NULL, location = NULL, country_code = NULL; "
                            "DELETE FROM settings WHERE key LIKE 'lr_%_from_lrcat_v1:%'"));
    };
    std::chrono::milliseconds span{0};
    {
        auto p = quillo_test::start_quillo(home.path(), "calibrate", {}, env);
        KillOnExit guard{p.pid};
        ASSERT_TRUE(wait_for_text(p.err, "one-shot pass lrcat backfills released", std::chrono::seconds(120)))
            << slurp(p.err);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_for_text(p.err, "one-shot pass lrcat backfills finished", std::chrono::seconds(240)))
            << slurp(p.err);
        span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        kill(p.pid, SIGKILL);
        quillo_test::wait_exit(p.pid);
        p.pid = -1;
        const State s = read_state(db_file);
        ASSERT_EQ(s.dated, kPhotos);
        ASSERT_EQ(s.dates_marker, "1");
    }
    reset();
    std::mt19937 rng(123);
    int cut_short = 0;  // rounds killed before the repairs were done
    for (int round = 0; round < 10; ++round) {
        auto p = quillo_test::start_quillo(home.path(), fmt::format("kill{}", round), {}, env);
        KillOnExit guard{p.pid};
        ASSERT_TRUE(wait_for_text(p.err, "one-shot pass lrcat backfills released", std::chrono::seconds(120)))
            << slurp(p.err);
        const auto released_at = std::chrono::steady_clock::now();
        // Round r dies within the r-th tenth of the span, or once the
        // repairs say they are finished when that comes first: a kill past
        // their end finds nothing left to cut.
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
            span * round / 10 + std::chrono::milliseconds(rng() % std::max<std::int64_t>(1, span.count() / 10)));
        while (std::chrono::steady_clock::now() < released_at + at &&
               slurp(p.err).find("one-shot pass lrcat backfills finished") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(p.pid, SIGKILL);
        const auto lived =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released_at);
        quillo_test::wait_exit(p.pid);
        p.pid = -1;
        const State s = read_state(db_file);
        std::cerr << fmt::format("round {} (killed {} ms in, aimed at {} of {}): {} dated, {} placed, markers '{}' "
                                 "'{}'\n",
                                 round, lived.count(), at.count(), span.count(), s.dated, s.placed, s.places_marker,
                                 s.dates_marker);
        // Whole chunks of 500, or all of them.
        EXPECT_TRUE(s.dated % 500 == 0 || s.dated == kPhotos) << "round " << round << ": " << s.dated;
        if (s.dates_marker == "1") {
            EXPECT_EQ(s.dated, kPhotos) << "round " << round;
        }
        if (s.places_marker == "1") placed_when_marked.push_back(s.placed);
        // The places are read back before the dates.
        if (s.dates_marker == "1") {
            EXPECT_EQ(s.places_marker, "1") << "round " << round;
        }
        // Repairs done before their kill took no longer than its time: the
        // span shrinks to it, so that the later tenths still land within the
        // work on a machine that runs faster now than when it was measured.
        if (s.dates_marker == "1" && lived < span) span = lived;
        else if (s.dates_marker != "1") ++cut_short;
        // Each round but the last starts the repairs over; the last one's
        // work is finished by the next start.
        if (round < 9) reset();
    }
    // The kills came while the repairs ran.
    EXPECT_GT(cut_short, 0);
    // A start left alone finishes both repairs (when the kills left any).
    if (read_state(db_file).dates_marker != "1") {
        auto p = quillo_test::start_quillo(home.path(), "finish", {}, env);
        KillOnExit guard{p.pid};
        ASSERT_TRUE(wait_for_text(p.err, "[dates] Birds: capture dates read back from the Lightroom catalog",
                                  std::chrono::seconds(240)))
            << slurp(p.err);
        kill(p.pid, SIGTERM);
        quillo_test::wait_exit(p.pid);
        p.pid = -1;
    }
    const State s = read_state(db_file);
    EXPECT_EQ(s.dated, kPhotos);
    EXPECT_GT(s.placed, kPhotos / 2);
    for (std::size_t n : placed_when_marked) EXPECT_EQ(n, s.placed);
    EXPECT_EQ(s.dates_marker, "1");
    EXPECT_EQ(s.places_marker, "1");
}
