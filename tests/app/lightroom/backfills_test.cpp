#include "app/lightroom/backfills.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/analysis/identify_session.h"
#include "core/migrations/settings.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/core/lightroom/lrcat_fixture.h"

using nlohmann::json;
namespace fs = std::filesystem;
namespace lrt = quillo_test::lrcat;

namespace {

struct CatalogBackfills : quillo_test::batch::BatchFixture {
    fs::path catalog;
    json times;   // id_global -> captureTime as the catalog holds it
    json places;  // id_global -> location as the catalog holds it

    void SetUp() override {
        BatchFixture::SetUp();
        QUILLO_NEED_FIXTURES(lrt::missing_lrcat_tools());
        auto made = lrt::make_catalog(tmp / "cat", {"--photos", "1200", "--folders", "20", "--no-previews"}, "Birds");
        ASSERT_TRUE(made);
        catalog = *made;
        for (const auto& r : lrt::cli_rows(catalog, "SELECT id_global, captureTime FROM Adobe_images "
                                                   "WHERE id_global IS NOT NULL"))
            times[r["id_global"].get<std::string>()] = r["captureTime"];
        for (const auto& r : lrt::cli_rows(catalog, "SELECT i.id_global, l.value AS location FROM Adobe_images i "
                                                   "JOIN AgHarvestedIptcMetadata m ON m.image = i.id_local "
                                                   "JOIN AgInternedIptcLocation l ON l.id_local = m.locationRef"))
            places[r["id_global"].get<std::string>()] = r["location"];
        ASSERT_GE(times.size(), 1200u);
        // Every photo stored without date or place; the first one placed by hand.
        exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', '" + catalog.string() + "', 'lightroom')");
        std::string values;
        std::int64_t id = 0;
        for (const auto& [gid, _] : times.items()) {
            values += fmt::format("{}({}, '{}', 'Birds', {}, {})", id ? "," : "", id + 1, gid, id == 0 ? "TRUE" : "NULL",
                                  id == 0 ? "'By hand'" : "NULL");
            ++id;
        }
        exec("INSERT INTO images (id, lr_id, catalog, location_manual, location) VALUES " + values);
    }

    bool cache_holds(const fs::path& path) {
        return state.identify->catalog_places_cache.with(
            [&](auto& c) { return c.has_value() && c->first == path.string() && c->second != nullptr; });
    }
    std::string setting(const std::string& key) {
        auto w = state.writer->lock();
        return quillo_core::database_migrations::get_setting(*w, key, "(none)");
    }
    // lr_id -> captured_at text, location.
    std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> stored() {
        auto w = state.writer->lock();
        auto rows = w->query("SELECT lr_id, CAST(captured_at AS VARCHAR), location FROM images");
        std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> out;
        EXPECT_TRUE(rows);
        if (rows)
            (void)rows->for_each([&](const auto& r) {
                out[r.str(0)] = {r.opt_str(1), r.opt_str(2)};
                return true;
            });
        return out;
    }
    // What DuckDB makes of the catalog's text.
    std::optional<std::string> cast_of(const json& t) {
        if (!t.is_string()) return std::nullopt;
        auto w = state.writer->lock();
        return w->query_str("SELECT CAST(TRY_CAST(? AS TIMESTAMP) AS VARCHAR)",
                            quillo_core::db::params(t.get<std::string>()))
            .value_or(std::nullopt);
    }
};

}  // namespace

