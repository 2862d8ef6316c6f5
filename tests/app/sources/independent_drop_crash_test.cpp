// Crash safety of a drop: a child process drops the same 200 files again and
// again and is killed with SIGKILL at a random point of its drop, ten times.
// After each kill the database must open with every stored photo whole (its
// row with all its boxes and a whole thumbnail, counted once in its
// session); each new drop takes in exactly the photos still missing, and a
// last drop run to its end leaves all 200 stored once.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/batch/batch_state.h"
#include "app/images/staged_sweep.h"
#include "app/sources/independent_ingest.h"
#include "app/sources/independent_routes.h"
#include "core/decode/image_source.h"
#include "core/inference/detector.h"
#include "core/sources/source.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/core/decode/image_source/fixtures.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;

constexpr const char* kChildEnv = "QUILLO_DROP_CRASH_CHILD";
constexpr int kPhotos = 200;

fs::path photo_path(const fs::path& dir, int n) { return dir / "drop" / fmt::format("p{:03}.jpg", n); }

std::vector<std::string> drop_paths(const fs::path& dir) {
    std::vector<std::string> out;
    for (int n = 0; n < kPhotos; ++n) out.push_back(photo_path(dir, n).string());
    return out;
}

// Drops every file and waits until the batch has ended.
void drop_all(ServerState& state, const fs::path& dir) {
    source::independent_add(state, source::IndependentAddBody{drop_paths(dir)});
    while (state.batches->batch.with([](const BatchState& b) { return b.kind != "independent" || b.active(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(IndependentDropCrashChild, Run) {
    const char* dir = std::getenv(kChildEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = quillo_test::open_ingest_state(dir);
    quillo_test::load_tiny_detector(state);
    quillo_test::IngestDb{state}.exec("INSERT OR REPLACE INTO settings VALUES ('skip_small_images', '0')");
    for (;;) drop_all(state, dir);
}

pid_t spawn_child(const fs::path& dir) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::setenv(kChildEnv, dir.c_str(), 1);
        ::execl("/proc/self/exe", "drop-crash-child", "--gtest_filter=IndependentDropCrashChild.Run",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

std::size_t thumbnails_written(const fs::path& root) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().extension() == ".jpg" && it->path().string().find("/display/") == std::string::npos) ++n;
    return n;
}

bool whole_jpeg(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), {}};
    return b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8 && b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9;
}

// Every stored photo whole; the number stored.
std::int64_t check_whole(ServerState& state, const std::map<std::string, std::int64_t>& expected) {
    auto r = state.read_pool->lock();
    auto photos = r->query("SELECT i.lr_id, COUNT(d.id), i.thumbnail_path FROM images i "
                           "LEFT JOIN detections d ON d.image_id = i.id GROUP BY i.lr_id, i.thumbnail_path");
    EXPECT_TRUE(photos);
    if (!photos) return -1;
    auto rows = photos->rows();
    EXPECT_TRUE(rows);
    if (!rows) return -1;
    for (const auto& row : *rows) {
        const std::string id = row.str(0);
        auto want = expected.find(id);
        if (want == expected.end()) {
            ADD_FAILURE() << "unknown photo " << id;
            continue;
        }
        EXPECT_EQ(row.i64(1), want->second) << id << ": boxes not all stored";
        EXPECT_TRUE(whole_jpeg(state.thumbnails_dir / row.str(2)) || whole_jpeg(row.str(2)))
            << id << ": thumbnail " << row.str(2);
    }
    // Each photo counted once, in the session it is filed under.
    auto sessions = r->query("SELECT s.id, s.image_count, (SELECT COUNT(*) FROM images i WHERE i.session_id = s.id) "
                             "FROM sessions s");
    EXPECT_TRUE(sessions);
    if (sessions) {
        auto srows = sessions->rows();
        EXPECT_TRUE(srows);
        if (srows) {
            for (const auto& s : *srows) EXPECT_EQ(s.i64(1), s.i64(2)) << "session " << s.i64(0);
        }
    }
    return static_cast<std::int64_t>(rows->size());
}

TEST(IndependentDropCrash, KilledDropsLeaveNoHalfStoredPhotoAndTheNextDropTakesTheRest) {
    if (std::getenv(kChildEnv)) GTEST_SKIP();
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    fs::create_directories(tmp / "drop");

    // The files, and the box count the detector gives each.
    std::map<std::string, std::int64_t> expected;
    auto session = quillo_core::inference::load_rtdetr_from_file(
        quillo_test::tiny_models_dir() / "detector_tiny.onnx", false);
    ASSERT_TRUE(session);
    for (int n = 0; n < kPhotos; ++n) {
        const auto level = static_cast<std::uint8_t>(255 - (n % 6) * 40);
        const auto bytes = fixtures::encode_jpeg_solid(96 + static_cast<std::uint32_t>(n % 5) * 8, 72,
                                                       {level, level, level, 255});
        const fs::path p = photo_path(tmp.path(), n);
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
        auto decoded = quillo_core::image_source::decode_image_bytes(bytes, p.string());
        ASSERT_TRUE(decoded);
        auto boxes = quillo_core::inference::run_rtdetr_sync(*session, decoded->rgba, decoded->width, decoded->height);
        ASSERT_TRUE(boxes);
        auto item = drop_item(p.string());
        ASSERT_TRUE(item);
        expected[item->lr_id] = static_cast<std::int64_t>(boxes->size());
    }

    std::mt19937 rng(20261219);
    std::int64_t stored = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Killed once the drop has written a random number of new photos.
        const std::size_t before = thumbnails_written(tmp / "thumbnails");
        const std::size_t target = before + 1 + rng() % 15;
        const pid_t child = spawn_child(tmp.path());
        int status = 0;
        bool exited = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (thumbnails_written(tmp / "thumbnails") < target && std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 3000));
        }
        if (!exited) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        ASSERT_FALSE(exited) << "the child ended on its own: " << status;

        auto state = quillo_test::open_ingest_state(tmp.path());
        // What the next launch does first: a photo committed just before
        // the kill gets the thumbnail its run had staged.
        images::sweep_staged_cache_files(tmp / "thumbnails", images::stored_thumbnail_in(state.read_pool));
        const std::int64_t now_stored = check_whole(state, expected);
        EXPECT_GE(now_stored, stored);
        stored = now_stored;
        if (stored == kPhotos) break;
    }
    ASSERT_GT(stored, 0) << "no kill came after a stored photo";
    ASSERT_LT(stored, kPhotos) << "every photo was stored before the last kill: the kills tested nothing";

    // A drop run to its end takes in exactly the photos still missing.
    auto state = quillo_test::open_ingest_state(tmp.path());
    quillo_test::load_tiny_detector(state);
    quillo_test::IngestDb db{state};
    db.exec("INSERT OR REPLACE INTO settings VALUES ('skip_small_images', '0')");
    const std::int64_t sessions_before = db.count("SELECT COUNT(*) FROM sessions");
    drop_all(state, tmp.path());
    EXPECT_EQ(check_whole(state, expected), kPhotos);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM sessions"), sessions_before + 1);
    EXPECT_EQ(db.count("SELECT image_count FROM sessions ORDER BY id DESC LIMIT 1"), kPhotos - stored);
}

}  // namespace
