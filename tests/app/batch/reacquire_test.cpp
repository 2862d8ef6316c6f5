/*
 * Tests how a request to analyse chosen photos again is sorted, queued and carried out.
 * plan_reacquire groups photo ids by source and gives a reason for those it cannot take;
 * handle_reacquire refuses the request or turns the plan into queued batches, and
 * try_dispatch_next starts the work. Batches run in the background, so tests wait with eventually
 * before reading the batch, the skip log or the rows. The later tests use real image files, and
 * the last one drives the running program with a fake plug-in over HTTP.
 */
#include "app/batch/reacquire.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/analysis/identify_session.h"
#include "app/analysis/skip_log.h"
#include "app/batch/dispatch.h"
#include "app/batch/plugin_link.h"
#include "app/batch/reacquire_files.h"
#include "app/models/species_slot.h"
#include "tests/app/bridge/heartbeat_now.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/bridge/plugin_program.h"
#include "tests/app/classify/classify_support.h"
#include "tests/support/eventually.h"
#include "tests/support/darknet_library.h"
#include "app/images/thumb_cache.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"

using namespace quillo_tauri::server;
using namespace quillo_tauri::server::reacquire;
using nlohmann::json;
using quillo_test::eventually;

namespace {

// A library with one or two photos for each kind of source, without image files behind them.
// Neither the models nor the plug-in are set up at the start, so a test that needs them adds them
// itself.
struct Reacquire : quillo_test::batch::BatchFixture {
    void SetUp() override {
        BatchFixture::SetUp();
        // FolderB is inserted before FolderA so that a result in name order cannot come from
        // insertion order.
        exec("INSERT INTO catalogs (name, path, kind) VALUES ('FolderB', '/b', 'folder'), ('FolderA', '/a', "
             "'folder'), ('Apple', NULL, 'apple'), ('G', NULL, 'google'), ('V', NULL, 'vantor'), ('Cloud', NULL, "
             "'lrcloud'), ('Drops', NULL, 'independent'), ('LrOpen', '/x/o.lrcat', 'lightroom'), ('LrOther', "
             "'/x/p.lrcat', 'lightroom')");
        // Photo 19 names a catalog that has no row. The plan below expects it to be treated like a
        // Lightroom photo and not as unknown, since the photo itself is stored.
        exec("INSERT INTO images (id, lr_id, catalog) VALUES (1, 'fp:b1', 'FolderB'), (2, 'fp:a1', 'FolderA'), "
             "(3, 'ap:X', 'Apple'), (4, 'gp:1', 'G'), (5, 'vt:1', 'V'), (6, 'lc:1', 'Cloud'), (7, 'if:1', 'Drops'), "
             "(8, '17', 'LrOpen'), (9, '18', 'LrOther'), (10, '19', 'NoRow'), (11, 'fp:a2', 'FolderA')");
    }
    // Here open is the name of the catalog open in Lightroom, and nullopt means that none is.
    ReacquirePlan plan(const std::vector<std::string>& ids, std::optional<std::string> open) {
        auto r = state.read_pool->lock();
        return plan_reacquire(*r, ids, open);
    }
    // Both parts are needed to get past the route's checks: without the detector it answers
    // model_not_ready, and with the detector alone species_id_off.
    void load_models() {
        quillo_test::load_tiny_detector(state);
        install_engine(*state.species, quillo_test::test_engine(tmp / "engine", false));
    }
    // The queue's (kind, label, chain step/of) in order.
    std::vector<std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>> queued() {
        // Copies the entries out while the queue is held, so tests can compare them afterwards. An
        // entry without a chain shows as step 0 of 0, which no real chain position has, since
        // steps count from 1.
        return state.batches->batch_queue.with([](const std::deque<QueueEntry>& q) {
            std::vector<std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>> out;
            for (const auto& e : q)
                out.emplace_back(e.kind, e.label, e.chain ? e.chain->step : 0, e.chain ? e.chain->of : 0);
            return out;
        });
    }
};

using Ids = std::vector<std::string>;
using Map = std::map<std::string, Ids>;

TEST_F(Reacquire, PlanSortsPhotosBySourceAndReason) {
    // The ids are mixed on purpose: the two FolderA photos stand far apart and must still end in
    // one group, in the order asked, and "nope" has no row.
    const Ids all = {"fp:b1", "fp:a1", "ap:X", "gp:1", "vt:1", "lc:1", "if:1", "17", "18", "19", "nope", "fp:a2"};
    struct Case {
        const char* what;
        std::optional<std::string> open;
        Map lightroom;
        Map lr_skips;
    };
    const Case cases[] = {
        {"Lightroom closed", std::nullopt, {}, {{"lr_closed", {"17", "18", "19"}}}},
        {"another catalog open", "LrOpen", {{"LrOpen", {"17"}}}, {{"lr_other_catalog", {"18", "19"}}}},
    };
    for (const auto& c : cases) {
        auto p = plan(all, c.open);
        EXPECT_EQ(p.files, (Map{{"Drops", {"if:1"}}, {"FolderA", {"fp:a1", "fp:a2"}}, {"FolderB", {"fp:b1"}}}))
            << c.what;
        EXPECT_EQ(p.apple, (Map{{"Apple", {"ap:X"}}})) << c.what;
        EXPECT_EQ(p.lightroom, c.lightroom) << c.what;
        Map skipped = {{"google_read_only", {"gp:1"}},
                       {"lrcloud_read_only", {"lc:1"}},
                       {"unknown_photo", {"nope"}},
                       {"vantor_owned", {"vt:1"}}};
        // Adds the Lightroom reasons of this case to the four that do not depend on what is open,
        // so the comparison covers the complete map.
        skipped.insert(c.lr_skips.begin(), c.lr_skips.end());
        EXPECT_EQ(p.skipped, skipped) << c.what;
        // Three groups of files hold 1 + 2 + 1 photos and Apple holds 1, which makes 5. With
        // LrOpen open, photo 17 is added and the sum is 6; the one Lightroom group holds one
        // photo, so the size of the map serves as the photo count.
        EXPECT_EQ(p.queued(), 5u + c.lightroom.size()) << c.what;
    }
}

TEST_F(Reacquire, RouteRefusals) {
    struct Case {
        const char* what;
        bool models;
        json body;
        json want;
    };
    // The order of the cases matters. Models stay loaded once a case has asked for them, so the
    // cases that expect a refusal without models have to come first.
    const Case cases[] = {
        {"no list", false, json::object(), {{"ok", false}, {"error", "no_photos"}}},
        {"only blank ids", false, {{"lr_ids", {" ", ""}}}, {{"ok", false}, {"error", "no_photos"}}},
        {"no models", false, {{"lr_ids", {"fp:a1"}}}, {{"ok", false}, {"error", "model_not_ready"}}},
        {"Lightroom closed comes first",
         true,
         {{"lr_ids", {"gp:1", "17", "lc:1"}}},
         {{"ok", false},
          {"error", "lr_closed"},
          {"skipped", {{"google_read_only", 1}, {"lr_closed", 1}, {"lrcloud_read_only", 1}}}}},
        {"else the first reason",
         true,
         {{"lr_ids", {"lc:1", "gp:1"}}},
         {{"ok", false}, {"error", "google_read_only"}, {"skipped", {{"google_read_only", 1}, {"lrcloud_read_only", 1}}}}},
    };
    for (const auto& c : cases) {
        if (c.models) load_models();
        EXPECT_EQ(handle_reacquire(state, c.body), c.want) << c.what;
        // A refusal must leave nothing behind in the queue, not even batches for photos that could
        // have been taken.
        EXPECT_EQ(queue_len(), 0u) << c.what;
    }
}

TEST_F(Reacquire, SpeciesOffIsRefusedAfterTheDetectorCheck) {
    quillo_test::load_tiny_detector(state);
    EXPECT_EQ(handle_reacquire(state, {{"lr_ids", {"fp:a1"}}}), (json{{"ok", false}, {"error", "species_id_off"}}));
}

TEST_F(Reacquire, OneChainInQueueOrder) {
    load_models();
    // An active batch keeps everything queued, so the order can be read.
    state.batches->batch.with([](BatchState& b) {
        b.status = BatchStatus::running;
        b.seq = 999;
    });
    // Together these two calls make LrOpen the open catalog. Without an open catalog photo 17
    // would be skipped as lr_closed and the chain would have three steps.
    quillo_test::plugin_heartbeat(state);
    note_lr_catalog(state, "LrOpen", std::nullopt);
    // " fp:b1 " is trimmed and then falls together with "fp:b1", so the files number 2, not 3.
    auto reply = handle_reacquire(state, {{"lr_ids", {"17", "ap:X", "fp:b1", " fp:b1 ", "fp:a1", "gp:1"}}});
    EXPECT_EQ(reply, (json{{"ok", true},
                           {"queued", {{"apple", 1}, {"files", 2}, {"lightroom", 1}}},
                           {"skipped", {{"google_read_only", 1}}}}));
    using T = std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>;
    // The batches follow a fixed order whatever the order of the request: the folders by name,
    // then Apple, then Lightroom. Two folders plus one of each make four steps, although photo 17
    // was asked for first.
    EXPECT_EQ(queued(), (std::vector<T>{{"reacquire", "FolderA", 1, 4},
                                         {"reacquire", "FolderB", 2, 4},
                                         {"apple", "Apple", 3, 4},
                                         {"lr", "LrOpen", 4, 4}}));
    auto ids = state.batches->batch_queue.with([](const std::deque<QueueEntry>& q) {
        // Index 2 is the Apple batch, as checked above; std::get would throw for another kind of
        // work. Its ids have lost the "ap:" prefix, so "ap:X" is carried as "X".
        return std::pair{q[0].chain->id, std::get<ReacquireApple>(q[2].work).asset_ids};
    });
    EXPECT_TRUE(ids.first.starts_with("reacq-")) << ids.first;
    EXPECT_EQ(ids.second, Ids{"X"});
}

TEST_F(Reacquire, ChainsHoldEightBatchesAtMostAndASingleBatchNone) {
    load_models();
    // The running batch keeps the new entries waiting, for the single request at the end of the
    // test as well.
    state.batches->batch.with([](BatchState& b) {
        b.status = BatchStatus::running;
        b.seq = 999;
    });
    // Image ids start at 100 to stay clear of the fixture's 1 to 11. The catalog names are padded
    // to two digits so that sorting by name keeps F10 after F09.
    for (int i = 0; i < 11; ++i)
        exec(fmt::format("INSERT INTO catalogs (name, kind) VALUES ('F{:02}', 'folder'); INSERT INTO images (id, "
                         "lr_id, catalog) VALUES ({}, 'fp:f{}', 'F{:02}')",
                         i, 100 + i, i, i));
    Ids ids;
    for (int i = 0; i < 11; ++i) ids.push_back(fmt::format("fp:f{}", i));
    ASSERT_EQ(handle_reacquire(state, {{"lr_ids", ids}})["ok"], true);
    auto q = queued();
    ASSERT_EQ(q.size(), 11u);
    // Entries 0 to 7 are steps 1 to 8 of 8. Entries 8 to 10 are past the limit: they are still
    // queued, but belong to no chain and read as 0 of 0.
    for (std::size_t i = 0; i < q.size(); ++i) {
        EXPECT_EQ(std::get<2>(q[i]), i < 8 ? i + 1 : 0) << i;
        EXPECT_EQ(std::get<3>(q[i]), i < 8 ? 8u : 0u) << i;
    }
    // Emptied so that the batch of the next request stands at index 0.
    state.batches->batch_queue.with([](std::deque<QueueEntry>& d) { d.clear(); });
    ASSERT_EQ(handle_reacquire(state, {{"lr_ids", {"fp:b1"}}})["ok"], true);
    EXPECT_EQ(std::get<2>(queued().at(0)), 0u);
}

TEST_F(Reacquire, LightroomBatchWhoseCatalogClosedLetsTheChainGoOn) {
    // This runner ends its batch without reading files, because the test is about the chain moving
    // on and not about the photos.
    register_batch_runner<ReacquireFiles>(state, [](const BatchContext& st, const QueuedWork&, std::uint64_t seq) {
        end_runner_batch(st, seq);
    });
    // No heartbeat was sent in this test, so LrOpen does not count as open when its batch comes
    // up.
    enqueue_batch_in_chain(state, "lr", "LrOpen", ReacquireLightroom{"LrOpen", {"17"}}, BatchChain{"reacq-1", 1, 2});
    enqueue_batch_in_chain(state, "reacquire", "FolderA", ReacquireFiles{"FolderA", {}}, BatchChain{"reacq-1", 2, 2});
    try_dispatch_next(state);
    ASSERT_TRUE(eventually([&] { return queue_len() == 0 && !batch().active(); }));
    // The last batch being FolderA shows that the second step ran after the Lightroom step had
    // ended. The empty action list then shows that nothing was handed to the plug-in for the
    // closed catalog.
    EXPECT_EQ(batch().name, "FolderA");
    std::lock_guard lock(state.plugin->queue_mu);
    EXPECT_TRUE(state.plugin->pending_actions.empty());
}

TEST_F(Reacquire, LightroomBatchOfTheOpenCatalogArmsTheScope) {
    quillo_test::plugin_heartbeat(state);
    note_lr_catalog(state, "LrOpen", std::nullopt);
    enqueue_batch_in_chain(state, "lr", "LrOpen", ReacquireLightroom{"LrOpen", {"17", "21"}}, std::nullopt);
    try_dispatch_next(state);
    // Takes a copy under the lock, so the wait and the checks never look at the live queue without
    // it.
    auto queued_actions = [&] {
        std::lock_guard lock(state.plugin->queue_mu);
        return std::vector<json>(state.plugin->pending_actions.begin(), state.plugin->pending_actions.end());
    };
    // The action reaches the plug-in's own queue, not a controller on the side.
    ASSERT_TRUE(eventually([&] { return queued_actions().size() == 1; }));
    auto action = queued_actions().at(0);
    EXPECT_EQ(action["type"], "analyze_catalog");
    EXPECT_EQ(action["scope"], "reacquire");
    EXPECT_EQ(action["selection_count"], 2);
    // The one armed list is exactly these photos, under the token handed out.
    auto armed = state.identify->lr_scope_armed.get();
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->first, action["selection_token"].get<std::string>());
    EXPECT_EQ(*armed->second, (Ids{"17", "21"}));
    // The batch stays running after the hand-over, since nothing in this test answers for the
    // plug-in. Its total of 2 is known from the list alone.
    auto b = batch();
    EXPECT_EQ(b.status, BatchStatus::running);
    EXPECT_EQ(b.kind, "lr");
    EXPECT_EQ(b.scope, "reacquire");
    EXPECT_EQ(b.total, 2u);
}

