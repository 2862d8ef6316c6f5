// The Photos scan batch through the real batch queue and ingest road, over
// the manifest stand-in of the library, with renders in this process.
#include "app/photos/apple_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/analysis/identify_session.h"
#include "app/analysis/skip_log.h"
#include "app/batch/batch_resume.h"
#include "app/batch/dispatch.h"
#include "app/batch/rerun.h"
#include "app/images/thumb_cache.h"
#include "app/photos/apple_workers.h"
#include "app/photos/photos_state.h"
#include "app/runtime/events.h"
#include "app/wiring/state.h"
#include "core/db/duckdb.h"
#include "support/eventually.h"
#include "support/migrated_db.h"
#include "support/darknet_library.h"
#include "support/test_support.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/photos/photos_standin.h"

namespace {

using namespace quillo_tauri::server;
namespace ap = quillo_tauri::server::apple_photos;
namespace db = quillo_core::db;
namespace fs = std::filesystem;
using quillo_test::eventually;
using Json = nlohmann::json;

// Runs Photos scans through the real queue: a manifest library feeds the workers, and the tests
// read back the database, the journal, the thumbnail cache and the batch state. AppleScanTest owns
// the ServerState; library() installs a manifest, then scan() queues work, dispatches it and waits
// until the batch has settled. Tests that pause a scan or make it fail queue it by hand and steer
// or watch it through the shared BatchState, as scan() would wait for an end. The plain tests near
// the top call the settings, retirement and planning functions directly, without a queue.
Json asset(const std::string& id, double modified, Json extra = Json::object()) {
    Json a{{"id", id}, {"created", 1700000000.25}, {"modified", modified}, {"width", 1600}, {"height", 1200}};
    a.update(extra);
    return a;
}

// The stand-in library, whose image requests for one asset throw: what a
// framework call that fails unexpectedly does inside a scan's worker.
class ThrowingKit final : public quillo_tauri::platform::PhotoKit {
public:
    // bad is the one identifier whose image requests throw; calls about other assets reach the
    // inner library.
    ThrowingKit(std::shared_ptr<quillo_tauri::platform::PhotoKit> inner, std::string bad)
        : inner_(std::move(inner)), bad_(std::move(bad)) {}
    int authorization_status() override { return inner_->authorization_status(); }
    void request_authorization(std::function<void(int)> h) override { inner_->request_authorization(std::move(h)); }
    std::vector<quillo_tauri::platform::PkAsset> fetch_images() override { return inner_->fetch_images(); }
    std::vector<quillo_tauri::platform::PkAsset> fetch_assets(std::span<const std::string> ids) override {
        return inner_->fetch_assets(ids);
    }
    std::vector<quillo_tauri::platform::PkCollection> top_level_collections() override {
        return inner_->top_level_collections();
    }
    std::vector<quillo_tauri::platform::PkCollection> collections_in(const std::string& f) override {
        return inner_->collections_in(f);
    }
    std::vector<quillo_tauri::platform::PkCollection> fetch_albums(std::span<const std::string> ids) override {
        return inner_->fetch_albums(ids);
    }
    std::vector<std::string> album_members(const std::string& a) override { return inner_->album_members(a); }
    std::int64_t request_image(const std::string& id, std::uint32_t side, const quillo_tauri::platform::PkImageOptions& o,
                               bool cm, quillo_tauri::platform::PkImageHandler h) override {
        // Thrown before the inner call, so the handler never runs: the worker meets an exception,
        // not the callback of a failed render.
        if (id == bad_) throw std::runtime_error("image request failed");
        return inner_->request_image(id, side, o, cm, std::move(h));
    }
    void cancel_image_request(std::int64_t r) override { inner_->cancel_image_request(r); }
    void request_image_data(const std::string& id,
                            const std::function<void(const std::vector<std::uint8_t>*)>& h) override {
        // The data request throws as well, so a worker that turned from one kind of request to the
        // other would still get no picture.
        if (id == bad_) throw std::runtime_error("image request failed");
        inner_->request_image_data(id, h);
    }
    std::vector<int> resource_types(const std::string& id) override { return inner_->resource_types(id); }
    void start_caching(std::span<const std::string> ids, std::uint32_t side,
                       const quillo_tauri::platform::PkImageOptions& o) override {
        inner_->start_caching(ids, side, o);
    }
    void stop_caching(std::span<const std::string> ids, std::uint32_t side,
                      const quillo_tauri::platform::PkImageOptions& o) override {
        inner_->stop_caching(ids, side, o);
    }
    bool perform_changes(const quillo_tauri::platform::PkChangeBlock& b) override { return inner_->perform_changes(b); }

private:
    std::shared_ptr<quillo_tauri::platform::PhotoKit> inner_;
    std::string bad_;
};

// The order of the members matters. The environment is set before the state is made, and
// destruction runs in reverse, so the state goes first, then the environment, the folder and the
// home.
struct AppleScanTest : ::testing::Test {
    const fs::path fixtures = quillo_test::fixtures_dir();  // read before the isolated home replaces HOME
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    // The value 0 selects rendering in this process, as the settings table below shows, so the kit
    // installed here is the one that serves the renders.
    quillo_test::ScopedEnv in_process{"QUILLO_APPLE_HELPER", "0"};
    quillo_test::ScopedEnv no_ladder{"QUILLO_APPLE_LADDER", nullptr};
    ServerState state;
    std::shared_ptr<quillo_tauri::platform::ManifestPhotoKit> kit;
    std::uint64_t last_seq = 0;

