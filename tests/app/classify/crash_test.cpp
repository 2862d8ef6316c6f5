// Crash safety of one photo's write: a helper process (this test binary,
// running its disabled helper test) classifies a photo and is killed with
// SIGKILL at a chosen step of the transaction. Reopened, the database holds
// either all of the photo's writes or none, and the backlog takes the photo
// up again when it holds none.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/classify/backlog.h"
#include "app/classify/classify_image.h"
#include "app/models/species_slot.h"
#include "classify_support.h"
#include "photo_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace quillo_tauri::server;

constexpr const char* kDirEnv = "QUILLO_CRASH_DIR";
constexpr const char* kStepEnv = "QUILLO_CRASH_STEP";

// A state over the database file of `dir`.
ServerState open_state(const fs::path& dir) {
    auto gate = db::DbGate::open((dir / "q.duckdb").string());
    if (!gate) throw std::runtime_error(gate.error().to_string());
    {
        auto w = gate->writer->lock();
        auto m = quillo_core::database_migrations::run_migrations(*w);
        if (!m) throw std::runtime_error(m.error().to_string());
    }
    fs::create_directories(dir / "thumbnails");
    auto s = ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::move(*s);
}

std::vector<quillo_core::db::Row> query(const ServerState& s, const std::string& sql) {
    auto r = s.read_pool->lock();
    auto q = r->query(sql);
    if (!q) throw std::runtime_error(q.error().to_string());
    return *q->rows();
}

// Runs the helper, waits until it reaches `step`, kills it.
void classify_and_kill(const fs::path& dir, const std::string& step) {
    const fs::path marker = dir / "at-step";
    fs::remove(marker);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(kDirEnv, dir.c_str(), 1);
        setenv(kStepEnv, step.c_str(), 1);
        execl("/proc/self/exe", "classify-crash-helper", "--gtest_also_run_disabled_tests",
              "--gtest_filter=DISABLED_ClassifyCrashHelper.ClassifyAndWait", static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    bool exited = false;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(fs::exists(marker)) << "the helper did not reach " << step << " (status " << status << ")";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

struct Stored {
    std::int64_t named = 0;      // boxes with candidates
    std::int64_t measured = 0;   // boxes with crop quality
    std::int64_t boxes = 0;      // boxes left (the rejected one is deleted)
    std::int64_t backlog = 0;    // photos in the backlog
};

Stored stored(const fs::path& dir) {
    auto s = open_state(dir);
    Stored out;
    auto r = query(s, "SELECT COUNT(*) FILTER (WHERE candidates IS NOT NULL), "
                      "COUNT(*) FILTER (WHERE crop_long_px IS NOT NULL), COUNT(*) FROM detections");
    out.named = r[0].i64(0);
    out.measured = r[0].i64(1);
    out.boxes = r[0].i64(2);
    auto rd = s.read_pool->lock();
    out.backlog = count_backlog_photos(*rd, 0.5f);
    return out;
}

void prepare(const fs::path& dir) {
    auto s = open_state(dir);
    auto w = s.writer->lock();
    ASSERT_TRUE(w->exec("INSERT INTO images (id, lr_id, catalog, thumbnail_path, rev) VALUES (10, 'p', 'c', 't.jpg', 0);"
                        "INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, "
                        "rtdetr_confidence, state) VALUES "
                        "(1, 10, 0.05, 0.1, 0.23, 0.8, 'mammal', 0.9, 'to_review'), "
                        "(3, 10, 0.72, 0.1, 0.23, 0.8, 'mammal', 0.9, 'to_review')"));
}

}  // namespace

// The helper's body; runs only in the process started by the tests below.
TEST(DISABLED_ClassifyCrashHelper, ClassifyAndWait) {
    const char* dir_env = std::getenv(kDirEnv);
    const char* step_env = std::getenv(kStepEnv);
    if (!dir_env || !step_env) GTEST_SKIP() << "helper only";
    const fs::path dir = dir_env;
    const std::string step = step_env;
    quillo_test::IsolatedHome home;
    auto state = open_state(dir);
    install_engine(*state.species, quillo_test::test_engine(dir / "engine", false));
    detail::set_classify_write_probe([&](std::string_view at) {
        if (at != step) return;
        std::ofstream(dir / "at-step") << at;
        for (;;) pause();
    });
    const auto frame = quillo_test::stripes();
    classify_image_rgba(state, "p", frame, quillo_test::kPhotoW, quillo_test::kPhotoH, std::nullopt, 0, std::nullopt);
    FAIL() << "the step " << step << " was never reached";
}

TEST(ClassifyCrash, KilledInsideTheTransactionLeavesNothingAndTheBacklogTakesItUp) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    prepare(tmp.path());
    for (const char* step : {"candidates", "before_commit"}) {
        SCOPED_TRACE(step);
        classify_and_kill(tmp.path(), step);
        const auto s = stored(tmp.path());
        EXPECT_EQ(s.named, 0);
        EXPECT_EQ(s.measured, 0);
        EXPECT_EQ(s.boxes, 2);
        EXPECT_EQ(s.backlog, 1);
    }
}

TEST(ClassifyCrash, KilledAfterTheCommitKeepsEverything) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    prepare(tmp.path());
    classify_and_kill(tmp.path(), "committed");
    const auto s = stored(tmp.path());
    EXPECT_EQ(s.named, 1);
    EXPECT_EQ(s.measured, 1);  // the rejected box is gone with its measure
    EXPECT_EQ(s.boxes, 1);
    EXPECT_EQ(s.backlog, 0);
}
