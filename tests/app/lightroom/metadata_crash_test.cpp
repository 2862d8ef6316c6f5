// A metadata refresh of a catalog killed at random points: the database
// always opens, and each photo holds either all of the catalog's new
// values or all of its old ones, never its new rating beside its old
// position. Run again, the refresh gives every photo the catalog's values.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "app/batch/batch_state.h"
#include "app/lightroom/direct_run.h"
#include "app/lightroom/lrcat_metadata.h"
#include "app/sources/sources_context.h"
#include "core/db/duckdb.h"
#include "support/crash_child.h"
#include "support/test_support.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/core/lightroom/lrcat_fixture.h"

namespace {

using namespace quillo_tauri::server;
namespace fs = std::filesystem;
namespace lrt = quillo_test::lrcat;

constexpr const char* kDirEnv = "QUILLO_METADATA_CRASH_DIR";
constexpr int kPhotos = 2500;

fs::path catalog_in(const fs::path& dir) { return dir / "cat" / "Cat.lrcat"; }

BatchState run_metadata(ServerState& state, const fs::path& dir, std::uint64_t seq) {
    state.batches->batch.with([&](BatchState& b) {
        b = BatchState{};
        b.kind = "lr";
        b.status = BatchStatus::running;
        b.seq = seq;
    });
    run_lrcat_scan(SourcesContext(state), LrcatScanArgs{"Cat", catalog_in(dir).string(), "metadata", {}, seq});
    return state.batches->batch.get();
}

struct PhotoRow {
    std::optional<std::int64_t> rating;
    bool lat_null = false, lon_null = false;
};

std::map<std::string, PhotoRow> read_photos(const fs::path& dir) {
    auto state = quillo_test::open_ingest_state(dir / "app");
    std::map<std::string, PhotoRow> out;
    auto w = state.writer->lock();
    auto rows = w->query("SELECT lr_id, rating, lat IS NULL, lon IS NULL FROM images WHERE catalog = 'Cat'");
    EXPECT_TRUE(rows) << "the database opens and reads after the kill";
    if (rows)
        (void)rows->for_each([&](const quillo_core::db::Row& r) {
            out[r.str(0)] = PhotoRow{r.opt_i64(1), r.opt_bool(2).value_or(false), r.opt_bool(3).value_or(false)};
            return true;
        });
    return out;
}

}  // namespace