    void SetUp() override {
        state = quillo_test::open_ingest_state(tmp.path());
        quillo_test::load_tiny_detector(state);
        fs::create_directories(state.data_dir);
    }
    void TearDown() override {
        // Work still running in the background shows as extra owners of batches. Waiting until two
        // at most are left keeps it from using the database or the temporary folder while they are
        // taken down.
        ASSERT_TRUE(eventually([&] { return state.batches.use_count() <= 2; }));
    }

    // Replaces the kit and the access object but leaves the database as it is, so a second call
    // within a test plays a change made in Photos between two scans.
    void library(Json assets, Json collections = Json::array(), int status = 3) {
        fs::create_directories(tmp / "lib");
        kit = quillo_test::load_standin(tmp / "lib",
                                        Json{{"status", status}, {"assets", assets}, {"collections", collections}});
        ASSERT_TRUE(kit);
        state.photos->access = std::make_shared<ap::PhotoKitAccess>(kit);
    }

    // Gives a copy made inside the guard, so the fields a caller reads from it belong to the same
    // moment.
    BatchState batch() {
        return state.batches->batch.with([](const BatchState& b) { return b; });
    }
    // Queues the work and waits until its batch is settled.
    BatchState scan(QueuedWork work) {
        // Taken before the work is queued. Without it the wait below could end at once on the
        // previous scan, whose status is already done.
        const std::uint64_t before = batch().seq;
        enqueue_batch_in_chain(state, "apple", "Photos", std::move(work), std::nullopt);
        try_dispatch_next(state);
        // A paused batch never meets this condition, so scan() suits work that is expected to end.
        // The rerun flag is waited for as well, since the status alone does not show that the run
        // has let go.
        EXPECT_TRUE(eventually([&] {
            auto b = batch();
            return b.seq != before && b.kind == "apple" &&
                   (b.status == BatchStatus::done || b.status == BatchStatus::cancelled) &&
                   !state.identify->processing_progress.with([](const ProcessingProgress& p) { return p.rerun_active; });
        }));
        return batch();
    }
    BatchState full_scan() { return scan(AppleScan{"Photos", std::nullopt}); }

