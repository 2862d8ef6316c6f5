// New trips written through a stage table and published in one short
// transaction: all or nothing, the stored trips kept column for column, and
// a change of the stored trips while the rows are staged never lost.
#include "core/trips/trip_import.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/trips/trip_csv.h"
#include "tests/support/migrated_db.h"

using namespace quillo_core;
namespace qt = quillo_core::trips;

namespace {

// A migrated in-memory database behind a writer, as the server holds it.
struct TripsStage : ::testing::Test {
    std::shared_ptr<db::WriterDb> writer;

    void SetUp() override {
        auto database = db::Database::open(":memory:");
        ASSERT_TRUE(database) << database.error().to_string();
        auto shared = std::make_shared<const db::Database>(std::move(*database));
        {
            auto c = db::Connection::open(*shared);
            ASSERT_TRUE(c);
            ASSERT_TRUE(quillo_test::copy_migrated_schema(*c));
        }
        auto w = db::WriterDb::open(shared, std::make_shared<db::DataGen>());
        ASSERT_TRUE(w) << w.error().to_string();
        writer = *w;
        // Stored trips: one with a place, a stage under it, one of dates only.
        exec("INSERT INTO trips (start_date, end_date, name, place, lat, lon, accuracy_m, country, country_code, "
             "created_at) VALUES ('2024-03-01', '2024-03-20', 'Namibia', 'Etosha', -19.05, 16.35, 25000, 'Namibia', "
             "'NA', TIMESTAMP '2024-02-01 10:00:00'), ('2024-04-01', '2024-04-02', NULL, NULL, NULL, NULL, NULL, "
             "NULL, NULL, TIMESTAMP '2024-02-02 10:00:00')");
        exec("INSERT INTO trips (start_date, end_date, name, place, lat, lon, accuracy_m, parent_id) SELECT "
             "'2024-03-05', '2024-03-06', 'Okaukuejo', 'Okaukuejo', -19.18, 15.91, 500, id FROM trips WHERE name = "
             "'Namibia'");
        exec("CREATE TEMP TABLE before AS SELECT * FROM trips");
    }
    void exec(const std::string& sql) {
        auto w = writer->lock();
        auto r = w->exec(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
    std::int64_t count(const std::string& sql) {
        auto w = writer->lock();
        auto r = w->query_i64(sql);
        EXPECT_TRUE(r && *r) << sql;
        return r && *r ? **r : -1;
    }
    std::string fingerprint() {
        auto w = writer->lock();
        return qt::trips_fingerprint(w.conn()).value_or("");
    }
    // The stored trips as they were, every column: rows missing or changed.
    std::int64_t stored_changed() { return count("SELECT COUNT(*) FROM (FROM before EXCEPT FROM trips)"); }
    std::int64_t stages_left() {
        return count("SELECT COUNT(*) FROM duckdb_tables() WHERE table_name = 'trips_import_stage'");
    }
};

std::vector<qt::NewTrip> new_trips(int n) {
    std::vector<qt::NewTrip> out;
    for (int i = 0; i < n; ++i)
        out.push_back({*qt::Ymd::make(2025, 1 + i % 12, 1 + i % 28), *qt::Ymd::make(2025, 1 + i % 12, 1 + i % 28),
                       "New " + std::to_string(i), std::nullopt});
    out.push_back({*qt::Ymd::make(2025, 12, 3), *qt::Ymd::make(2025, 12, 21), std::nullopt,
                   qt::ResolvedPlace{"Libreville", 0.39, 9.45, 20000, "Gabon", "GA", qt::Precision::city}});
    return out;
}

}  // namespace

// More rows than one hold writes: every one stored once, the stored trips
// untouched, the ids continuing the sequence, and no stage left.
TEST_F(TripsStage, NewTripsAreStoredWholeBesideTheStoredOnes) {
    const auto rows = new_trips(static_cast<int>(qt::kStageRowsPerHold) * 2 + 7);
    auto r = qt::store_new_trips(*writer, rows, fingerprint());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, qt::StageOutcome::stored);
    EXPECT_EQ(stored_changed(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM trips"), 3 + static_cast<std::int64_t>(rows.size()));
    EXPECT_EQ(count("SELECT COUNT(DISTINCT name) FROM trips WHERE name LIKE 'New %' AND parent_id IS NULL AND "
                    "start_date = end_date AND place IS NULL AND created_at IS NOT NULL"),
              static_cast<std::int64_t>(rows.size()) - 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM trips WHERE start_date = '2025-12-03' AND end_date = '2025-12-21' AND name "
                    "IS NULL AND place = 'Libreville' AND abs(lat - 0.39) < 1e-5 AND abs(lon - 9.45) < 1e-5 AND "
                    "accuracy_m = 20000 AND country = 'Gabon' AND country_code = 'GA'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM trips WHERE name LIKE 'New %' AND id <= (SELECT MAX(id) FROM before)"), 0);
    EXPECT_EQ(stages_left(), 0);
    // The table still draws its ids from the sequence and refuses a taken one.
    exec("INSERT INTO trips (start_date, end_date) VALUES ('2026-01-01', '2026-01-01')");
    auto w = writer->lock();
    EXPECT_FALSE(w->exec("INSERT INTO trips (id, start_date, end_date) SELECT MIN(id), '2026-01-01', '2026-01-01' "
                         "FROM trips"));
}

// A change of the stored trips between the check and the last step, in any
// column: nothing of the import is stored and the change is kept.
TEST_F(TripsStage, AStoredTripChangedMeanwhileStopsThePublication) {
    struct Case {
        const char* name;
        const char* change;
        std::int64_t trips_after;
    } cases[] = {
        {"a trip saved", "INSERT INTO trips (start_date, end_date, name) VALUES ('2024-09-01', '2024-09-02', 'Mine')",
         4},
        {"a trip removed", "DELETE FROM trips WHERE name IS NULL", 2},
        {"a radius no duplicate test reads", "UPDATE trips SET accuracy_m = 1 WHERE name = 'Namibia'", 3},
        {"a stage detached", "UPDATE trips SET parent_id = NULL", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const auto rows = new_trips(50);
        std::optional<qt::TripsStage> stage;
        {
            auto w = writer->lock();
            auto opened = qt::TripsStage::open(w.conn());
            ASSERT_TRUE(opened) << opened.error().to_string();
            stage.emplace(std::move(*opened));
            auto copied = stage->copy_stored(w.conn(), 2);
            ASSERT_TRUE(copied && !*copied);
        }
        exec(c.change);
        {
            auto w = writer->lock();
            ASSERT_TRUE(stage->copy_stored(w.conn(), 10));
            ASSERT_TRUE(stage->append(w.conn(), rows));
            auto published = stage->publish(w.conn());
            ASSERT_TRUE(published) << published.error().to_string();
            EXPECT_FALSE(*published);
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM trips"), c.trips_after);
        EXPECT_EQ(count("SELECT COUNT(*) FROM trips WHERE name LIKE 'New %'"), 0);
        EXPECT_EQ(stages_left(), 0);
    }
}

// The stored trips changed after the rows were checked against them: the
// caller is told to check again, and nothing is written.
TEST_F(TripsStage, RowsCheckedAgainstOtherTripsAreNotStaged) {
    for (const std::string checked : {std::string(), std::string("3:1:0")}) {
        auto r = qt::store_new_trips(*writer, new_trips(5), checked);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, qt::StageOutcome::trips_changed);
        EXPECT_EQ(count("SELECT COUNT(*) FROM trips"), 3);
        EXPECT_EQ(stages_left(), 0);
    }
}

// The last step fails (its stage lost a row after it was written): nothing
// of the import is stored, the stored trips are whole, and the failure is
// reported.
TEST_F(TripsStage, AFailingLastStepStoresNothing) {
    std::optional<qt::TripsStage> stage;
    auto w = writer->lock();
    auto opened = qt::TripsStage::open(w.conn());
    ASSERT_TRUE(opened) << opened.error().to_string();
    stage.emplace(std::move(*opened));
    ASSERT_TRUE(stage->copy_stored(w.conn(), 100));
    ASSERT_TRUE(stage->append(w.conn(), new_trips(20)));
    ASSERT_TRUE(w->exec("DELETE FROM trips_import_stage WHERE name = 'New 3'"));
    auto published = stage->publish(w.conn());
    EXPECT_FALSE(published);
    qt::TripsStage::discard(w.conn());
    w.release();
    EXPECT_EQ(count("SELECT COUNT(*) FROM trips"), 3);
    EXPECT_EQ(stored_changed(), 0);
    EXPECT_EQ(stages_left(), 0);
}

// A stage an import left when it was killed is not published by the next
// import: only that import's rows are added.
TEST_F(TripsStage, AStageLeftByAKilledImportIsDropped) {
    exec("CREATE TABLE trips_import_stage AS SELECT * FROM trips");
    exec("INSERT INTO trips_import_stage (id, start_date, end_date, name) VALUES (900, '2023-01-01', '2023-01-02', "
         "'Left over')");
    auto r = qt::store_new_trips(*writer, new_trips(3), fingerprint());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, qt::StageOutcome::stored);
    EXPECT_EQ(count("SELECT COUNT(*) FROM trips"), 3 + 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM trips WHERE name = 'Left over'"), 0);
    EXPECT_EQ(stored_changed(), 0);
}