TEST_F(Reacquire, FileBatchRecordsWhatItCouldNotRead) {
    // Photos whose files are gone or were never known: no model is needed to
    // tell, and nothing is re-analysed.
    exec("UPDATE images SET lr_path = '/nonexistent/b1.jpg' WHERE lr_id = 'fp:b1'");
    reacquire::register_reacquire_files_runner(state);
    // Three ways to fail: fp:b1 has a path to a file that does not exist, fp:a1 has a row without
    // a path, and "nope" has no row. The first two count as source_missing, the third as
    // unknown_photo.
    enqueue_batch_in_chain(state, "reacquire", "FolderB", ReacquireFiles{"FolderB", {"fp:b1", "fp:a1", "nope"}},
                           std::nullopt);
    try_dispatch_next(state);
    ASSERT_TRUE(eventually([&] { return batch().status == BatchStatus::done; }));
    auto b = batch();
    EXPECT_EQ(b.kind, "reacquire");
    // Skipped photos count as done as well, so the progress reaches its total although nothing was
    // read.
    EXPECT_EQ(b.done, 3u);
    EXPECT_EQ(b.total, 3u);
    auto skips = skip_log_snapshot(state).entries;
    ASSERT_EQ(skips.size(), 3u);
    EXPECT_EQ(skips[0].reason, "source_missing");
    EXPECT_EQ(skips[0].path, "/nonexistent/b1.jpg");
    EXPECT_EQ(skips[1].reason, "source_missing");
    EXPECT_EQ(skips[2].reason, "unknown_photo");
    EXPECT_EQ(skips[2].path, "");
    for (const auto& s : skips) EXPECT_EQ(s.label, "reacquire");
}

}  // namespace

