// A direct catalog run killed at random points: the database always opens,
// each photo is stored whole with its boxes or not at all, and the run
// started again afterwards resumes and ends with every photo stored.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "app/batch/batch_state.h"
#include "app/lightroom/direct_run.h"
#include "app/sources/sources_context.h"
#include "support/crash_child.h"
#include "support/test_support.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/core/decode/image_source/fixtures.h"
#include "tests/core/lightroom/lrcat_fixture.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;
namespace lrt = quillo_test::lrcat;

// Doubles as the switch between the two roles: when set, the child test runs and the parent test
// skips itself.
constexpr const char* kDirEnv = "QUILLO_DIRECT_CRASH_DIR";
constexpr int kPhotos = 120;

fs::path catalog_in(const fs::path& dir) { return dir / "cat" / "Cat.lrcat"; }

// Puts the batch in the running state under the same seq that the scan's arguments carry, then
// runs the scan on the calling thread. Callers rely on it being over when this returns.
void run_all(ServerState& state, const fs::path& dir, std::uint64_t seq) {
    state.batches->batch.with([&](BatchState& b) {
        b = BatchState{};
        b.kind = "lr";
        b.status = BatchStatus::running;
        b.seq = seq;
    });
    run_lrcat_scan(SourcesContext(state), LrcatScanArgs{"Cat", catalog_in(dir).string(), "all", {}, seq});
}

// The counts start at -1 so that a value never read cannot pass for the expected 0.
struct Stored {
    std::set<std::string> photos;
    std::int64_t without_boxes = -1;
    std::int64_t orphan_boxes = -1;
};

// Opening the state here is itself a check, as it must succeed on whatever the killed process left
// on disk.
Stored read_stored(const fs::path& dir) {
    auto state = quillo_test::open_ingest_state(dir / "app");
    quillo_test::IngestDb db{state};
    Stored s;
    // The IS NOT NULL matters: in SQL, NOT IN against a list holding a NULL is never true, so a
    // single such row would make this count 0 whatever was stored.
    s.without_boxes = db.count(
        "SELECT COUNT(*) FROM images WHERE catalog = 'Cat' AND id NOT IN (SELECT image_id FROM detections WHERE "
        "image_id IS NOT NULL)");
    s.orphan_boxes = db.count("SELECT COUNT(*) FROM detections WHERE image_id NOT IN (SELECT id FROM images)");
    auto w = state.writer->lock();
    auto rows = w->query("SELECT lr_id FROM images WHERE catalog = 'Cat'");
    if (rows)
        (void)rows->for_each([&](const quillo_core::db::Row& r) {
            s.photos.insert(r.str(0));
            return true;
        });
    return s;
}

}  // namespace

TEST(DirectRunCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = quillo_test::open_ingest_state(fs::path(dir) / "app");
    quillo_test::load_tiny_detector(state);
    // Sent only after the database is open and the detector loaded, so that the parent's delay is
    // spent in the run and not in the setup.
    quillo_test::tell_parent("ready");
    run_all(state, dir, 7);
    ::_exit(0);
}

TEST(DirectRunCrash, TenKillsLeaveEachPhotoWholeOrAbsentAndTheResumedRunStoresThemAll) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    QUILLO_NEED_FIXTURES(lrt::missing_lrcat_tools());
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    fs::create_directories(dir / "app");
    // One picture serves every photo. It has to yield at least one box, since a stored photo
    // without boxes counts as a failure.
    const auto f = quillo_test::textured_frame(900, 600, 220);
    const auto jpeg = fixtures::encode_jpeg(f.rgba, 900, 600);
    std::ofstream(dir / "p.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    ASSERT_TRUE(lrt::make_catalog(dir / "cat", {"--photos", std::to_string(kPhotos), "--lrprev-jpegs",
                                                (dir / "p.jpg").string(), "--lrprev-count", std::to_string(kPhotos)},
                                  "Cat"));
    // The photos with a preview, by the previews database itself.
    std::set<std::string> with_preview;
    for (const auto& r : lrt::cli_rows(catalog_in(dir.path()),
                                       "ATTACH '" + (dir / "cat" / "Cat Previews.lrdata" / "previews.db").string() +
                                           "' AS p; SELECT i.id_global AS id FROM Adobe_images i JOIN p.ImageCacheEntry "
                                           "e ON e.imageId = i.id_local"))
        with_preview.insert(r["id"].get<std::string>());
    // Guards against an empty proof: with few previews the final comparison would say little.
    ASSERT_GT(with_preview.size(), 100u);

    // A fixed seed, so the delays are drawn from the same random sequence each time; where a kill
    // lands in the run still varies with the machine's speed.
    std::mt19937 rng(49);
    std::uniform_int_distribution<int> delay_ms(150, 2500);
    int killed = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            quillo_test::CrashChild child("DirectRunCrashChild.Run", {{kDirEnv, dir.path().string()}});
            ASSERT_TRUE(child.wait_for_line("ready"));
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
            child.kill();
            // A child that finished before its delay ran out was not cut short and is not counted.
            killed += child.killed_by_signal() ? 1 : 0;
        }
        // Read after the child's block has ended, since DuckDB lets only one process at a time
        // open a file for writing.
        const Stored s = read_stored(dir.path());
        EXPECT_EQ(s.without_boxes, 0) << "a photo stored without its boxes";
        EXPECT_EQ(s.orphan_boxes, 0) << "boxes stored without their photo";
        // A partial run may hold any number of photos, even none, but only ones that have a
        // preview.
        for (const auto& id : s.photos) EXPECT_TRUE(with_preview.contains(id)) << id;
    }
    EXPECT_GT(killed, 0) << "no run was cut short";

    // Started again, the run resumes and ends with every photo stored.
    {
        // The block closes this state before read_stored opens the same database again.
        auto state = quillo_test::open_ingest_state(dir / "app");
        quillo_test::load_tiny_detector(state);
        run_all(state, dir.path(), 99);
        EXPECT_EQ(state.batches->batch.get().status, BatchStatus::done);
    }
    const Stored s = read_stored(dir.path());
    for (const auto& id : with_preview) EXPECT_TRUE(s.photos.contains(id)) << "missing " << id;
    // Together with the loop above, equal sizes mean equal sets: nothing missing and nothing
    // extra.
    EXPECT_EQ(s.photos.size(), with_preview.size());
    EXPECT_EQ(s.without_boxes, 0);
    EXPECT_EQ(s.orphan_boxes, 0);
}
