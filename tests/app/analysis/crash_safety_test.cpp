// Crash safety of the ingest road: the ingest of a few hundred photos is run
// by a child process that is killed at a random point, ten times; each new
// child resumes the ingest where the last one died, re-analysing on its way
// photos already stored, those the user decided on first. After each kill the
// database must open with every photo whole (its row with all its boxes and a
// whole thumbnail, counted once in its session) and with every box the user
// decided on still there, and no thumbnail left without its photo row.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/analysis/ingest_frame.h"
#include "app/images/staged_sweep.h"
#include "ingest_support.h"

namespace {

using namespace quillo_tauri::server;

constexpr const char* kChildEnv = "QUILLO_INGEST_CRASH_CHILD";
constexpr const char* kModelEnv = "QUILLO_INGEST_CRASH_MODEL";
constexpr int kPhotos = 300;

// The frame of photo n: a flat colour that the test detector answers with a
// fixed set of boxes, so every photo has a known box count.
AcquiredFrame frame_of(int n) {
    auto level = static_cast<std::uint8_t>(255 - (n % 8) * 20);
    auto f = quillo_test::grey_frame(192, 144, level);
    // Half the photos lean red or green, which changes the detector's answer.
    for (std::size_t i = 0; i < f.rgba.size(); i += 4) {
        if (n % 3 == 1) f.rgba[i + 1] = static_cast<std::uint8_t>(level / 3);
        if (n % 3 == 2) f.rgba[i] = static_cast<std::uint8_t>(level / 3);
    }
    return f;
}

std::string id_of(int n) { return "c:" + std::to_string(n); }

void load_detector_from(ServerState& state, const std::string& path) {
    auto s = quillo_core::inference::load_rtdetr_from_file(path, false);
    if (!s) throw std::runtime_error(s.error().to_string());
    std::lock_guard lock(state.detector_slot->mu);
    state.detector_slot->session = std::make_shared<quillo_core::inference::ModelSession>(std::move(*s));
}

int photo_of(const std::string& lr_id) { return std::stoi(lr_id.substr(2)); }

// The photos a query lists, by number.
std::vector<int> photos_in(ServerState& state, const std::string& sql) {
    std::vector<int> out;
    auto r = state.read_pool->lock();
    auto q = r->query(sql);
    if (!q) throw std::runtime_error(q.error().to_string());
    auto rows = q->rows();
    if (!rows) throw std::runtime_error(rows.error().to_string());
    for (const auto& row : *rows) out.push_back(photo_of(row.str(0)));
    return out;
}

// The child: resumes the ingest and reports each photo on stdout. It first
// re-analyses up to three photos with decided boxes, then stores the photos
// not stored yet, in one fixed order, re-analysing a stored photo after every
// fourth; with nothing left to store it re-analyses all of them.
TEST(IngestCrashChild, Run) {
    const char* dir = std::getenv(kChildEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = quillo_test::open_ingest_state(dir);
    load_detector_from(state, std::getenv(kModelEnv));
    quillo_test::IngestDb db{state};
    db.exec("INSERT OR REPLACE INTO settings VALUES ('skip_small_images', '0')");
    auto session = db.new_session("crash");
    std::mt19937 rng(static_cast<unsigned>(::getpid()));

    auto stored = photos_in(state, "SELECT lr_id FROM images");
    auto decided = photos_in(state, "SELECT DISTINCT i.lr_id FROM images i JOIN detections d ON d.image_id = i.id "
                                    "WHERE d.state = 'validated'");
    std::shuffle(decided.begin(), decided.end(), rng);
    std::vector<int> queue(decided.begin(), decided.begin() + std::min<std::ptrdiff_t>(3, std::ssize(decided)));
    std::vector<int> order(kPhotos);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    int fresh = 0;
    for (int n : order) {
        if (std::find(stored.begin(), stored.end(), n) != stored.end()) continue;
        queue.push_back(n);
        if (++fresh % 4 == 0 && !stored.empty()) queue.push_back(stored[rng() % stored.size()]);
    }
    std::shuffle(order.begin(), order.end(), rng);
    queue.insert(queue.end(), order.begin(), order.end());

    std::int64_t ingests = 0;
    for (int n : queue) {
        IngestIdentity identity;
        identity.path = "/crash/" + std::to_string(n) + ".jpg";
        identity.file_size = ingests++;
        ingest_frame(state, "crash", session, id_of(n), frame_of(n), std::move(identity), 800, id_of(n), 1,
                     std::nullopt);
        std::string line = "ingested " + id_of(n) + "\n";
        (void)!::write(1, line.data(), line.size());
    }
}

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawn_child(const std::filesystem::path& dir, const std::filesystem::path& model) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        ::setenv(kChildEnv, dir.c_str(), 1);
        ::setenv(kModelEnv, model.c_str(), 1);
        ::execl("/proc/self/exe", "crash-child", "--gtest_filter=IngestCrashChild.Run", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

// Reads lines until `want` ingests were reported or the child ended.
int wait_for_ingests(int fd, int want) {
    int seen = 0;
    std::string buf;
    char chunk[512];
    while (seen < want) {
        auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t pos;
        while ((pos = buf.find('\n')) != std::string::npos) {
            if (buf.compare(0, 9, "ingested ") == 0) ++seen;
            buf.erase(0, pos + 1);
        }
    }
    return seen;
}

bool whole_jpeg(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), {}};
    return b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8 && b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9;
}

TEST(IngestCrashSafety, KilledAtRandomPointsLeavesNoHalfStoredPhoto) {
    if (std::getenv(kChildEnv)) GTEST_SKIP();
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    auto model = quillo_test::tiny_models_dir() / "detector_tiny.onnx";

    // The box count of every photo, from the detector itself.
    std::map<std::string, std::int64_t> expected;
    {
        auto session = quillo_core::inference::load_rtdetr_from_file(model, false);
        ASSERT_TRUE(session);
        for (int n = 0; n < kPhotos; ++n) {
            auto f = frame_of(n);
            auto boxes = quillo_core::inference::run_rtdetr_sync(*session, f.rgba, f.width, f.height);
            ASSERT_TRUE(boxes);
            expected[id_of(n)] = static_cast<std::int64_t>(boxes->size());
        }
    }

    std::mt19937 rng(20261218);
    std::vector<std::int64_t> decided;
    std::int64_t total_done = 0;
    std::size_t photos_stored = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto child = spawn_child(tmp.path(), model);
        int want = 2 + static_cast<int>(rng() % 60);
        wait_for_ingests(child.out, want);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ::close(child.out);

        auto state = quillo_test::open_ingest_state(tmp.path());
        quillo_test::IngestDb db{state};
        // What the next launch does first: a photo committed just before
        // the kill gets the thumbnail its run had staged.
        images::sweep_staged_cache_files(tmp.path() / "thumbnails", images::stored_thumbnail_in(state.read_pool));
        auto r = state.read_pool->lock();
        auto photos = r->query("SELECT i.lr_id, COUNT(d.id), i.thumbnail_path FROM images i "
                               "LEFT JOIN detections d ON d.image_id = i.id GROUP BY i.lr_id, i.thumbnail_path");
        ASSERT_TRUE(photos);
        auto photo_rows = photos->rows();
        ASSERT_TRUE(photo_rows);
        photos_stored = photo_rows->size();
        std::set<std::filesystem::path> thumbs_of_rows;
        for (const auto& row : *photo_rows) {
            auto lr_id = row.str(0);
            ASSERT_TRUE(expected.contains(lr_id)) << lr_id;
            EXPECT_EQ(row.i64(1), expected[lr_id]) << lr_id << " stored without all its boxes";
            auto thumb = row.opt_str(2);
            ASSERT_TRUE(thumb.has_value()) << lr_id;
            EXPECT_TRUE(whole_jpeg(*thumb)) << *thumb;
            thumbs_of_rows.insert(std::filesystem::path(*thumb).lexically_normal());
        }
        // No thumbnail of a photo the database does not hold: a file under
        // its final name belongs to a committed row. Staged files (hidden
        // names) are the launch sweep's to remove.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path() / "thumbnails")) {
            if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
            EXPECT_TRUE(thumbs_of_rows.contains(entry.path().lexically_normal()))
                << entry.path() << " is a thumbnail without its photo row";
        }
        // Each stored pass is counted in its session and journalled in the
        // same transaction: the two totals move together.
        auto counted = r->query_i64("SELECT COALESCE(SUM(image_count), 0) FROM sessions");
        auto journalled = r->query_i64("SELECT COUNT(*) FROM changes WHERE kind = 'analysis_done'");
        ASSERT_TRUE(counted && journalled);
        EXPECT_EQ(counted->value_or(-1), journalled->value_or(-2));
        total_done = journalled->value_or(0);
        for (auto id : decided) {
            auto state_of = r->query_str("SELECT state FROM detections WHERE id = ?", quillo_core::db::params(id));
            ASSERT_TRUE(state_of);
            EXPECT_EQ(*state_of, std::optional<std::string>("validated")) << "decided box " << id << " lost";
        }
        // The user decides on a few more boxes before the next run.
        auto undecided = r->query("SELECT id FROM detections WHERE state = 'to_review' ORDER BY id LIMIT 3");
        ASSERT_TRUE(undecided);
        auto to_decide = undecided->rows();
        ASSERT_TRUE(to_decide);
        r.release();
        for (const auto& row : *to_decide) {
            db.exec("UPDATE detections SET state = 'validated' WHERE id = " + std::to_string(row.i64(0)));
            decided.push_back(row.i64(0));
        }
    }
    EXPECT_GT(total_done, 10);
    // The kills are spread over an ingest of a few hundred photos.
    EXPECT_GE(photos_stored, 200u);
    EXPECT_FALSE(decided.empty());
}

}  // namespace
