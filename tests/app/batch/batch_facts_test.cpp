// The periodic performance line reports the batch as it stands.
#include "app/batch/batch_facts.h"

#include <gtest/gtest.h>

#include "app/batch/batch_state.h"

namespace {

using namespace quillo_tauri::server;

// Checks the performance line for an idle and a running batch, and the snapshot's fields for a
// halted one, changing the shared batch state between snapshots.
TEST(PerfSnapshotOfBatch, ReportsTheBatchAsItStands) {
    Batches batches;
    // With no rate and no batch name the line shows dashes, not zeros.
    EXPECT_EQ(perf_snapshot_line(perf_snapshot_of(batches), std::nullopt),
              "PERF SNAPSHOT batch=- status=idle halted=false done=0/0 rate=- eta_min=- master_reads=0 "
              "icloud_fetches=0");

    batches.batch.with([](BatchState& b) {
        b.status = BatchStatus::running;
        b.name = "Birds";
        b.done = 40;
        b.total = 100;
        b.master_reads = 3;
        b.icloud_fetches = 2;
    });
    // 60 items are left, and at 2.00 per second they take 30 seconds, hence eta_min=0.5.
    EXPECT_EQ(perf_snapshot_line(perf_snapshot_of(batches), 2.0),
              "PERF SNAPSHOT batch=Birds status=running halted=false done=40/100 rate=2.00 eta_min=0.5 "
              "master_reads=3 icloud_fetches=2");

    batches.batch.with([](BatchState& b) {
        b.status = BatchStatus::paused;
        // The state holds the reason as text, while the snapshot reduces it to a flag.
        b.halted = "source unreachable";
    });
    auto s = perf_snapshot_of(batches);
    EXPECT_EQ(s.status, "paused");
    EXPECT_TRUE(s.halted);
}

}  // namespace