    // Gives -1 when the query fails or yields no value, which no COUNT can return, so a broken
    // query does not pass for zero. The writer lock is held during the query.
    std::int64_t count(const std::string& sql, const db::Params& p = {}) {
        auto w = state.writer->lock();
        auto r = w->query_i64(sql, p);
        EXPECT_TRUE(r) << sql;
        return r && *r ? **r : -1;
    }
    std::vector<std::string> strings(const std::string& sql) {
        std::vector<std::string> out;
        auto w = state.writer->lock();
        auto rows = w->query(sql);
        EXPECT_TRUE(rows) << sql;
        if (rows)
            (void)rows->for_each([&](const db::Row& r) {
                out.push_back(r.str(0));
                return true;
            });
        return out;
    }
    fs::path cached(const std::string& lr_id, bool display) {
        return images::thumb_path_for(state.thumbnails_dir, images::cache_key(lr_id), display);
    }
    // Puts a file at both paths of the photo, the display one and the other. The content is not a
    // picture, as the tests only look at whether the files exist.
    void put_cached(const std::string& lr_id) {
        for (bool display : {false, true}) {
            fs::create_directories(cached(lr_id, display).parent_path());
            std::ofstream(cached(lr_id, display)) << "jpeg";
        }
    }
};

TEST(AppleWorkerSettings, EnvironmentReadings) {
    struct Case {
        const char* value;
        std::uint64_t window;
        bool in_process;
        bool ladder;
    };
    // Three functions read the same texts differently. "0" means in process; "1" turns the ladder
    // on and is also a window of 1; "512" is accepted whole, while "513" gives 0 and is not cut
    // down to 512. The text must match exactly: "00" does not select in-process rendering, and a
    // sign or a leading space makes the number invalid.
    const Case cases[] = {
        {nullptr, 0, false, false}, {"", 0, false, false},   {"0", 0, true, false},    {"1", 1, false, true},
        {"00", 0, false, false},    {"false", 0, false, false}, {"512", 512, false, false}, {"513", 0, false, false},
        {"600", 0, false, false},   {"abc", 0, false, false}, {"-1", 0, false, false},  {" 5", 0, false, false},
        {"+5", 0, false, false},    {"99999", 0, false, false},
    };
    for (const auto& c : cases) {
        // The unset case is a null pointer, which must not be turned into a std::string, so it
        // gets a label of its own.
        const std::string label = c.value ? c.value : "(unset)";
        EXPECT_EQ(ap::apple_prefetch_window(c.value), c.window) << label;
        EXPECT_EQ(ap::apple_render_in_process(c.value), c.in_process) << label;
        EXPECT_EQ(ap::apple_ladder_enabled(c.value), c.ladder) << label;
    }
}

TEST(AppleWorkerSettings, ARealRenditionHasALongSideOf800) {
    auto frame = [](std::uint32_t w, std::uint32_t h) {
        // The buffer holds four bytes whatever the size, so the verdict can rest on the width and
        // height alone.
        return ap::Rendered{ap::Rendered::Frame{std::vector<std::uint8_t>(4), w, h, false}};
    };
    EXPECT_TRUE(ap::is_real_rendition(frame(800, 600)));
    EXPECT_TRUE(ap::is_real_rendition(frame(533, 800)));
    EXPECT_FALSE(ap::is_real_rendition(frame(640, 480)));
    // This frame has more pixels than the 533 by 800 one and still fails, so what counts is the
    // long side, not the area.
    EXPECT_FALSE(ap::is_real_rendition(frame(799, 799)));
    EXPECT_FALSE(ap::is_real_rendition(ap::Rendered{ap::Rendered::Unavailable{true, true}}));
}

TEST(AppleRetirementGuard, OnlyAFullTrustworthyListingRetires) {
    // listed is the length of the current listing, known the number of stored photos and lost
    // those of them it lacks. An empty why means that the retirement may go ahead.
    struct Case {
        const char* name;
        int status;
        std::size_t listed, lost, known;
        std::optional<std::string> why;
    };
    // Losing 5 of 10 is refused and 4 of 10 allowed, yet 5 of 5 passes while the listing still has
    // other assets, so the share rule spares small catalogs. An empty listing is refused even for
    // 4 known photos, and under status 4 or 2 the loss of a single photo is enough.
    const Case cases[] = {
        {"nothing lost", 3, 0, 0, 12, std::nullopt},
        {"empty listing", 3, 0, 4, 4, "source_vanished: 4"},
        {"limited access", 4, 3, 37, 40, "source_limited_access: 37/40"},
        {"limited access, small loss", 4, 39, 1, 40, "source_limited_access: 1/40"},
        {"denied with a listing", 2, 5, 1, 6, "source_limited_access: 1/6"},
        {"half of ten", 3, 5, 5, 10, "source_mass_loss: 5/10"},
        {"most of many", 3, 100, 900, 1000, "source_mass_loss: 900/1000"},
        {"under half of ten", 3, 6, 4, 10, std::nullopt},
        {"all of few", 3, 2, 5, 5, std::nullopt},
        {"one of many", 3, 99, 1, 100, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ap::implausible_retirement(c.status, c.listed, c.lost, c.known), c.why) << c.name;
}

// A rescan's plan of a 5,000-photo catalog (enough for the index to grow
// several times) against DuckDB's anti-joins of the same listing: edited,
// added, deleted and listed-twice photos, one stored without a time (read
// as 0) and one asset without one. A targeted plan takes every listed asset.
TEST(AppleRescanPlan, AgreesWithDuckDbAntiJoins) {
    quillo_test::MigratedDb m;
    constexpr int kStored = 5000;
    ASSERT_TRUE(m.c.execute("INSERT INTO catalogs (name, path, kind) VALUES ('Apple Photos', '', 'apple'), "
                            "('Other', '/x', 'folder')"));
    ASSERT_TRUE(m.c.execute("INSERT INTO images (lr_id, catalog, lr_path, file_mtime) SELECT 'ap:' || i || '/L0/001', "
                            "'Apple Photos', '', CASE WHEN i = 7 THEN NULL ELSE 1000 + i END FROM range(?) t(i)",
                            db::params(kStored)));
    // Another catalog's photo is nobody's concern here.
    ASSERT_TRUE(m.c.execute("INSERT INTO images (lr_id, catalog, lr_path, file_mtime) VALUES ('ap:1/L0/001x', 'Other', "
                            "'/x/1', 1)"));
    std::vector<ap::AppleAsset> listing;
    // Leaves the other fields at their defaults; the identifier and the time are what the SQL
    // below compares too.
    auto add = [&](int i, std::int64_t modified) {
        ap::AppleAsset a;
        a.local_id = fmt::format("{}/L0/001", i);
        a.modified = modified;
        listing.push_back(a);
    };
    for (int i = 0; i < kStored + 25; ++i) {
        // Leaves out 3, 100, 197 and so on up to 4950: 52 stored photos that the lost list must
        // name.
        if (i % 97 == 3) continue;                               // deleted
        // Numbers 5, 216, 427 and so on get 60 more than the stored 1000 + i, so their time
        // differs and they are planned. Number 7 is stored as NULL, read as 0, and must stay out
        // of the plan.
        add(i, i == 7 ? 0 : 1000 + i + (i % 211 == 5 ? 60 : 0));  // edited, or 7 unchanged at 0
        // Number 11 is unchanged, so neither of its entries is planned. Number 5011 is new as well
        // as listed twice, so it appears twice in the plan.
        if (i % 1000 == 11) add(i, 1000 + i);                    // listed twice
    }
    add(kStored + 100, 0);  // new, without a time
    ASSERT_TRUE(m.c.exec("CREATE TEMP TABLE listing (pos INTEGER, id VARCHAR, modified BIGINT)"));
    {
        auto app = db::Appender::create(m.c, "listing");
        ASSERT_TRUE(app);
        for (std::size_t k = 0; k < listing.size(); ++k)
            ASSERT_TRUE(app->append_row(static_cast<std::int64_t>(k), listing[k].local_id, listing[k].modified));
        // Closing flushes the appended rows, which the queries below have to see.
        ASSERT_TRUE(app->close());
    }
    auto texts = [&](const std::string& sql) {
        std::vector<std::string> out;
        auto r = m.c.query(sql);
        EXPECT_TRUE(r) << sql;
        if (r)
            (void)r->for_each([&](const db::Row& row) {
                out.push_back(row.str(0));
                return true;
            });
        return out;
    };
    // The position keeps the listing's order, and a repeated entry stays repeated, so the plan is
    // compared entry by entry and not as a set.
    const auto want_plan = texts(
        "SELECT l.id FROM listing l ANTI JOIN (SELECT lr_id, COALESCE(file_mtime, 0) AS m FROM images WHERE catalog = "
        "'Apple Photos') i ON i.lr_id = 'ap:' || l.id AND i.m = l.modified ORDER BY l.pos");
    const auto want_lost = texts(
        "SELECT i.lr_id FROM images i ANTI JOIN listing l ON i.lr_id = 'ap:' || l.id WHERE i.catalog = 'Apple Photos' "
        "ORDER BY i.lr_id");
    // The rules above give 50 planned entries and 52 lost photos. The lower bounds keep the
    // comparisons from holding merely because both sides are empty.
    ASSERT_GT(want_plan.size(), 30u);
    ASSERT_GT(want_lost.size(), 30u);

    for (bool targeted : {false, true}) {
        SCOPED_TRACE(targeted ? "targeted" : "full");
        // Read anew for each pass, because plan_rescan notes in this index which photos were
        // listed. unlisted() gives the right answer only after the plan was made from the same
        // index.
        auto known = ap::read_known_photos(m.c, "Apple Photos");
        ASSERT_TRUE(known);
        EXPECT_EQ(known->size(), static_cast<std::size_t>(kStored));
        std::vector<std::string> plan;
        for (const auto& a : ap::plan_rescan(listing, *known, targeted)) plan.push_back(a.local_id);
        if (targeted) {
            // Repeated entries are kept too, so the plan is as long as the raw listing.
            EXPECT_EQ(plan.size(), listing.size());
        } else {
            EXPECT_EQ(plan, want_plan);
        }
        // The same in both modes: a targeted plan widens what is analysed, not what counts as
        // listed.
        EXPECT_EQ(known->unlisted(), want_lost);
    }
}

TEST_F(AppleScanTest, TheIcloudWaitCountsOnlyForItsOwnBatch) {
    // No scan runs here. The state is set by hand so that 7 is the batch the guards have to match.
    state.batches->batch.with([](BatchState& b) {
        b.seq = 7;
        b.status = BatchStatus::running;
    });
    auto waiting = [&] { return state.batches->batch.with([](const BatchState& b) { return b.icloud_waiting; }); };
    {
        auto one = ap::IcloudWait::begin(state, 7);
        auto two = ap::IcloudWait::begin(state, 7);
        EXPECT_EQ(waiting(), 2u);
        EXPECT_EQ(batch().to_json()["waiting"], "icloud") << batch().to_json();
        // The moved-from guard must not count down when it is destroyed; otherwise two waits would
        // be taken off three times.
        auto moved = std::move(two);
        EXPECT_EQ(waiting(), 2u);
        // Another batch's guard leaves this one alone.
        auto stale = ap::IcloudWait::begin(state, 6);
        EXPECT_EQ(waiting(), 2u);
    }
    EXPECT_EQ(waiting(), 0u);
    {
        auto w = ap::IcloudWait::begin(state, 7);
        // The count is reset under a live guard, whose end then finds 0. The value is unsigned, so
        // one more step down would wrap to a huge number.
        state.batches->batch.with([](BatchState& b) { b.icloud_waiting = 0; });
    }
    EXPECT_EQ(waiting(), 0u);  // never below zero
}

TEST_F(AppleScanTest, AFullScanStoresTheLibraryAndAnUnchangedRescanPlansNothing) {
    library(Json::array({asset("A/L0/001", 1710000000), asset("B/L0/001", 1710000001),
                         asset("C/L0/001", 0, {{"location", {48.5, 2.25}}})}));
    auto b = full_scan();
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.total, 3u);
    EXPECT_EQ(b.done, 3u);
    EXPECT_FALSE(b.icloud_to_download.has_value());  // no Photos database in this home
    // The -1 sets a missing time apart from a stored one: the third asset was listed with the time
    // 0 and must be stored as 0, not as NULL.
    EXPECT_EQ(strings("SELECT lr_id || '=' || COALESCE(file_mtime, -1) FROM images WHERE catalog = 'Photos' "
                      "ORDER BY lr_id"),
              (std::vector<std::string>{"ap:A/L0/001=1710000000", "ap:B/L0/001=1710000001", "ap:C/L0/001=0"}));
    // The session row names the scan, and its photos carry it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE catalog = 'Photos' AND source = 'apple_scan'"), 1);
    // Photos placed the third one: the asset's own position fills the gap.
    EXPECT_NEAR(static_cast<double>(count("SELECT CAST(ROUND(lat * 100) AS BIGINT) FROM images "
                                          "WHERE lr_id = 'ap:C/L0/001'")),
                4850, 1);
    // The journal ended normally: nothing is suspect at the next scan.
    std::ifstream journal(state.data_dir / "apple_inflight.log");
    std::string all((std::istreambuf_iterator<char>(journal)), {});
    EXPECT_TRUE(all.ends_with("E\n")) << all;
    // A scan that ended done must leave nothing for the next launch to resume.
    EXPECT_EQ(count("SELECT COUNT(*) FROM batch_resume"), 0);

    auto again = full_scan();
    EXPECT_EQ(again.status, BatchStatus::done);
    EXPECT_EQ(again.total, 0u);
    // Still the one session of the first scan: a scan whose plan is empty adds none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE source = 'apple_scan'"), 1);

    // An edit in Photos (a new modification time) plans that one again.
    library(Json::array({asset("A/L0/001", 1710000000), asset("B/L0/001", 1710009999),
                         asset("C/L0/001", 0, {{"location", {48.5, 2.25}}})}));
    auto edited = full_scan();
    EXPECT_EQ(edited.total, 1u);
    EXPECT_EQ(count("SELECT file_mtime FROM images WHERE lr_id = 'ap:B/L0/001'"), 1710009999);
    // The edited photo replaces its stored version, so the number of rows stays at three.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Photos'"), 3);
}

TEST_F(AppleScanTest, APhotoDeletedFromTheLibraryLeavesWithItsCachedImages) {
    library(Json::array({asset("A/L0/001", 1), asset("B/L0/001", 2), asset("C/L0/001", 3)}));
    ASSERT_EQ(full_scan().done, 3u);
    // Files for the photo that will go and for one that stays, so the checks cover the removal as
    // well as what it must leave alone.
    put_cached("ap:B/L0/001");
    put_cached("ap:A/L0/001");

    // An album scope and a re-acquisition never retire.
    library(Json::array({asset("A/L0/001", 1), asset("C/L0/001", 3)}),
            Json::array({Json{{"id", "album-1"}, {"title", "Birds"}, {"members", {"A/L0/001"}}}}));
    // Both runs see a library without B but ask about A alone, so B's absence tells them nothing
    // and its row has to stay.
    scan(AppleScan{"Photos", std::vector<std::string>{"album-1"}});
    scan(ReacquireApple{"Photos", {"A/L0/001"}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'ap:B/L0/001'"), 1);

    // A full scan may retire here: access is full, the listing is not empty, and one photo lost
    // out of three is under half.
    auto b = full_scan();
    EXPECT_EQ(b.status, BatchStatus::done);
    EXPECT_EQ(b.halted, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'ap:B/L0/001'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Photos'"), 2);
    EXPECT_FALSE(fs::exists(cached("ap:B/L0/001", false)));
    EXPECT_FALSE(fs::exists(cached("ap:B/L0/001", true)));
    EXPECT_TRUE(fs::exists(cached("ap:A/L0/001", false)));
}

TEST_F(AppleScanTest, ImplausibleListingsRetireNothing) {
    Json all = Json::array();
    for (int i = 0; i < 12; ++i) all.push_back(asset(fmt::format("P{:02}/L0/001", i), 5));
    library(all);
    ASSERT_EQ(full_scan().done, 12u);
    for (int i = 0; i < 12; ++i) put_cached(fmt::format("ap:P{:02}/L0/001", i));

    struct Case {
        const char* name;
        int count;
        int status;
        std::string why;
    };
    // Of twelve stored photos, a listing of three loses 9 and a listing of six loses exactly half,
    // which is already refused. The second case would fail the share rule too, but limited access
    // is the reason given.
    const Case cases[] = {
        {"empty listing", 0, 3, "source_vanished: 12"},
        {"limited access to three", 3, 4, "source_limited_access: 9/12"},
        {"half gone", 6, 3, "source_mass_loss: 6/12"},
    };
    for (const auto& c : cases) {
        Json some = Json::array();
        for (int i = 0; i < c.count; ++i) some.push_back(all[i]);
        // The cases follow one another on the same database. Each starts from twelve photos
        // because the one before it retired none.
        library(some, Json::array(), c.status);
        auto b = full_scan();
        EXPECT_EQ(b.status, BatchStatus::done) << c.name;
        // A refused retirement does not fail the scan: the batch ends done and the reason is left
        // in halted.
        EXPECT_EQ(b.halted, c.why) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Photos'"), 12) << c.name;
        // P11 is in none of the three listings, so it is among the photos whose files a retirement
        // would have removed.
        EXPECT_TRUE(fs::exists(cached("ap:P11/L0/001", true))) << c.name;
    }
}

TEST_F(AppleScanTest, AReacquisitionAnalysesWhatIsLeftAndRecordsTheMissing) {
    library(Json::array({asset("A/L0/001", 1), asset("B/L0/001", 2)}));
    // An earlier skip of the catalog stays through a re-acquisition.
    record_skip_detail(state, "Photos", "ap:old", "too_small", "old", "", std::nullopt);
    // Subscribed before the scan starts, so the events it sends are there to be read afterwards.
    auto events = state.events->subscribe();

    auto b = scan(ReacquireApple{"Photos", {"A/L0/001", "B/L0/001", "gone/L0/001"}});
    EXPECT_EQ(b.status, BatchStatus::done);
    // Three identifiers were asked for, but the one the library lacks is not counted in the total;
    // it goes to the skip table as source_missing.
    EXPECT_EQ(b.total, 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Photos'"), 2);
    EXPECT_EQ(strings("SELECT reason || ':' || lr_id FROM analysis_skips WHERE catalog = 'Photos' ORDER BY reason"),
              (std::vector<std::string>{"source_missing:ap:gone/L0/001", "too_small:ap:old"}));
    // A multiset, so a second update event for the same photo would make the comparison fail.
    std::multiset<std::string> updated;
    bool changed = false;
    for (;;) {
        auto r = events.try_recv();
        // Reading does not wait, so the first reply that is not an event ends the loop.
        if (r.status != Received::Status::Event) break;
        if (auto* u = std::get_if<UIEvent::ImageUpdated>(&r.event->value)) updated.insert(u->lr_id);
        if (std::holds_alternative<UIEvent::DataChanged>(r.event->value)) changed = true;
    }
    EXPECT_EQ(updated, (std::multiset<std::string>{"ap:A/L0/001", "ap:B/L0/001"}));
    EXPECT_TRUE(changed);
}

TEST_F(AppleScanTest, CloudPhotosFallBackAndAnUnrenderableOneIsSkippedOnce) {
    // One asset for each way a render can go: plainly local, held in the cloud, held in the cloud
    // with a failing download, and with a local copy of 500 px, less than the 800 a real rendition
    // needs.
    library(Json::array({asset("local/L0/001", 1), asset("cloud/L0/001", 2, {{"cloud_only", true}}),
                         asset("never/L0/001", 3, {{"cloud_fails", true}}),
                         asset("small/L0/001", 4, {{"local_side", 500}})}));
    auto b = full_scan();
    EXPECT_EQ(b.status, BatchStatus::done);
    // A photo that is skipped still counts as done, so the batch reaches its total although one of
    // the four is never stored.
    EXPECT_EQ(b.done, b.total);
    EXPECT_EQ(b.total, 4u);
    EXPECT_GE(b.icloud_fetches, 1u);
    EXPECT_EQ(b.icloud_waiting, 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'ap:cloud/L0/001'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'ap:never/L0/001'"), 0);
    // Exactly one row, so the fallback from one request to another must not record the same skip
    // again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id = 'ap:never/L0/001' AND reason = 'icloud_only'"),
              1);
}

// Every skip a Photos scan writes shows the asset's local identifier as its
// name, in the table and in memory, under the source kind "apple".
TEST_F(AppleScanTest, EverySkipShowsTheAssetsIdentifier) {
    library(Json::array({asset("ok/L0/001", 1), asset("never/L0/001", 2, {{"cloud_fails", true}}),
                         asset("err/L0/001", 3, {{"error", true}})}));
    // Emptied first, so that the snapshot below holds the skips of this scan and no earlier ones.
    clear_skip_log(state);
    scan(ReacquireApple{"Photos", {"ok/L0/001", "never/L0/001", "err/L0/001", "gone/L0/001"}});
    struct Case {
        const char* reason;
        const char* id;
    };
    const Case cases[] = {
        {"icloud_only", "never/L0/001"},
        {"render_error", "err/L0/001"},
        {"source_missing", "gone/L0/001"},
    };
    const auto memory = skip_log_snapshot(state).entries;
    for (const auto& c : cases) {
        // The row's key carries the ap: prefix, while the name shown to the user is the identifier
        // without it.
        const std::string lr_id = std::string("ap:") + c.id;
        EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE catalog = 'Photos' AND lr_id = ? AND reason = ? "
                        "AND label = ?",
                        {lr_id, std::string(c.reason), std::string(c.id)}),
                  1)
            << c.reason;
        const auto entry = std::ranges::find_if(memory, [&](const SkipEntry& e) { return e.lr_id == lr_id; });
        ASSERT_NE(entry, memory.end()) << c.reason;
        EXPECT_EQ(entry->reason, c.reason);
        // The table and the memory entry place the name differently: the table has the identifier
        // in its label column, while the entry has it in path and keeps the source kind in label.
        EXPECT_EQ(entry->path, c.id) << c.reason;
        EXPECT_EQ(entry->label, "apple") << c.reason;
    }
}

TEST_F(AppleScanTest, ASmallPictureIsTooSmallAfterTheFallbackButAcceptedFromTheLadder) {
    library(Json::array({asset("vga/L0/001", 7, {{"width", 640}, {"height", 480}})}));
    {
        // The first render is not real (640 px), so the high-quality one is
        // final and must reach 800.
        auto b = full_scan();
        // Counted as done although nothing is stored: the photo was dealt with by being skipped.
        EXPECT_EQ(b.done, 1u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'ap:vga/L0/001'"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id = 'ap:vga/L0/001' AND reason = 'too_small'"), 1);
    }
    {
        // The ladder accepts its 640 px rung, and 480 is then enough.
        quillo_test::ScopedEnv ladder{"QUILLO_APPLE_LADDER", "1"};
        auto b = full_scan();
        // The asset has not changed, but no row was stored for it, so the rescan plans it again.
        // The skip recorded before does not hold it back.
        EXPECT_EQ(b.total, 1u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = 'ap:vga/L0/001'"), 1);
    }
}

TEST_F(AppleScanTest, APauseHoldsTheWorkersAndNoPhotoIsTakenTwice) {
    Json assets = Json::array();
    for (int i = 0; i < 24; ++i) assets.push_back(asset(fmt::format("P{:02}/L0/001", i), 9));
    fs::create_directories(tmp / "lib");
    // Loaded here and not through library(), which has no room for the delay. Slowing each fetch
    // by 40 ms leaves time to pause before all 24 photos are through.
    kit = quillo_test::load_standin(tmp / "lib", Json{{"assets", assets}, {"fetch_delay_ms", 40}});
    ASSERT_TRUE(kit);
    state.photos->access = std::make_shared<ap::PhotoKitAccess>(kit);

    const std::uint64_t before = batch().seq;
    enqueue_batch_in_chain(state, "apple", "Photos", AppleScan{"Photos", std::nullopt}, std::nullopt);
    try_dispatch_next(state);
    ASSERT_TRUE(eventually([&] {
        auto b = batch();
        return b.seq != before && b.kind == "apple" && b.done >= 3;
    }));
    state.batches->batch.with([](BatchState& b) { b.control = BatchControl::pause; });
    // The photos in hand finish; then nothing moves while paused.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Read after the photos in hand had time to finish. The same number 700 ms later shows that
    // the workers stand still, and a number under 24 that the pause came midway.
    const std::uint64_t held = batch().done;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(batch().done, held);
    EXPECT_LT(held, 24u);
    state.batches->batch.with([](BatchState& b) { b.control = BatchControl::run; });
    ASSERT_TRUE(eventually([&] { return batch().status == BatchStatus::done; }));
    EXPECT_EQ(batch().done, 24u);

    std::ifstream in(state.data_dir / "apple_inflight.log");
    std::map<std::string, int> starts, ends;
    std::string tag, id;
    while (in >> tag) {
        // An end mark has no identifier after it. Reading one here would swallow the next tag and
        // shift every pair that follows.
        if (tag == "E") continue;
        in >> id;
        (tag == "S" ? starts : ends)[id] += 1;
    }
    EXPECT_EQ(starts.size(), 24u);
    for (const auto& [k, v] : starts) EXPECT_EQ(v, 1) << k;
    // Equal maps mean that each start has its end, also for the photos that were in hand when the
    // pause came.
    EXPECT_EQ(starts, ends);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Photos'"), 24);
}

// With the detector and the species engine loaded, a new photo is named
// before it is stored and committed behind its worker, while the worker
// renders the next one. Here another pass stores the first photo before
// that commit, so the commit fails and is rolled back whole; the worker
// then analyses the photo again, which renders it again: the journal shows
// it in flight (S before its D) for that render too, so a crash there
// would set it aside. It ends stored once, with its boxes, counted once.
TEST_F(AppleScanTest, APhotoWhoseCommitBehindTheWorkerFailsIsAnalysedAgainInFlight) {
    const fs::path& fx = fixtures;
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(quillo_test::darknet_library_fixtures(fx)));
    quillo_test::load_darknet_models(state, fx);
    // With a single worker the journal has one possible order. With two, the second photo could
    // start before the first was handed over.
    quillo_test::ScopedEnv one_worker{"QUILLO_SCAN_WORKERS", "1"};
    const std::string dog = (fx / "darknet" / "dog.jpg").string();
    // Both assets show the same picture, so at the end the boxes of one are the measure for the
    // other.
    library(Json::array({asset("A/L0/001", 1, {{"file", dog}}), asset("B/L0/001", 2, {{"file", dog}})}));
    // Every library request is slow until the first photo is handed over:
    // the second one's render leaves time to store the first elsewhere.
    kit->set_fetch_delay(std::chrono::milliseconds(2000));
    const fs::path journal = state.data_dir / "apple_inflight.log";
    auto lines = [&] {
        std::vector<std::string> out;
        std::ifstream in(journal);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };

    const std::uint64_t before = batch().seq;
    enqueue_batch_in_chain(state, "apple", "Photos", AppleScan{"Photos", std::nullopt}, std::nullopt);
    try_dispatch_next(state);
    ASSERT_TRUE(eventually([&] {
        // A D as the second line means that the first photo has been handed over, while the slow
        // library still holds up the second one's render. That gap is where the test steps in.
        const auto l = lines();
        return batch().seq != before && l.size() >= 2 && l[1].starts_with("D ");
    }));
    const std::string first = lines().at(0).substr(2);
    // Which of the two is taken first is read from the journal and not assumed.
    const std::string second = first == "A/L0/001" ? "B/L0/001" : "A/L0/001";
    ASSERT_EQ(lines().at(1), "D " + first);
    // Handed over, not yet committed: the other pass finds no row and makes
    // one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE lr_id = ?", db::params("ap:" + first)), 0);
    {
        // The inner block gives the lock back at once, as the worker's own commit needs the same
        // writer.
        auto w = state.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog) VALUES (?, 'Photos')", db::params("ap:" + first)));
    }
    kit->set_fetch_delay(std::chrono::milliseconds(0));
    ASSERT_TRUE(eventually([&] { return batch().status == BatchStatus::done; }));

    // Three renders, but two photos: the repeated analysis must not raise the count.
    EXPECT_EQ(batch().done, 2u);
    EXPECT_EQ(batch().total, 2u);
    // The first photo comes back after the second one's pair, as its failed commit is dealt with
    // once the worker has finished the render it was busy with. The end mark follows the repeat,
    // so the journal never closes with that photo open.
    EXPECT_EQ(lines(), (std::vector<std::string>{"S " + first, "D " + first, "S " + second, "D " + second,
                                                 "S " + first, "D " + first, "E"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Photos'"), 2);
    const auto boxes = [&](const std::string& id) {
        return count("SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = ?",
                     db::params("ap:" + id));
    };
    EXPECT_GT(boxes(second), 0);
    // The row put in by the other pass had no boxes, so equal numbers show that the second
    // analysis filled it in.
    EXPECT_EQ(boxes(first), boxes(second));  // the same picture
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id LIKE 'ap:%'"), 0);
}

TEST_F(AppleScanTest, AScanPausedAtTheLastQuitStartsPausedAndCancelDropsItsResumeRows) {
    library(Json::array({asset("A/L0/001", 1), asset("B/L0/001", 2)}));
    // The scan works out the same key from its catalog and scope, and nullopt stands for the whole
    // library. A key for another scope would not pause it.
    const std::string key = batch_resume::apple_key("Photos", std::nullopt);
    state.batches->paused_on_restore.with([&](std::set<std::string>& s) { s.insert(key); });
    const std::uint64_t before = batch().seq;
    enqueue_batch_in_chain(state, "apple", "Photos", AppleScan{"Photos", std::nullopt}, std::nullopt);
    try_dispatch_next(state);
    // The total is already 2, so the listing and the plan are done before the pause takes hold;
    // what waits is the analysis.
    ASSERT_TRUE(eventually([&] {
        auto b = batch();
        return b.seq != before && b.status == BatchStatus::paused && b.total == 2;
    }));
    // The resume row exists while the scan is paused, so quitting at this point would not lose it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM batch_resume WHERE key = ?", db::params(key)), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(batch().done, 0u);  // the workers wait
    // The cancel has to reach workers that are waiting in a pause, without a resume in between.
    state.batches->batch.with([](BatchState& b) { b.control = BatchControl::cancel; });
    ASSERT_TRUE(eventually([&] { return batch().status == BatchStatus::cancelled; }));
    // Waited for on its own, because the row may go a moment after the status has changed.
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM batch_resume WHERE key = ?", db::params(key)) == 0; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Photos'"), 0);
}

TEST_F(AppleScanTest, AWorkerThatThrowsLeavesTheScanPausedAndResumableNotDone) {
    library(Json::array({asset("boom/L0/001", 1)}));
    // Wraps the kit that library() has just loaded, and leaves kit itself intact for the second
    // half of the test.
    state.photos->access = std::make_shared<ap::PhotoKitAccess>(std::make_shared<ThrowingKit>(kit, "boom/L0/001"));
    const std::string key = batch_resume::apple_key("Photos", std::nullopt);
    const std::uint64_t before = batch().seq;
    enqueue_batch_in_chain(state, "apple", "Photos", AppleScan{"Photos", std::nullopt}, std::nullopt);
    try_dispatch_next(state);
    // The exception has to end as a pause, not as done and not as a crash. The rerun flag must be
    // down too, so that the failed run is over before the scan is queued again.
    ASSERT_TRUE(eventually([&] {
        auto b = batch();
        return b.seq != before && b.status == BatchStatus::paused &&
               !state.identify->processing_progress.with([](const ProcessingProgress& p) { return p.rerun_active; });
    }));
    // Nothing says the photo was done: the batch waits with the reason and
    // keeps its resume row for the next launch.
    auto b = batch();
    EXPECT_NE(b.halted.find("image request failed"), std::string::npos) << b.halted;
    // The photo that threw must not be counted, or the batch would look complete with nothing
    // stored.
    EXPECT_LT(b.done, b.total);
    EXPECT_EQ(count("SELECT COUNT(*) FROM batch_resume WHERE key = ?", db::params(key)), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Photos'"), 0);

    // A resume queues the scan again; with the library healed it ends done.
    state.photos->access = std::make_shared<ap::PhotoKitAccess>(kit);
    ASSERT_TRUE(requeue_halted_rerun(state));
    try_dispatch_next(state);
    ASSERT_TRUE(eventually([&] {
        auto a = batch();
        // The resumed scan is a batch with a new number. Comparing it keeps the wait from ending
        // on the paused one.
        return a.seq != b.seq && a.kind == "apple" && a.status == BatchStatus::done &&
               !state.identify->processing_progress.with([](const ProcessingProgress& p) { return p.rerun_active; });
    }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Photos'"), 1);
    // The row that survived the failure is dropped once the scan has ended properly, a moment
    // after the status at the latest that eventually() allows.
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM batch_resume WHERE key = ?", db::params(key)) == 0; }));
}

// A cancel that lands after the scan was dispatched but before it began
// ends it for good: nothing is left for the next launch to resume.
TEST_F(AppleScanTest, ACancelBeforeTheScanBeginsLeavesNoResumeRow) {
    library(Json::array({asset("A/L0/001", 1)}));
    const std::string key = batch_resume::apple_key("Photos", std::nullopt);
    // Plays the dispatcher by hand: it takes the next batch number and puts an already cancelled
    // state under it.
    const std::uint64_t seq = state.batches->batch_seq.fetch_add(1);
    state.batches->batch.with([&](BatchState& b) {
        b.seq = seq;
        b.kind = "apple";
        b.name = "Photos";
        b.status = BatchStatus::cancelled;
        b.control = BatchControl::cancel;
    });
    // Called directly on this thread, so the checks below need no wait. The run has to find its
    // own batch cancelled, store no photo and leave the status as it is.
    ap::run_apple_scan_with(state, seq, "Photos", std::nullopt, std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM batch_resume WHERE key = ?", db::params(key)), 0);
    EXPECT_EQ(batch().status, BatchStatus::cancelled);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE catalog = 'Photos'"), 0);
}

}  // namespace