namespace {

// Read before a fixture moves HOME.
const std::filesystem::path kFixtures = quillo_test::fixtures_dir();

// Re-acquisition of real files taken in by a folder scan: twelve darknet
// copies, two deleted since and one re-encoded by ImageMagick, asked for
// with a photo of a second folder and one of the Photos library.
using ReacquireDarknet = quillo_test::batch::BatchFixture;

TEST_F(ReacquireDarknet, FilesAreReadAgainAndAMixedRequestRunsAsOneChain) {
    namespace fs = std::filesystem;
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(quillo_test::darknet_library_fixtures(kFixtures)));
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/convert"}, "apt-get install imagemagick"));
    const auto lib = quillo_test::build_darknet_library(state, kFixtures, tmp / "darknet", 3, "Darknet");
    const auto annex = quillo_test::build_darknet_library(state, kFixtures, tmp / "annex", 1, "Annex");
    // The test works on the first twelve photos, and the indexes 3, 5 and 8 below refer to this
    // list.
    std::vector<std::string> ids(lib.lr_ids.begin(), lib.lr_ids.begin() + 12);
    // Expects the row and its path to exist, since the query result is dereferenced without a
    // check. It is called for photos the library builder has just stored.
    auto path_of = [&](const std::string& lr_id) {
        auto r = state.read_pool->lock();
        return fs::path(**r->query_str("SELECT lr_path FROM images WHERE lr_id = ?", quillo_core::db::params(lr_id)));
    };
    // Gives thumb_version, analyzed_at as text and pixel_sig, in that order. The checks below pick
    // them by index, so a new column belongs at the end.
    auto row_of = [&](const std::string& lr_id) {
        auto r = state.read_pool->lock();
        auto q = r->query("SELECT thumb_version, CAST(analyzed_at AS VARCHAR), pixel_sig FROM images WHERE lr_id = ?",
                          quillo_core::db::params(lr_id));
        EXPECT_TRUE(q);
        auto rows = q->rows();
        EXPECT_TRUE(rows && rows->size() == 1);
        const auto& row = rows->at(0);
        return std::tuple{row.i64(0), row.str(1), row.str(2)};
    };
    // Two files gone, one re-encoded (same picture, other bytes and pixels).
    fs::remove(path_of(ids[3]));
    // ids[8] is the second deleted file; the rows of both stay, so the request still accepts them.
    fs::remove(path_of(ids[8]));
    const fs::path reencoded = path_of(ids[5]);
    // The new picture is written beside the old one and moved over it only if convert succeeded.
    // The path stays the one stored in the row, so the re-read finds the changed file there.
    ASSERT_EQ(std::system(("convert '" + reencoded.string() + "' -quality 55 '" + reencoded.string() + ".new.jpg' && mv '" +
                           reencoded.string() + ".new.jpg' '" + reencoded.string() + "'")
                              .c_str()),
              0);
    // The versions the interface holds, set apart from any new one.
    exec("UPDATE images SET thumb_version = 1");
    // Taken after all versions were set to 1, so the later comparison asks for a version above 1.
    const auto before = row_of(ids[5]);
    exec("INSERT INTO catalogs (name, kind) VALUES ('Photos', 'apple'); INSERT INTO images (lr_id, catalog) VALUES "
         "('ap:X1', 'Photos')");