TEST_F(CatalogBackfills, StoredPhotosTakeTheCatalogsDatesAndPlacesOnce) {
    const auto before = lrt::folder_state(catalog.parent_path());
    EXPECT_GT(quillo_tauri::lrcat::run_lr_place_backfill(state), 1000u);
    const std::uint64_t dated = quillo_tauri::lrcat::run_lr_date_backfill(state);
    EXPECT_EQ(setting("lr_places_from_lrcat_v1:Birds"), "1");
    EXPECT_EQ(setting("lr_dates_from_lrcat_v1:Birds"), "1");
    std::uint64_t want_dated = 0;
    for (const auto& [id, row] : stored()) {
        const auto want = cast_of(times[id]);
        want_dated += want.has_value();
        EXPECT_EQ(row.first, want) << id;
        if (id == times.begin().key()) {
            EXPECT_EQ(row.second, "By hand");
        } else if (places.contains(id) && places[id].is_string() &&
                   places[id].get<std::string>().find_first_not_of(' ') != std::string::npos) {
            EXPECT_EQ(row.second, places[id].get<std::string>()) << id;
        }
    }
    EXPECT_EQ(dated, want_dated);
    EXPECT_GT(want_dated, 1000u);
    EXPECT_EQ(lrt::folder_state(catalog.parent_path()), before);

    // Marked: a photo that arrives later without a date is not repaired, and
    // the catalog is not even opened (a file that is no catalog says nothing).
    exec("UPDATE images SET captured_at = NULL WHERE id = 2");
    fs::rename(catalog, tmp / "kept.lrcat");
    { std::ofstream(catalog) << "not a catalog"; }
    testing::internal::CaptureStderr();
    EXPECT_EQ(quillo_tauri::lrcat::run_lr_date_backfill(state), 0u);
    EXPECT_EQ(quillo_tauri::lrcat::run_lr_place_backfill(state), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CatalogBackfills, AMissingCatalogIsRepairedAtTheNextStart) {
    fs::rename(catalog, tmp / "away.lrcat");
    testing::internal::CaptureStderr();
    EXPECT_EQ(quillo_tauri::lrcat::run_lr_date_backfill(state), 0u);
    EXPECT_EQ(quillo_tauri::lrcat::run_lr_place_backfill(state), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(setting("lr_dates_from_lrcat_v1:Birds"), "(none)");
    EXPECT_EQ(setting("lr_places_from_lrcat_v1:Birds"), "(none)");
    // A marker that is not exactly "1" leaves the catalog due.
    exec("INSERT INTO settings (key, value) VALUES ('lr_dates_from_lrcat_v1:Birds', 'true')");
    fs::rename(tmp / "away.lrcat", catalog);
    EXPECT_GT(quillo_tauri::lrcat::run_lr_date_backfill(state), 1000u);
    EXPECT_EQ(setting("lr_dates_from_lrcat_v1:Birds"), "1");
}

TEST_F(CatalogBackfills, AFailedWriteLeavesItsChunkAbsentAndTheCatalogDue) {
    // The catalog repeats capture times, so every chunk of 500 meets a
    // duplicate under this index: each chunk fails after some of its rows
    // were written, and none of them may stay.
    exec("CREATE UNIQUE INDEX one_date ON images (captured_at)");
    EXPECT_EQ(quillo_tauri::lrcat::run_lr_date_backfill(state), 0u);
    EXPECT_EQ(setting("lr_dates_from_lrcat_v1:Birds"), "(none)");
    for (const auto& [id, row] : stored()) EXPECT_FALSE(row.first) << id;
    exec("DROP INDEX one_date");
    EXPECT_GT(quillo_tauri::lrcat::run_lr_date_backfill(state), 1000u);
    EXPECT_EQ(setting("lr_dates_from_lrcat_v1:Birds"), "1");
}

TEST_F(CatalogBackfills, OnlyLightroomCatalogsInCanonicalKind) {
    exec("UPDATE catalogs SET kind = 'Lightroom'");
    EXPECT_EQ(quillo_tauri::lrcat::run_lr_date_backfill(state), 0u);
    EXPECT_EQ(setting("lr_dates_from_lrcat_v1:Birds"), "(none)");
    exec("UPDATE catalogs SET kind = NULL");
    EXPECT_GT(quillo_tauri::lrcat::run_lr_date_backfill(state), 1000u);
}

TEST_F(CatalogBackfills, PlacesReuseOneLiveConnectionPerPath) {
    auto& cache = state.identify->catalog_places_cache;
    const std::vector<std::string> ids{times.begin().key()};
    ASSERT_TRUE(quillo_tauri::lrcat::catalog_places(cache, catalog.string(), ids));
    sqlite3* first = cache.with([](auto& c) { return c ? c->second.get() : nullptr; });
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(quillo_tauri::lrcat::catalog_places(cache, catalog.string(), ids));
    EXPECT_EQ(cache.with([](auto& c) { return c ? c->second.get() : nullptr; }), first);
    // Another path replaces it; one that cannot be opened leaves none.
    EXPECT_FALSE(quillo_tauri::lrcat::catalog_places(cache, (tmp / "nope.lrcat").string(), ids));
    EXPECT_FALSE(cache.with([](auto& c) { return c.has_value(); }));
    EXPECT_FALSE(fs::exists(tmp / "nope.lrcat"));
}

TEST_F(CatalogBackfills, AOnePhotoPlaceIsAnsweredWhileARepairReads) {
    // The repair's read of every photo is held inside, its connection in
    // hand; the plug-in's read of one photo of the same catalog still
    // answers, with the catalog's place.
    std::promise<void> reading;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    quillo_tauri::lrcat::set_catalog_places_read_hook_for_tests([&](std::size_t n) {
        if (n > 1 && !entered.exchange(true)) {
            reading.set_value();
            released.wait();
        }
    });
    std::uint64_t placed = 0;
    std::thread repair([&] { placed = quillo_tauri::lrcat::run_lr_place_backfill(state); });
    // Lets the repair go on and waits for it, however the checks end.
    struct Finish {
        std::promise<void>& release;
        std::thread& repair;
        void operator()() {
            try {
                release.set_value();
            } catch (const std::future_error&) {
            }
            if (repair.joinable()) repair.join();
            quillo_tauri::lrcat::set_catalog_places_read_hook_for_tests({});
        }
        ~Finish() { (*this)(); }
    } finish{release, repair};
    ASSERT_EQ(reading.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    std::string one;
    for (const auto& [gid, location] : places.items())
        if (location.is_string()) {
            one = gid;
            break;
        }
    ASSERT_FALSE(one.empty());
    auto answer = std::async(std::launch::async, [&] {
        return quillo_tauri::lrcat::catalog_places(state.identify->catalog_places_cache, catalog.string(), {one});
    });
    // Bounded only so that a read stuck behind the repair fails the test
    // instead of hanging it.
    const bool answered = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the one-photo read waited behind the repair's";
    finish();
    auto got = answer.get();
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->contains(one));
    EXPECT_EQ(got->at(one).location, places[one].get<std::string>());
    quillo_tauri::lrcat::set_catalog_places_read_hook_for_tests({});
    EXPECT_GT(placed, 1000u);
    EXPECT_EQ(setting("lr_places_from_lrcat_v1:Birds"), "1");
    // One connection is kept afterwards, not one per reader.
    EXPECT_TRUE(cache_holds(catalog));
}
