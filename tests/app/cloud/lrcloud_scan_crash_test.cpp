// Crash safety of the cloud scan: a child process scans a catalog of 300
// photos served by the stand-in and is killed with SIGKILL at a random
// point of its downloads, ten times (three under the sanitizers). After
// each kill the database must open with every stored photo whole (its row
// with all its boxes), each mirror page whole or absent and a
// complete-listing cursor only after the whole listing; the next run
// restores the interrupted batch and a last run to its end leaves every
// asset stored exactly once, none retired.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/batch/dispatch.h"
#include "app/batch/restore_interrupted.h"
#include "app/batch/routes.h"
#include "app/cloud/cloud_state.h"
#include "app/cloud/lrcloud_stand_in.h"
#include "app/cloud/source_add.h"
#include "core/decode/image_source.h"
#include "core/inference/detector.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/core/decode/image_source/fixtures.h"

namespace {

using namespace quillo_tauri::server;
namespace lrs = quillo_tauri::server::lrcloud_source;
namespace fs = std::filesystem;
using quillo_test::LrCloudStandIn;
using Reply = LrCloudStandIn::Reply;

// This variable does two jobs: its presence marks the process as the child, and its value is the
// data directory. Of kOnceEnv only the presence counts.
constexpr const char* kChildEnv = "QUILLO_LRCLOUD_CRASH_CHILD";
constexpr const char* kUrlEnv = "QUILLO_LRCLOUD_CRASH_URL";
constexpr const char* kOnceEnv = "QUILLO_LRCLOUD_CRASH_ONCE";
constexpr int kPhotos = 300;
// Has to divide kPhotos evenly, here into 300 / 50 = 6 full pages. check_whole() would take a
// short last page for one stored in part.
constexpr std::size_t kPage = 50;

// Gives the same token whatever the argument, so no login or renewal takes part in the scan.
struct FixedTokens : quillo_tauri::lrcloud::TokenSource {
    quillo_core::lrcloud::ApiResult<std::string> access_token(bool) override { return std::string("tok"); }
};

// Padded to three digits, 7 becomes a007, so ids sort like their numbers.
std::string asset_id(int n) { return fmt::format("a{:03}", n); }

// Restores an interrupted scan (resuming it as the user would) or starts
// one, and waits until it has ended.
void scan_to_end(ServerState& state) {
    if (restore_interrupted(state) > 0) {
        try_dispatch_next(state);
    } else {
        lrs::add_source(state, std::nullopt);
    }
    for (;;) {
        const auto b = state.batches->batch.with([](const BatchState& b) { return b; });
        // The kind is compared as well, so an idle slot of another kind is not taken for a
        // finished scan.
        if (b.kind == "lrcloud" && !b.active()) return;
        // Only a pause without a reason is lifted; one that gives its reason in `halted` is left
        // alone.
        if (b.kind == "lrcloud" && b.status == BatchStatus::paused && b.halted.empty()) {
            batch::ControlBody resume;
            resume.action = "resume";
            batch::batch_control(state, resume, std::nullopt);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(LrCloudScanCrashChild, Run) {
    const char* dir = std::getenv(kChildEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = quillo_test::open_ingest_state(dir);
    quillo_test::load_tiny_detector(state);
    // The renditions are at most 128 by 72 pixels, so the skipping of small images is switched
    // off.
    quillo_test::IngestDb{state}.exec("INSERT OR REPLACE INTO settings VALUES ('skip_small_images', '0')");
    state.lrcloud->connected.set(true);
    state.lrcloud->test_override.set(
        lrs::ClientOverride{std::string(std::getenv(kUrlEnv)) + "/v2", "standin-client", std::make_shared<FixedTokens>()});
    // Returning normally lets the process exit with 0, which the parent checks after the final
    // run.
    if (std::getenv(kOnceEnv)) {
        scan_to_end(state);
        return;
    }
    // Scans again and again, so that only the kill ends this child; the parent treats an exit of
    // its own as a failure.
    for (;;) scan_to_end(state);
}

pid_t spawn_child(const fs::path& dir, const std::string& url, bool once) {
    // The forked copy soon replaces itself with a fresh run of the same binary, so the scan shares
    // no server threads or database handles with the parent. Should exec fail, _exit(127) ends the
    // copy without running the parent's exit handlers in it.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::setenv(kChildEnv, dir.c_str(), 1);
        ::setenv(kUrlEnv, url.c_str(), 1);
        if (once) ::setenv(kOnceEnv, "1", 1);
        ::execl("/proc/self/exe", "lrcloud-crash-child", "--gtest_filter=LrCloudScanCrashChild.Run",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

std::size_t downloads(const LrCloudStandIn& server) {
    std::size_t n = 0;
    // The sum runs over all rounds and children, and only requests for the 1280 size count.
    for (const auto& r : server.rendition_requests()) n += r.ends_with("/1280");
    return n;
}

// Every stored photo whole, the mirror whole per page; the photos stored.
std::int64_t check_whole(ServerState& state, const std::map<std::string, std::int64_t>& expected) {
    auto r = state.read_pool->lock();
    // The LEFT JOIN keeps a photo without boxes in the result, with a count of 0. An inner join
    // would hide the very photo whose boxes were all lost.
    auto photos = r->query("SELECT i.lr_id, COUNT(d.id) FROM images i LEFT JOIN detections d ON d.image_id = i.id "
                           "WHERE i.catalog = 'Lightroom cloud' GROUP BY i.lr_id");
    EXPECT_TRUE(photos);
    if (!photos) return -1;
    auto rows = photos->rows();
    EXPECT_TRUE(rows);
    if (!rows) return -1;
    for (const auto& row : *rows) {
        auto want = expected.find(row.str(0));
        if (want == expected.end()) {
            ADD_FAILURE() << "unknown photo " << row.str(0);
            continue;
        }
        EXPECT_EQ(row.i64(1), want->second) << row.str(0) << ": boxes not all stored";
    }
    EXPECT_EQ(r->query_i64("SELECT COUNT(*) - COUNT(DISTINCT lr_id) FROM images")->value_or(-1), 0);
    const auto mirrored = r->query_i64("SELECT COUNT(*) FROM lrcloud_assets")->value_or(-1);
    // With pages of 50, 0 or 150 rows pass and 120 fail. The -1 of a missing value fails too,
    // since -1 % 50 is -1.
    EXPECT_TRUE(mirrored % static_cast<std::int64_t>(kPage) == 0) << mirrored << " rows: a page stored in part";
    const auto cursors = r->query_i64("SELECT COUNT(*) FROM lrcloud_cursor WHERE complete")->value_or(-1);
    if (cursors > 0) {
        EXPECT_EQ(mirrored, kPhotos) << "a complete cursor before the whole listing";
    }
    return static_cast<std::int64_t>(rows->size());
}

}  // namespace

TEST(LrCloudScanCrash, KilledScansLeaveWholePhotosAndTheRestoredBatchFinishes) {
    if (std::getenv(kChildEnv)) GTEST_SKIP();
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    LrCloudStandIn server;
    server.on("GET", "/v2/catalog", {Reply::ok(R"({"id":"cat-A"})")});

    // The renditions, and the box count the detector gives each.
    std::map<std::string, std::int64_t> expected;
    auto session =
        quillo_core::inference::load_rtdetr_from_file(quillo_test::tiny_models_dir() / "detector_tiny.onnx", false);
    ASSERT_TRUE(session);
    std::vector<LrCloudStandIn::CatalogAsset> assets;
    for (int n = 0; n < kPhotos; ++n) {
        // Six grey levels from 255 down to 55 meet five widths from 96 to 128, so the pictures
        // repeat every 30 photos and the subtraction stays within a byte.
        const auto level = static_cast<std::uint8_t>(255 - (n % 6) * 40);
        const auto bytes = fixtures::encode_jpeg_solid(96 + static_cast<std::uint32_t>(n % 5) * 8, 72,
                                                       {level, level, level, 255});
        auto decoded = quillo_core::image_source::decode_image_bytes(bytes, "rendition.jpg");
        ASSERT_TRUE(decoded);
        // The parent runs the detector on the same bytes, so a photo that has few boxes or none is
        // not mistaken for a torn one.
        auto boxes = quillo_core::inference::run_rtdetr_sync(*session, decoded->rgba, decoded->width, decoded->height);
        ASSERT_TRUE(boxes);
        expected["lc:" + asset_id(n)] = static_cast<std::int64_t>(boxes->size());
        server.set_rendition(asset_id(n), "1280", std::string(bytes.begin(), bytes.end()));
        LrCloudStandIn::CatalogAsset a;
        a.id = asset_id(n);
        // A time of its own for each asset: n = 0 gives 10:00:00 and n = 299 gives 10:04:59.
        a.updated = fmt::format("2024-05-01T10:{:02}:{:02}Z", n / 60, n % 60);
        a.develop = nlohmann::json{{"Exposure", n}};
        assets.push_back(a);
    }
    server.set_catalog("cat-A", assets, kPage);

    std::mt19937 rng(20261227);
    std::int64_t stored = 0;
    int kills = 0;
    for (int round = 0; round < (quillo_test::kSanitized ? 3 : 10); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The counter is never reset, so the target lies 1 to 40 downloads beyond what earlier
        // rounds reached.
        const std::size_t target = downloads(server) + 1 + rng() % 40;
        const pid_t child = spawn_child(tmp.path(), server.base(), false);
        int status = 0;
        bool exited = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (downloads(server) < target && std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                break;
            }
            // The random pause moves the kill to different points of the work between two
            // downloads.
            std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 3000));
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ASSERT_FALSE(exited) << "the child ended on its own: " << status;
        ++kills;

        // Opened only once the child has been reaped, because DuckDB lets a single process write
        // to a database file. The state ends with the round, before the next child opens the same
        // file.
        auto state = quillo_test::open_ingest_state(tmp.path());
        const std::int64_t now_stored = check_whole(state, expected);
        // A killed scan may add photos but must not lose any that an earlier round had stored.
        EXPECT_GE(now_stored, stored);
        stored = now_stored;
        if (stored == kPhotos) break;
    }
    ASSERT_GT(stored, 0) << "no kill came after a stored photo";
    // With all 300 stored there would be nothing left for the restored batch to do.
    ASSERT_LT(stored, kPhotos) << "every photo was stored before the last kill: the kills tested nothing";

    // The interrupted batch, restored and run to its end, takes in the rest.
    const pid_t child = spawn_child(tmp.path(), server.base(), true);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit status carries the child's own test result; a signal or a failed exec shows here
    // too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto state = quillo_test::open_ingest_state(tmp.path());
    EXPECT_EQ(check_whole(state, expected), kPhotos);
    quillo_test::IngestDb db{state};
    // A scan that ran to its end leaves no batch to be restored at the next start.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM batch_resume WHERE kind = 'lrcloud'"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM lrcloud_cursor WHERE complete"), 1);
}