    // The Photos item and the annex photo come first in the request, so the order checked in the
    // log is the order of the chain and not that of the ids.
    std::vector<std::string> asked = {"ap:X1", annex.lr_ids[0]};
    asked.insert(asked.end(), ids.begin(), ids.end());
    auto reply = reacquire::handle_reacquire(state, {{"lr_ids", asked}});
    // The 13 files are the twelve Darknet photos and the one from the annex. The two deleted files
    // are counted and nothing is skipped yet: a missing file shows when its batch tries to read
    // it, not when the request is planned.
    EXPECT_EQ(reply, (json{{"ok", true}, {"queued", {{"apple", 1}, {"files", 13}, {"lightroom", 0}}}, {"skipped", json::object()}}));
    // The chain ends with the Photos batch, which has no runner on this system.
    ASSERT_TRUE(eventually([&] { return queue_len() == 0 && batch().kind == "apple" && !batch().active(); }));

    // One chain, in order: the folders by name, then the Photos library.
    auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    const auto annex_at = log.find("BATCH STARTED (reacquire) — Annex");
    const auto darknet_at = log.find("BATCH STARTED (reacquire) — Darknet");
    const auto photos_at = log.find("BATCH STARTED (apple) — Photos");
    // Checked before the order is compared. npos is the largest value, so a missing line could
    // otherwise pass as one that comes later.
    ASSERT_NE(annex_at, std::string::npos) << log;
    ASSERT_NE(darknet_at, std::string::npos) << log;
    ASSERT_NE(photos_at, std::string::npos) << log;
    EXPECT_LT(annex_at, darknet_at);
    EXPECT_LT(darknet_at, photos_at);

