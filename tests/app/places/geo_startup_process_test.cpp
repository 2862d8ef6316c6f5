// The one-shot passes of the real program run after it listens: passes held
// back by the development override do not keep the API from answering, and
// once let go they correct the library as they would have.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <utility>

#include <gtest/gtest.h>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using quillo_test::slurp;
using quillo_test::wait_for_text;

// The count is part of the awaited text: the test inserts a single wrong row, so a pass that
// corrected two photos would log another number and the wait would run out.
constexpr const char* kCorrected = "geo repair (geo_repair_nearest_country_v1): corrected country for 1 photo(s)";

// Opens the file itself, so call it only after the program has exited: DuckDB does not let a
// second process open a database that another holds for writing. A failed open and a failed query
// both give nullopt, which the comparisons report as a mismatch.
std::optional<std::string> read_one(const fs::path& db_file, const std::string& sql) {
    auto gate = quillo_core::db::DbGate::open(db_file.string());
    if (!gate) return std::nullopt;
    auto w = gate->writer->lock();
    auto v = w->query_str(sql);
    if (!v) return std::nullopt;
    return *v;
}

// Kills the program when a check ends the test before it was stopped.
struct KillOnExit {
    // A reference, not a copy, so that setting the caller's pid to -1 disarms the guard. The
    // process object has to outlive it.
    pid_t& pid;
    ~KillOnExit() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Waits after the kill so that the process is gone before the temporary home, declared
            // earlier in the test, is destroyed.
            quillo_test::wait_exit(pid);
        }
    }
};

TEST(GeoStartupProcess, TheApiAnswersWhileAOneShotPassIsHeldAndThePassRunsOnceLetGo) {
    quillo_test::TempDir home;
    const fs::path db_file = home / "data" / "quillo.duckdb";
    fs::create_directories(home / "data");
    {
        // A library from before the repair: a photo in Paris filed under Germany.
        auto gate = quillo_core::db::DbGate::open(db_file.string());
        // The gate lives only in this block: the file must be closed again before the program
        // opens it.
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->exec("INSERT INTO images (lr_id, lat, lon, country, country_code) "
                            "VALUES ('paris', 48.85, 2.35, 'Germany', 'DE')"));
    }
    const fs::path release = home / "release-one-shot";
    // The release file does not exist yet. Only its path is handed over, and the passes stay held
    // until the test creates it.
    auto p = quillo_test::start_quillo(home.path(), "held", {}, {"QUILLO_HOLD_ONE_SHOT=" + release.string()});
    KillOnExit guard{p.pid};
    ASSERT_TRUE(wait_for_text(p.err, "listening on", std::chrono::seconds(120))) << slurp(p.err);
    // Both waits come before the request, so the 200 below is an answer given while the passes are
    // held.
    ASSERT_TRUE(wait_for_text(p.err, "one-shot pass geography held", std::chrono::seconds(60))) << slurp(p.err);
    ASSERT_TRUE(wait_for_text(p.err, "one-shot pass geographic context held", std::chrono::seconds(60)))
        << slurp(p.err);

    quillo_test::Client c(static_cast<std::uint16_t>(quillo_test::test_port()));
    const std::string auth = "X-Quillo-Token: " + quillo_test::read_token(home.path());
    const auto hb = c.get("/heartbeat", {auth});
    EXPECT_EQ(hb.status, 200) << hb.body;
    EXPECT_EQ(slurp(p.err).find("geo repair ("), std::string::npos) << "the pass ran before it was let go";

    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file at once.
    std::ofstream(release) << "go";
    EXPECT_TRUE(wait_for_text(p.err, kCorrected, std::chrono::seconds(60))) << slurp(p.err);
    EXPECT_TRUE(wait_for_text(p.err, "backfilled thumb/display versions for 1 images", std::chrono::seconds(60)))
        << slurp(p.err);
    // Stopping the program earlier could cut a pass short, and the markers read below would then
    // be missing.
    for (const char* pass : {"geography", "thumbnail versions", "aesthetics", "geographic context"})
        EXPECT_TRUE(wait_for_text(p.err, fmt::format("one-shot pass {} finished", pass), std::chrono::seconds(120)))
            << pass << "\n"
            << slurp(p.err);
    kill(p.pid, SIGTERM);
    // The exchange stores -1 before the wait, so the guard does not later signal a pid that has
    // been reaped and may belong to another process.
    EXPECT_EQ(quillo_test::wait_exit(std::exchange(p.pid, -1)), 0);

    // With ||, a NULL in either column makes the whole result NULL, so both must be filled.
    EXPECT_EQ(read_one(db_file, "SELECT country_code || '/' || country FROM images WHERE lr_id = 'paris'"),
              "FR/France");
    for (const char* marker : {"geo_repair_nearest_country_v1", "geo_repair_country_10m_v2", "thumb_versions_backfilled"})
        EXPECT_EQ(read_one(db_file, fmt::format("SELECT value FROM settings WHERE key = '{}'", marker)), "1") << marker;

    // The next launch finds the marker set and repairs nothing.
    auto again = quillo_test::start_quillo(home.path(), "again");
    KillOnExit again_guard{again.pid};
    ASSERT_TRUE(wait_for_text(again.err, "ready", std::chrono::seconds(120))) << slurp(again.err);
    kill(again.pid, SIGTERM);
    EXPECT_EQ(quillo_test::wait_exit(std::exchange(again.pid, -1)), 0);
    // Searched after the exit, when the log can grow no further; an absent line proves little
    // while the program still writes.
    EXPECT_EQ(slurp(again.err).find("geo repair (geo_repair_nearest_country_v1)"), std::string::npos)
        << slurp(again.err);
}

}  // namespace