TEST(MetadataCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
    auto state = quillo_test::open_ingest_state(fs::path(dir) / "app");
    // The refresh's own progress, told as it moves ("progress done/total"),
    // so that the parent kills it inside a tranche however fast it runs.
    std::jthread relay([&state](std::stop_token stop) {
        std::pair<std::uint64_t, std::uint64_t> told{0, 0};
        while (!stop.stop_requested()) {
            const BatchState b = state.batches->batch.get();
            if (b.total > 0 && std::pair{b.done, b.total} != told) {
                told = {b.done, b.total};
                quillo_test::tell_parent(fmt::format("progress {}/{}", b.done, b.total));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    quillo_test::tell_parent("ready");
    run_metadata(state, dir, 7);
    relay.request_stop();
    relay.join();
    quillo_test::tell_parent("finished");
    ::_exit(0);
}

TEST(MetadataCrash, TenKillsLeaveEachPhotoWithAllOfItsOldOrAllOfItsNewValues) {
    if (std::getenv(kDirEnv)) GTEST_SKIP();
    QUILLO_NEED_FIXTURES(lrt::missing_lrcat_tools());
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    fs::create_directories(dir / "app");
    ASSERT_TRUE(lrt::make_catalog(dir / "cat", {"--photos", std::to_string(kPhotos), "--no-previews", "--folders", "20"},
                                  "Cat"));
    const fs::path catalog = catalog_in(dir.path());

    // Every photo is known with rating 0 and a position; the sqlite3 tool
    // then gives the catalog ratings 1 to 5 and removes every position.
    std::vector<std::string> ids;
    for (const auto& r : lrt::cli_rows(catalog, "SELECT id_global FROM Adobe_images ORDER BY id_local"))
        ids.push_back(r["id_global"].get<std::string>());
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kPhotos));
    {
        auto state = quillo_test::open_ingest_state(dir / "app");
        auto w = state.writer->lock();
        auto app = quillo_core::db::Appender::create(w.conn(), "images");
        ASSERT_TRUE(app);
        for (const char* col : {"lr_id", "catalog", "lat", "lon", "rating"}) ASSERT_TRUE(app->add_column(col));
        for (const auto& id : ids) ASSERT_TRUE(app->append_row(id, std::string("Cat"), 10.0, 20.0, 0));
        ASSERT_TRUE(app->close());
    }
    ASSERT_TRUE(quillo_test::command_output(
        {"sqlite3", catalog.string(),
         "UPDATE Adobe_images SET rating = 1 + id_local % 5; DELETE FROM AgHarvestedExifMetadata"}));
    std::map<std::string, std::int64_t> rating_of;
    for (const auto& r : lrt::cli_rows(catalog, "SELECT id_global, rating FROM Adobe_images"))
        rating_of[r["id_global"].get<std::string>()] = r["rating"].get<std::int64_t>();

    // Checks every photo and answers how many hold the new values.
    auto check = [&](const std::map<std::string, PhotoRow>& photos) {
        EXPECT_EQ(photos.size(), static_cast<std::size_t>(kPhotos)) << "a photo was lost or added";
        std::size_t updated = 0;
        for (const auto& [id, p] : photos) {
            EXPECT_EQ(p.lat_null, p.lon_null) << id;
            const bool is_new = p.rating == rating_of.at(id);
            EXPECT_TRUE(is_new || p.rating == 0) << id << ": rating " << p.rating.value_or(-1);
            EXPECT_EQ(p.lat_null, is_new) << id << ": the rating and the position of one refresh part ways";
            updated += is_new ? 1 : 0;
        }
        return updated;
    };

    auto reset = [&] {
        // The next run starts from the old values again.
        auto state = quillo_test::open_ingest_state(dir / "app");
        auto w = state.writer->lock();
        ASSERT_TRUE(w->exec("UPDATE images SET rating = 0, lat = 10.0, lon = 20.0 WHERE catalog = 'Cat'"));
    };
    const std::string total = fmt::format("/{}", kPhotos);
    auto progress = [&](std::uint64_t done) { return fmt::format("progress {}{}", done, total); };

    // A first refresh runs to its end: the time its tranches take here, as
    // the parent sees its progress, sets how late a kill may come and still
    // land inside one.
    std::chrono::milliseconds tranche_ms{1};
    {
        quillo_test::CrashChild child("MetadataCrashChild.Run", {{kDirEnv, dir.path().string()}});
        ASSERT_TRUE(child.wait_for_line("ready"));
        ASSERT_TRUE(child.wait_for_line(progress(0)));
        auto last = std::chrono::steady_clock::now();
        for (std::uint64_t done = kLrcatMetadataTranche; done < static_cast<std::uint64_t>(kPhotos);
             done += kLrcatMetadataTranche) {
            ASSERT_TRUE(child.wait_for_line(progress(done)));
            const auto now = std::chrono::steady_clock::now();
            tranche_ms = std::max(tranche_ms, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
            last = now;
        }
        ASSERT_TRUE(child.wait_for_line("finished"));
        child.kill();
    }
    EXPECT_EQ(check(read_photos(dir.path())), static_cast<std::size_t>(kPhotos));
    reset();
    std::cout << "a tranche of " << kLrcatMetadataTranche << " photos: " << tranche_ms.count() << " ms\n";

    // Each kill comes at a random moment after the start of a random
    // tranche, within the time a tranche takes (half of it in the last,
    // shorter one).
    std::mt19937 rng(103);
    const std::uint64_t tranches = (kPhotos + kLrcatMetadataTranche - 1) / kLrcatMetadataTranche;
    std::uniform_int_distribution<std::uint64_t> pick_tranche(0, tranches - 1);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    int cut_short = 0, cut_midway = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::uint64_t tranche = pick_tranche(rng);
        const double span = static_cast<double>(tranche_ms.count()) * (tranche + 1 == tranches ? 0.5 : 1.0);
        const auto delay = std::chrono::microseconds(static_cast<std::int64_t>(within(rng) * span * 1000.0));
        {
            quillo_test::CrashChild child("MetadataCrashChild.Run", {{kDirEnv, dir.path().string()}});
            ASSERT_TRUE(child.wait_for_line(progress(tranche * kLrcatMetadataTranche)));
            std::this_thread::sleep_for(delay);
            child.kill();
            const bool finished = std::ranges::find(child.lines(), std::string("finished")) != child.lines().end();
            cut_short += child.killed_by_signal() && !finished ? 1 : 0;
        }
        const std::size_t updated = check(read_photos(dir.path()));
        if (updated > 0 && updated < static_cast<std::size_t>(kPhotos)) ++cut_midway;
        reset();
    }
    EXPECT_GT(cut_short, 0) << "no refresh was cut short";
    std::cout << "kills that cut the refresh short: " << cut_short << "/10, between two tranches' commits: "
              << cut_midway << "/10\n";

    // Run again to its end, it gives every photo the catalog's values.
    {
        auto state = quillo_test::open_ingest_state(dir / "app");
        const BatchState b = run_metadata(state, dir.path(), 99);
        EXPECT_EQ(b.status, BatchStatus::done);
        EXPECT_EQ(b.done, static_cast<std::uint64_t>(kPhotos));
    }
    EXPECT_EQ(check(read_photos(dir.path())), static_cast<std::size_t>(kPhotos));
}