    // The twelve: ten read again, the two deleted skipped as missing.
    const auto scan_log = quillo_core::read_file(*quillo_core::applog::scan_perf_log_path()).value_or("");
    // Twelve photos asked for, less ids[3] and ids[8], gives 10 of 12.
    EXPECT_NE(scan_log.find("reacquire \"Darknet\": 10/12 photo(s) updated from their file, 2 skipped"), std::string::npos)
        << scan_log;
    EXPECT_NE(scan_log.find("reacquire \"Annex\": 1/1 photo(s) updated from their file, 0 skipped"), std::string::npos)
        << scan_log;
    // Entries with other labels are left out, so skips logged by something else do not count
    // against this run.
    std::vector<std::pair<std::string, std::string>> skips;
    for (const auto& s : skip_log_snapshot(state).entries)
        if (s.label == "reacquire") skips.emplace_back(s.lr_id, s.reason);
    EXPECT_EQ(skips, (std::vector<std::pair<std::string, std::string>>{{ids[3], "source_missing"},
                                                                        {ids[8], "source_missing"}}));
    // The re-encoded photo is analysed again from its new pixels, with a new
    // thumbnail version for the interface to load.
    const auto after = row_of(ids[5]);
    EXPECT_GT(std::get<0>(after), std::get<0>(before));
    // The times are compared as text. They begin with the year and run down to the seconds, so a
    // later time sorts after an earlier one.
    EXPECT_GT(std::get<1>(after), std::get<1>(before));
    // Saving the picture again at quality 55 changes the decoded pixels, so an unchanged signature
    // would mean that the old analysis was kept.
    EXPECT_NE(std::get<2>(after), std::get<2>(before));
    const auto thumb = images::thumb_read_path(state.thumbnails_dir, ids[5], std::nullopt);
    EXPECT_TRUE(fs::exists(thumb)) << thumb;
    // A deleted photo keeps its row, untouched.
    EXPECT_EQ(std::get<0>(row_of(ids[3])), 1);
}

