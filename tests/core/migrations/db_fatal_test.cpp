/*
 * Checks the marker that `note_db_fatal` leaves in the data folder and that
 * `repair_indexes_if_marked` acts on: a repair that succeeds removes it, one that fails keeps it
 * for another try. Each test works in its own isolated home, and the outcome is read from the
 * returned fields, the marker file and the log.
 */
#include "core/migrations/db_fatal.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/support/config.h"
#include "core/migrations/fixture.h"
#include "support/test_support.h"

using namespace quillo_core;
using namespace quillo_core::database_migrations;

namespace {

namespace fs = std::filesystem;

// Gives an empty string when there is no log path or the file cannot be read, so a search for a
// message then fails as a normal test failure.
std::string log_text() {
    auto p = applog::log_path();
    if (!p) return {};
    return read_file(*p).value_or("");
}

TEST(RepairMarker, RoundTripRepairsOnceAndRemovesTheMarker) {
    quillo_test::IsolatedHome home;
    fs::path data_dir = config::resolve_data_dir();
    fs::create_directories(data_dir);
    quillo_test::CoreTablesDb mem;
    // The fixture's constructor can only record a failure, not end the test, so this stops before
    // an incomplete database is used.
    ASSERT_FALSE(HasFailure());
    db::Connection& c = mem.c;

    // No marker: nothing happens.
    auto none = repair_indexes_if_marked(c, data_dir);
    EXPECT_FALSE(none.marker_found);

    // No folder is passed here, so the marker is looked for in the folder that `resolve_data_dir`
    // gave above.
    note_db_fatal("/catalogs");
    fs::path marker = repair_marker_path(data_dir);
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_NE(read_file(marker)->find("/catalogs"), std::string::npos);

    auto expected = **c.query_i64("SELECT count(*) FROM duckdb_indexes() WHERE sql IS NOT NULL");
    // The fixture adds three indexes itself, so four means that the migrated schema brought at
    // least one.
    ASSERT_GE(expected, 4);
    auto done = repair_indexes_if_marked(c, data_dir);
    EXPECT_TRUE(done.marker_found);
    EXPECT_TRUE(done.repaired);
    EXPECT_EQ(done.indexes, static_cast<std::size_t>(expected));  // every secondary index
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_NE(log_text().find(fmt::format("repair at start: {} index(es) rebuilt", expected)), std::string::npos);
    EXPECT_EQ(**c.query_i64("SELECT count(*) FROM duckdb_indexes() WHERE sql IS NOT NULL"), expected);

    EXPECT_FALSE(repair_indexes_if_marked(c, data_dir).marker_found);
}

TEST(RepairMarker, FailedRepairKeepsTheMarker) {
    quillo_test::IsolatedHome home;
    fs::path data_dir = home.path() / "data";
    fs::create_directories(data_dir);
    note_db_fatal(data_dir, "prune_detections");
    quillo_test::CoreTablesDb mem;
    ASSERT_FALSE(HasFailure());
    db::Connection& c = mem.c;
    // A transaction left open on the connection makes every repair fail.
    ASSERT_TRUE(c.begin());
    auto r = repair_indexes_if_marked(c, data_dir);
    // Closes the transaction opened above before the results are checked.
    c.rollback();
    EXPECT_TRUE(r.marker_found);
    EXPECT_FALSE(r.repaired);
    EXPECT_TRUE(fs::exists(repair_marker_path(data_dir)));
}

TEST(RepairMarker, UnwritableMarkerIsLoggedNotThrown) {
    quillo_test::IsolatedHome home;
    // The parent folders are not created, so the marker has nowhere to go.
    fs::path missing = home.path() / "no" / "such" / "folder";
    note_db_fatal(missing, "/catalogs");
    EXPECT_FALSE(fs::exists(repair_marker_path(missing)));
    EXPECT_NE(log_text().find("note_db_fatal: marqueur"), std::string::npos);
    EXPECT_NE(log_text().find("la réparation au démarrage n'aura pas lieu"), std::string::npos);
}

}  // namespace
