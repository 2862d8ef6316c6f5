/*
 * Exercises the RoadReport object given by road_report(), which answers questions about the server
 * state and records events in it. The tests write progress and batch records straight into the
 * state, then check what the report says, or call the report and check the records and the
 * database. The state is passed to every call.
 */
#include "app/analysis/road_report.h"

#include <chrono>

#include <gtest/gtest.h>

#include "app/analysis/identify_session.h"
#include "app/analysis/skip_log.h"
#include "app/batch/batch_state.h"
#include "ingest_support.h"

namespace {

using namespace quillo_tauri::server;

class RoadReportTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the state closes before its
    // temporary directory goes away.
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    ServerState state = quillo_test::open_ingest_state(tmp.path());
    quillo_test::IngestDb db{state};
    const RoadReport& road = road_report();
};

TEST_F(RoadReportTest, PhotosFlowWhileTheProgressMovedInTheLast30Seconds) {
    const std::uint64_t now = unix_secs_now();
    struct Case {
        const char* name;
        std::uint64_t total;
        std::uint64_t updated_at;
        bool flowing;
    };
    // Flowing needs a non-zero total and a recent time: 10 s is within the 30 s limit, 60 s is
    // not. With a time 100 s ahead, a plain unsigned subtraction would wrap to a huge age and read
    // as stalled, yet the photos must still count as flowing.
    for (const auto& c : {Case{"no run", 0, now, false}, Case{"just moved", 5, now, true},
                          Case{"moved 10 s ago", 5, now - 10, true}, Case{"still for a minute", 5, now - 60, false},
                          Case{"ended (time cleared)", 5, 0, false}, Case{"clock went back", 5, now + 100, true}}) {
        state.identify->processing_progress.with([&](ProcessingProgress& p) {
            p.total = c.total;
            p.updated_at = c.updated_at;
        });
        EXPECT_EQ(road.photos_flowing(state), c.flowing) << c.name;
    }
}

TEST_F(RoadReportTest, BatchHaltAndRunningStateAreTheBatchRecords) {
    for (auto status : {BatchStatus::idle, BatchStatus::paused, BatchStatus::done}) {
        state.batches->batch.with([&](BatchState& b) { b.status = status; });
        EXPECT_FALSE(road.batch_running(state));
    }
    state.batches->batch.with([](BatchState& b) { b.status = BatchStatus::running; });
    EXPECT_TRUE(road.batch_running(state));
    // Halting pauses the batch and keeps the reason code in `halted`, so batch_running turns false
    // through the status alone.
    road.halt_batch(state, "species_id_off", "Why.");
    EXPECT_EQ(state.batches->batch.get().status, BatchStatus::paused);
    EXPECT_EQ(state.batches->batch.get().halted, "species_id_off");
    EXPECT_FALSE(road.batch_running(state));
}

TEST_F(RoadReportTest, ASkippedPhotoIsRecordedWithoutAPathAndAnEmptyDetailIsNone) {
    road.record_skip_detail(state, "src", "a", "no_detection", "independent", "");
    road.record_skip_detail(state, "src", "b", "no_detection", "independent", "why");
    auto snap = skip_log_snapshot(state);
    ASSERT_EQ(snap.entries.size(), 2u);
    EXPECT_EQ(snap.entries[0].path, "");
    EXPECT_EQ(snap.entries[1].label, "independent");
    // The empty detail must be stored as NULL; an empty string would not match this query.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id = 'a' AND detail IS NULL"), 1);
    EXPECT_EQ(db.str("SELECT detail FROM analysis_skips WHERE lr_id = 'b'"), "why");
}

}  // namespace