// A photo whose file reads and decodes but whose row cannot be written (an
// open transaction elsewhere holds it) is skipped as a database failure,
// not as an undecodable file; once the row is free the same file is read.
TEST_F(ReacquireDarknet, ARowThatCannotBeWrittenIsAPersistErrorNotADecodeError) {
    namespace fs = std::filesystem;
    const fs::path source = kFixtures / "darknet" / "kite.jpg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({source}));
    fs::create_directories(tmp / "pics");
    const fs::path file = tmp / "pics" / "kite.jpg";
    fs::copy_file(source, file);
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Pics', '" + (tmp / "pics").string() + "', 'folder')");
    exec("INSERT INTO images (id, lr_id, catalog, lr_path, rel_dir) VALUES (1, 'fp:kite', 'Pics', '" + file.string() +
         "', '')");
    // A photo no detector looked at is not stored at all: the detector is
    // there, so that only the locked row stands in the way.
    quillo_test::load_tiny_detector(state);
    reacquire::register_reacquire_files_runner(state);
    // Runs the batch once more and waits for its end. The kind is changed first because the
    // previous run leaves a finished reacquire batch, which would satisfy the wait before the new
    // one has started.
    auto reacquire_kite = [&] {
        state.batches->batch.with([](BatchState& b) { b.kind = "settled"; });
        enqueue_batch_in_chain(state, "reacquire", "Pics", ReacquireFiles{"Pics", {"fp:kite"}}, std::nullopt);
        try_dispatch_next(state);
        return eventually([&] { return batch().kind == "reacquire" && batch().status == BatchStatus::done; });
    };
    {
        // A connection of its own keeps the transaction open while the batch runs. The guard lives
        // until the rollback, so the second attempt below finds the row free and file_mtime as it
        // was.
        auto other = state.interactive_pool->lock();
        // The file facts the re-read stores last are what the other
        // transaction changed.
        ASSERT_TRUE(other->exec("BEGIN TRANSACTION; UPDATE images SET file_mtime = 1 WHERE id = 1"));
        // The batch must end as done even though its one photo could not be stored. The wait
        // happens inside this block, while the row is still held.
        ASSERT_TRUE(reacquire_kite());
        (void)other->exec("ROLLBACK");
    }
    std::vector<std::string> reasons;
    for (const auto& e : skip_log_snapshot(state).entries)
        if (e.label == "reacquire") reasons.push_back(e.reason);
    // One entry and no more: the failed write must not be logged a second time under a decoding
    // reason.
    EXPECT_EQ(reasons, std::vector<std::string>{"persist_error"});

    // Cleared so that what is found after the second run can come from that run alone.
    clear_skip_log(state);
    ASSERT_TRUE(reacquire_kite());
    for (const auto& e : skip_log_snapshot(state).entries) EXPECT_NE(e.label, "reacquire") << e.reason;
    auto r = state.read_pool->lock();
    EXPECT_EQ(r->query_i64("SELECT COUNT(*) FROM images WHERE id = 1 AND analyzed_at IS NOT NULL")->value_or(0), 1);
}


// A photo re-read while no detector is loaded was not looked at: it is
// skipped as such, not as a file that does not decode, and it is not
// stored as analysed, so the re-read once the detector is there analyses it.
TEST_F(ReacquireDarknet, APhotoNoDetectorLookedAtIsSkippedAsSuchAndAnalysedLater) {
    namespace fs = std::filesystem;
    const fs::path source = kFixtures / "darknet" / "kite.jpg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({source}));
    fs::create_directories(tmp / "pics");
    const fs::path file = tmp / "pics" / "kite.jpg";
    fs::copy_file(source, file);
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Pics', '" + (tmp / "pics").string() + "', 'folder')");
    exec("INSERT INTO images (id, lr_id, catalog, lr_path, rel_dir) VALUES (1, 'fp:kite', 'Pics', '" + file.string() +
         "', '')");
    // The runner is registered while no detector is loaded; loading it is put off until after the
    // first run.
    reacquire::register_reacquire_files_runner(state);
    auto reacquire_kite = [&] {
        state.batches->batch.with([](BatchState& b) { b.kind = "settled"; });
        enqueue_batch_in_chain(state, "reacquire", "Pics", ReacquireFiles{"Pics", {"fp:kite"}}, std::nullopt);
        try_dispatch_next(state);
        return eventually([&] { return batch().kind == "reacquire" && batch().status == BatchStatus::done; });
    };
    // The query is limited to one id, so the count is 0 while the photo has not been analysed and
    // 1 afterwards.
    auto analysed = [&] {
        auto r = state.read_pool->lock();
        return r->query_i64("SELECT COUNT(*) FROM images WHERE id = 1 AND analyzed_at IS NOT NULL")->value_or(0);
    };
    ASSERT_TRUE(reacquire_kite());
    std::vector<std::string> reasons;
    for (const auto& e : skip_log_snapshot(state).entries)
        if (e.label == "reacquire") reasons.push_back(e.reason);
    EXPECT_EQ(reasons, std::vector<std::string>{"detector_not_loaded"});
    // Had the first run set analyzed_at, the photo would pass as analysed although no detector had
    // seen it.
    EXPECT_EQ(analysed(), 0);

    clear_skip_log(state);
    // The detector is the one thing that changes between the runs. The file and the row are the
    // same, so it alone accounts for the different result.
    quillo_test::load_tiny_detector(state);
    ASSERT_TRUE(reacquire_kite());
    for (const auto& e : skip_log_snapshot(state).entries) EXPECT_NE(e.label, "reacquire") << e.reason;
    EXPECT_EQ(analysed(), 1);
}

