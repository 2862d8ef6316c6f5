/*
 * Pins down how stage timings and photo completions turn into percentiles, rates, log lines and
 * named totals. The tests go from the inside out: StageStat alone, then PerfMetrics fed with
 * completion instants or raw stage lines, then the snapshot text, and last the store that ties
 * them to the log on disk. Time is passed in rather than read in the rate tests, so their results
 * don't depend on how fast the test runs.
 */
#include "app/runtime/perf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/support/applog.h"
#include "support/test_support.h"

using namespace quillo_tauri::server;
using namespace std::chrono_literals;

namespace {

TEST(StageStat, Percentiles) {
    struct Case {
        const char* name;
        std::vector<double> samples;
        double x;
        double expected;
    };
    // The samples are ranked by size and the one at round(x * (n - 1)) is taken, with no
    // interpolation: for ten samples at 0.95 that is rank 9, the largest. An x outside 0 to 1 is
    // pulled to the nearer end, and no samples give 0 instead of an error.
    const Case cases[] = {
        {"empty", {}, 0.5, 0},
        {"single", {7}, 0.95, 7},
        {"median of odd count", {5, 1, 3}, 0.5, 3},
        {"median rounds half up", {4, 1, 3, 2}, 0.5, 3},  // round(1.5) = 2
        {"p95 of ten", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.95, 10},  // round(8.55) = 9
        {"p0", {3, 1, 2}, 0, 1},
        {"above 1 clamps", {3, 1, 2}, 2, 3},
        {"negative clamps", {3, 1, 2}, -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StageStat s;
        for (double v : c.samples) s.add(v);
        EXPECT_DOUBLE_EQ(s.pct(c.x), c.expected);
    }
}

TEST(StageStat, KeepsTotalsAndBoundedRing) {
    StageStat s;
    // Adds 1 up to kStageRing + 10, so the ring overflows by ten and loses 1 to 10. Count and
    // maximum cover everything added, while percentiles see only what the ring still holds, hence
    // 11 as the smallest.
    for (int i = 1; i <= static_cast<int>(kStageRing) + 10; ++i) s.add(i);
    EXPECT_EQ(s.count, kStageRing + 10);
    EXPECT_EQ(s.ring.size(), kStageRing);
    EXPECT_DOUBLE_EQ(s.max_ms, kStageRing + 10.0);
    EXPECT_DOUBLE_EQ(s.pct(0), 11);  // the oldest samples left the ring
}

TEST(PerfMetrics, RatePerSecond) {
    // Well past the clock's epoch, so that going back 30 s still gives a positive instant.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    using D = std::chrono::steady_clock::duration;
    struct Case {
        const char* name;
        std::vector<D> ago;  // completion instants before `now`
        std::optional<double> expected;
    };
    // The rate is the number of completions in the last 20 s divided by the time from the oldest
    // of them to now, not to the newest. With completions 2 s and 1 s ago that is 2 / 2 s = 1.0;
    // measured to the newest it would be 2.0. Fewer than two completions give no rate.
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"one", {1s}, std::nullopt},
        {"two over 4 s", {4s, 0s}, 0.5},
        {"three over 2 s", {2s, 1s, 0s}, 1.5},
        {"old ones ignored", {30s, 21s, 2s, 1s}, 1.0},
        {"exactly 20 s counts", {20s, 0s}, 0.1},
        {"same instant clamps to 1 ms", {0s, 0s}, 2000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PerfMetrics m;
        // Filled directly, oldest first, so old entries are still there and rate_per_sec has to
        // leave them out by itself.
        for (auto a : c.ago) m.completions.push_back(t0 - a);
        auto r = m.rate_per_sec(t0);
        ASSERT_EQ(r.has_value(), c.expected.has_value());
        if (r) {
            EXPECT_NEAR(*r, *c.expected, 1e-9);
        }
    }
    PerfMetrics m;
    // One photo per second: at the last mark, second 39, the window reaches back to second 19,
    // which makes 21 entries with both ends counted.
    for (int i = 0; i < 40; ++i) m.mark_photo_done(t0 + std::chrono::seconds(i));
    EXPECT_LE(m.completions.size(), 21u);  // only the window is kept
}

TEST(PerfMetrics, StageLinesBecomeNamedTimings) {
    PerfMetrics m;
    // Each field ending in _ms becomes a timing named after the stage and the field without that
    // ending; a bare ms takes the stage name alone. This line gives four timings and the next one
    // two, which are the six counted below. A count such as dets is not a timing.
    m.record_line("stage=bioclip lr_id=A dets=2 decode_ms=1.5 classify_ms=10.0 encode_ms=8.25 per_det_ms=5.0");
    m.record_line("stage=persist db_wait_ms=2.0 ms=4.5 lr_id=A");
    // A value that is no number makes no entry, and a line that doesn't start with a stage is
    // ignored even if it has an ms field.
    m.record_line("stage=rtdetr lr_id=A px=100x50 queue_ms=oops");
    m.record_line("not a stage line ms=4");
    EXPECT_EQ(m.last_lr_id, "A");
    EXPECT_DOUBLE_EQ(m.stages.at("quillo:bioclip_encode").total_ms, 8.25);
    EXPECT_DOUBLE_EQ(m.stages.at("quillo:bioclip_decode").total_ms, 1.5);
    EXPECT_DOUBLE_EQ(m.stages.at("quillo:persist").total_ms, 4.5);
    EXPECT_DOUBLE_EQ(m.stages.at("quillo:persist_db_wait").total_ms, 2.0);
    EXPECT_EQ(m.stages.count("quillo:rtdetr_queue"), 0u);
    EXPECT_EQ(m.stages.size(), 6u);
    EXPECT_EQ(m.last_photo.size(), 6u);

    // A new lr_id starts last_photo over, while the totals in stages go on across photos.
    m.record_line("stage=thumb ms=3 lr_id=B");
    EXPECT_EQ(m.last_lr_id, "B");
    ASSERT_EQ(m.last_photo.size(), 1u);  // timings of the previous photo dropped
    EXPECT_DOUBLE_EQ(m.last_photo.at("quillo:thumb"), 3);
    m.record_line("stage=thumb ms=5 lr_id=B");
    EXPECT_EQ(m.stages.at("quillo:thumb").count, 2u);
    EXPECT_DOUBLE_EQ(m.stages.at("quillo:thumb").max_ms, 5);
}

TEST(PerfSnapshot, LineFormat) {
    // 60 photos are left at 2 per second, so 30 s, printed as 0.5 minutes.
    PerfSnapshot s{"rerun-all", "running", false, 40, 100, 3, 1};
    EXPECT_EQ(perf_snapshot_line(s, 2.0),
              "PERF SNAPSHOT batch=rerun-all status=running halted=false done=40/100 rate=2.00 eta_min=0.5 "
              "master_reads=3 icloud_fetches=1");
    // An empty batch name and a missing rate are printed as a dash, and without a rate there is no
    // estimate either.
    PerfSnapshot idle{"", "idle", true, 0, 0, 0, 0};
    EXPECT_EQ(perf_snapshot_line(idle, std::nullopt),
              "PERF SNAPSHOT batch=- status=idle halted=true done=0/0 rate=- eta_min=- master_reads=0 icloud_fetches=0");
}

// A file that can't be opened reads as empty text, so the searches on it fail instead of crashing.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(PerfLog, LinesAndSnapshotsGoToThePerfLog) {
    quillo_test::IsolatedHome home;
    PerfStore perf;
    // One call does both jobs: the line goes to the log file and into the metrics, which the check
    // on last_lr_id confirms.
    perf_log(perf, "stage=geo ms=1.5 lr_id=Z");
    perf_mark_photo_done(perf);
    write_perf_snapshot(perf, PerfSnapshot{"b", "running", false, 1, 2, 0, 0});
    auto path = quillo_core::applog::perf_log_path();
    ASSERT_TRUE(path);
    auto text = read_all(*path);
    EXPECT_NE(text.find(" stage=geo ms=1.5 lr_id=Z\n"), std::string::npos) << text;
    // A single completion is too few for a rate, so both rate and estimate stay a dash although
    // one of two photos is done.
    EXPECT_NE(text.find(" PERF SNAPSHOT batch=b status=running halted=false done=1/2 rate=- eta_min=- "),
              std::string::npos)
        << text;
    perf.with([](PerfMetrics& m) {
        EXPECT_EQ(m.last_lr_id, "Z");
        EXPECT_EQ(m.completions.size(), 1u);
        m = PerfMetrics{};  // what a metrics reset does
        EXPECT_TRUE(m.stages.empty());
    });
}

}  // namespace