// A file that now reads as too small for the size gate is skipped by the
// gate with its own reason and size; the re-read adds no second line that
// calls the same file undecodable, and counts it skipped.
TEST_F(ReacquireDarknet, APhotoTheSizeGateTurnsAwayKeepsTheGatesReasonAlone) {
    namespace fs = std::filesystem;
    const fs::path source = kFixtures / "darknet" / "kite.jpg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({source}));
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/convert"}, "apt-get install imagemagick"));
    fs::create_directories(tmp / "pics");
    const fs::path file = tmp / "pics" / "kite.jpg";
    // The exclamation mark makes ImageMagick ignore the aspect ratio, so the file is exactly 300
    // by 200 pixels. The detail text checked below relies on that size.
    ASSERT_EQ(std::system(("convert '" + source.string() + "' -resize 300x200! '" + file.string() + "'").c_str()), 0);
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('Pics', '" + (tmp / "pics").string() + "', 'folder')");
    exec("INSERT INTO images (id, lr_id, catalog, lr_path, rel_dir) VALUES (1, 'fp:kite', 'Pics', '" + file.string() +
         "', '')");
    // With the detector loaded, a skip cannot be put down to detector_not_loaded, and the size
    // gate is left as the cause.
    quillo_test::load_tiny_detector(state);
    reacquire::register_reacquire_files_runner(state);
    enqueue_batch_in_chain(state, "reacquire", "Pics", ReacquireFiles{"Pics", {"fp:kite"}}, std::nullopt);
    try_dispatch_next(state);
    ASSERT_TRUE(eventually([&] { return batch().kind == "reacquire" && batch().status == BatchStatus::done; }));
    std::vector<std::pair<std::string, std::string>> reasons;
    // Not filtered by label, unlike the tests above: the gate's entry counts whatever its label
    // is, and a second entry for the same file would make the comparison fail.
    for (const auto& e : skip_log_snapshot(state).entries) reasons.emplace_back(e.reason, e.path);
    EXPECT_EQ(reasons, (std::vector<std::pair<std::string, std::string>>{{"too_small", file.string()}}));
    auto r = state.read_pool->lock();
    // The gate's decision is also kept in the database, with the size it measured written as width
    // x height.
    EXPECT_EQ(r->query_i64("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'too_small' AND detail = '300x200'")
                  ->value_or(0),
              1);
    const auto scan_log = quillo_core::read_file(*quillo_core::applog::scan_perf_log_path()).value_or("");
    // The photo turned away by the gate counts as skipped and not as updated, which gives 0 of 1
    // and 1 skipped.
    EXPECT_NE(scan_log.find("reacquire \"Pics\": 0/1 photo(s) updated from their file, 1 skipped"), std::string::npos)
        << scan_log;
}

}  // namespace

namespace {

// A re-acquisition of Lightroom Classic photos through the running program
// and the stand-in plug-in, which has their catalog open: it is handed
// "analyze_catalog" for exactly those photos, sends them again and ends the
// run with the batch routes; the batch ends done, not "not run".
TEST(ReacquireProcess, LightroomPhotosAreSentAgainByThePlugInAndTheBatchEndsDone) {
    namespace fs = std::filesystem;
    const fs::path fx = quillo_test::fixtures_dir();
    // The map is sorted by id, and so is the map of image bytes built from it. The id list made
    // from them is therefore 301, 302, 303, which later comparisons rely on.
    const std::map<std::string, std::string> photos = {{"301", "eagle.jpg"}, {"302", "dog.jpg"}, {"303", "giraffe.jpg"}};
    std::vector<fs::path> needed;
    for (const auto& [id, file] : photos) needed.push_back(fx / "darknet" / file);
    QUILLO_NEED_FIXTURES(quillo_test::PluginProgram::missing(needed));

    quillo_test::PluginProgram run("reacquire");
    ASSERT_TRUE(run.up()) << run.stderr_text();
    std::map<std::string, std::string> jpegs;
    for (const auto& [id, file] : photos) jpegs[id] = quillo_test::read_bytes_of(fx / "darknet" / file);

    // What the fake plug-in met during its run. The handler fills a local copy and hands it over
    // in one step under the mutex, so the test sees either the empty start value or a finished
    // record.
    struct Seen {
        std::string scope;
        std::uint64_t count = 0;
        std::vector<std::string> ids;
        std::vector<std::string> controls;  // what /identify told the plug-in
        std::string batch_done, processing_done;
        bool finished = false;
    };
    std::mutex mu;
    Seen seen;
    quillo_test::FakePlugin plugin(run.port(), run.auth(), "Birds", 5);
    // Plays the plug-in's part from beginning to end: it trades the token for the ids, sends each
    // photo it has an image for and then closes the run. The handler is set before start, so no
    // action can arrive without one.
    plugin.on("analyze_catalog", [&](const json& action, quillo_test::PluginPoller& c) {
        Seen s;
        s.scope = action.value("scope", "");
        s.count = action.value("selection_count", std::uint64_t{0});
        // The action holds a token and a count; the photo ids have to be fetched with the token.
        auto page = c.client.request("GET", "/lr-scope/ids?token=" + action.value("selection_token", ""),
                                     c.with_auth({}));
        if (page.status == 200 && !page.body.empty()) {
            // The ids are separated by line breaks with none after the last: "301\n302\n303" gives
            // two ids in the loop and the third after it. A break at the end would add an empty id
            // and fail the comparison.
            std::size_t at = 0;
            for (std::size_t nl; (nl = page.body.find('\n', at)) != std::string::npos; at = nl + 1)
                s.ids.push_back(page.body.substr(at, nl - at));
            s.ids.push_back(page.body.substr(at));
        }
        for (std::size_t i = 0; i < s.ids.size(); ++i) {
            auto it = jpegs.find(s.ids[i]);
            // An id without an image is passed over and leaves no control entry, so the check on
            // the number of controls would notice it.
            if (it == jpegs.end()) continue;
            // The position sent along counts from 1, so three photos go out as 1 of 3, 2 of 3 and
            // 3 of 3.
            auto r = run.identify(c.client, s.ids[i], "Birds", it->second,
                                  {{"index", std::to_string(i + 1)}, {"total", std::to_string(s.ids.size())}});
            auto reply = json::parse(r.body, nullptr, false);
            // On a failed request the raw body takes the place of the control word, so a mismatch
            // shows the program's answer in the test output.
            s.controls.push_back(r.status == 200 && reply.is_object() ? reply.value("control", "") : r.body);
        }
        // Both routes are called after the last photo, the batch first and the processing after
        // it, and their answers are kept for the checks below.
        s.batch_done = c.client.request("POST", "/batch/done", c.with_auth({}), {}, 60000).body;
        s.processing_done = c.client.request("POST", "/processing/done", c.with_auth({}), {}).body;
        s.finished = true;
        // Locked only for the hand-over. Holding it during the requests would block the waiting
        // test for the whole run.
        std::lock_guard lock(mu);
        seen = std::move(s);
    });
    plugin.start();
    // The program learns from the plug-in that a catalog is open. A request sent before the first
    // heartbeat could be refused as lr_closed.
    ASSERT_TRUE(quillo_test::FakePlugin::wait_for([&] { return plugin.heartbeats() > 0; }, std::chrono::seconds(20)));

    std::vector<std::string> ids;
    for (const auto& [id, jpeg] : jpegs) {
        ids.push_back(id);
        // Sends every photo once before asking for it again, because an id without a stored row
        // would be skipped as unknown_photo.
        auto r = run.identify(*run.client, id, "Birds", jpeg);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    ASSERT_TRUE(run.wait_boxes(ids)) << run.stderr_text();

    const json queued = run.post("/reacquire", {{"lr_ids", ids}});
    EXPECT_EQ(queued, (json{{"ok", true},
                            {"queued", {{"apple", 0}, {"files", 0}, {"lightroom", ids.size()}}},
                            {"skipped", json::object()}}));
    ASSERT_TRUE(quillo_test::FakePlugin::wait_for(
        [&] {
            std::lock_guard lock(mu);
            return seen.finished;
        },
        std::chrono::seconds(180)))
        << run.stderr_text();
    Seen s;
    {
        // Copied under the lock, so the checks can run without holding it.
        std::lock_guard lock(mu);
        s = seen;
    }
    EXPECT_EQ(s.scope, "reacquire");
    EXPECT_EQ(s.count, ids.size());
    // Compares the order as well as the content: the scope must hand out the ids as they were
    // asked for.
    EXPECT_EQ(s.ids, ids);
    EXPECT_EQ(s.controls, std::vector<std::string>(ids.size(), "run"));
    EXPECT_EQ(json::parse(s.batch_done, nullptr, false), (json{{"ok", true}})) << s.batch_done;
    EXPECT_EQ(json::parse(s.processing_done, nullptr, false), (json{{"ok", true}})) << s.processing_done;
    json b;
    ASSERT_TRUE(quillo_test::FakePlugin::wait_for(
        [&] {
            // Keeps the last answer in b, so a timeout prints the state the batch was stuck in and
            // the checks below work on the answer that reported done.
            b = run.get("/batch");
            return b.is_object() && b["status"] == "done";
        },
        std::chrono::seconds(30)))
        << b.dump();
    EXPECT_EQ(b["kind"], "lr") << b.dump();
    EXPECT_EQ(b["name"], "Birds") << b.dump();
    EXPECT_EQ(b["scope"], "reacquire") << b.dump();
    EXPECT_EQ(b["total"], ids.size()) << b.dump();
    EXPECT_EQ(b["done"], ids.size()) << b.dump();
    EXPECT_EQ(b["halted"], "") << b.dump();
    const json processed = run.get("/batch/processed-ids");
    std::vector<std::string> again = processed.value("ids", std::vector<std::string>{});
    // Sorted because the order in which the program lists processed photos does not matter here;
    // ids is already in order.
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, ids);
    EXPECT_TRUE(plugin.refusals().empty());
    // The plug-in is stopped before the program, so it does not go on calling a server that has
    // shut down.
    plugin.stop();
    EXPECT_EQ(run.stop(), 0);
    // Read after the program has ended, so messages written while it was shutting down are
    // searched too.
    const std::string err = run.stderr_text();
    EXPECT_EQ(err.find("not run"), std::string::npos) << err;
    EXPECT_EQ(err.find("not re-exported"), std::string::npos) << err;
}

}  // namespace
