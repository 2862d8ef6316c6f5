/*
 * Drives keyword delivery directly, without HTTP, and checks where each change ends up: the
 * plug-in's live queue, parked rows in the database, a sidecar file, the Photos library or
 * nowhere. The first tests cover the plain decisions: whether the plug-in counts as connected,
 * which channel a catalog kind uses and how thesaurus paths are grouped. The later ones build a
 * fixture with a settable clock and one photo per kind, set a heartbeat, route changes and then
 * read back the queue, rows, marks, log or sidecars. The heartbeat has to be set before routing,
 * since live or parked is settled when a change is routed.
 */
#include "app/keywords/delivery.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/batch/batch_state.h"
#include "app/keywords/delivery_state.h"
#include "app/photos/photos_state.h"
#include "app/platform/lightroom.h"
#include "app/platform/photos_library.h"
#include "app/runtime/settings_mirrors.h"
#include "core/keywords/parked_fate.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/store/file_sync_pending.h"
#include "tests/app/bridge/plugin_fixture.h"

namespace {

namespace kw = quillo_tauri::server::keywords;
namespace bridge = quillo_tauri::server::bridge;
using nlohmann::json;
using quillo_core::keywords::KwAction;
using Names = std::vector<std::string>;

// Heartbeats and batch times are given as offsets from this fixed instant, so no verdict depends
// on the machine's clock.
constexpr std::uint64_t kNow = 1'800'000'000;
const std::string kRoot = "Quillo Tree Of Life";

// Silence is the reference time minus the heartbeat, and the connection is lost at exactly 30 s:
// 29 still counts, 30 does not. With an as-of time the reference moves back, so a heartbeat 40 s
// old judged 20 s ago gives 20 s of silence and counts as connected. Times are unsigned, so a
// heartbeat ahead of the clock needs care: a plain subtraction would wrap to a huge silence, yet
// the expected answer is connected.
TEST(PluginConnected, JudgesTheHeartbeatNowOrAsOfTheBatch) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> heartbeat;
        std::optional<std::uint64_t> as_of;
        bool connected;
    };
    const Case cases[] = {
        {"never heard", std::nullopt, std::nullopt, false},
        {"29 s of silence", kNow - 29, std::nullopt, true},
        {"30 s of silence", kNow - 30, std::nullopt, false},
        {"heartbeat in the future", kNow + 100, std::nullopt, true},
        {"aged now, fresh as of the batch", kNow - 40, kNow - 20, true},
        {"aged as of the batch too", kNow - 60, kNow - 30, false},
        {"as-of time after now counts as now", kNow - 30, kNow + 50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kw::plugin_connected(c.heartbeat, kNow, c.as_of), c.connected);
    }
}

// The two flags passed are removal and whether additions are switched on. Switching additions off
// silences them for file and Lightroom kinds, while removals still go out and "apple" keeps its
// channel either way. Kinds match by exact spelling, so "Folder" and the empty kind fall through
// to Lightroom.
TEST(DeliveryChannel, FollowsTheKindTable) {
    using kw::Channel;
    struct Case {
        const char* kind;
        Channel removal, add_on, add_off;
    };
    const Case cases[] = {
        {"apple", Channel::Photos, Channel::Photos, Channel::Photos},
        {"google", Channel::Nothing, Channel::Nothing, Channel::Nothing},
        {"lrcloud", Channel::Nothing, Channel::Nothing, Channel::Nothing},
        {"folder", Channel::Files, Channel::Files, Channel::Nothing},
        {"vantor", Channel::Files, Channel::Files, Channel::Nothing},
        {"independent", Channel::Files, Channel::Files, Channel::Nothing},
        {"lightroom", Channel::Lightroom, Channel::Lightroom, Channel::Nothing},
        {"", Channel::Lightroom, Channel::Lightroom, Channel::Nothing},
        {"Folder", Channel::Lightroom, Channel::Lightroom, Channel::Nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(kw::delivery_channel(c.kind, true, false), c.removal);
        EXPECT_EQ(kw::delivery_channel(c.kind, false, true), c.add_on);
        EXPECT_EQ(kw::delivery_channel(c.kind, false, false), c.add_off);
    }
}

// The first name of a path is its root and the last its leaf; the names between are dropped.
// {"A","B","x"} and {"A","C","y"} therefore merge into A with x and y, the repeated x is kept
// once, the empty path is skipped, and "solo" serves as both root and leaf.
TEST(GroupRemovePaths, GroupsLeavesByRootInFirstSeenOrder) {
    const std::vector<quillo_core::keywords::ThesaurusPath> paths = {
        {"A", "B", "x"}, {}, {"A", "C", "y"}, {"D", "z"}, {"A", "B", "x"}, {"solo"}};
    EXPECT_EQ(kw::group_remove_paths(paths),
              (std::vector<kw::RootedLeaves>{{"A", {"x", "y"}}, {"D", {"z"}}, {"solo", {"solo"}}}));
}

// Photos of every kind; the plug-in heartbeats on "Birds" at a fixed clock.
struct Delivery : quillo_test::PluginFixture {
    std::shared_ptr<quillo_tauri::platform::RecordingLightroom> recorder =
        std::make_shared<quillo_tauri::platform::RecordingLightroom>();
    // The delivery clock reads this member through a captured pointer, so changing it moves time
    // for the code under test, and the fixture must stay in place while that clock is in use.
    std::uint64_t now = kNow;

    Delivery() {
        {
            // The writer guard ends with this block, so the setup below and the test bodies can
            // take the writer again.
            auto w = state->writer->lock();
            EXPECT_TRUE(w->exec("INSERT INTO catalogs (name, kind) VALUES ('Birds', 'lightroom'), "
                                "('Walks', 'folder'), ('Library', 'apple'), ('Cloud', 'google'), "
                                "('LrCloud', 'lrcloud')"));
            // E has a NULL catalog, which lets tests tell a known photo without a catalog from a
            // photo that does not exist.
            EXPECT_TRUE(w->exec("INSERT INTO images (lr_id, catalog, lr_path) VALUES ('F', 'Walks', '/nowhere/f.jpg'), "
                                "('A', 'Library', ''), ('G', 'Cloud', ''), ('C', 'LrCloud', ''), ('E', NULL, '')"));
        }
        state->batches->lightroom.set(recorder);
        state->keyword_delivery->clock = [this] { return now; };
        state->mirrors->auto_write_hierarchical.set(true);
        heartbeat("Birds", 0);
    }
    quillo_tauri::server::KeywordsContext ctx() { return *state; }
    // Sets the heartbeat fields under their own mutex instead of posting one. The age is
    // subtracted from the fixture's clock, so a test that changes the clock has to do so first.
    void heartbeat(const std::string& catalog, std::uint64_t age) {
        std::lock_guard lock(state->plugin->heartbeat_mu);
        state->plugin->lr_catalog = catalog;
        state->plugin->lr_heartbeat_at = now - age;
    }
    // Empties the queue as it copies it, so a second call returns just what was queued since the
    // first. Unlike a plug-in poll, this leaves nothing waiting for an acknowledgement.
    std::vector<json> taken() {
        std::lock_guard lock(state->plugin->queue_mu);
        std::vector<json> out(state->plugin->pending_actions.begin(), state->plugin->pending_actions.end());
        state->plugin->pending_actions.clear();
        return out;
    }
    std::vector<std::string> parked_keywords(const std::string& catalog) {
        std::vector<std::string> out;
        for (const auto& r : rows(catalog)) out.push_back(r.op + " " + r.keywords);
        return out;
    }
    void deliver(const std::string& lr_id, bool remove, Names names, std::optional<std::string> root = std::nullopt,
                 std::optional<std::uint64_t> as_of = std::nullopt) {
        kw::route_keywords_impl(ctx(), lr_id, remove, std::move(names), false, as_of, std::move(root));
    }
};

TEST(RouteKeywords, LiveOrParkedByTheHeartbeatAndTheOpenCatalog) {
    struct Case {
        const char* name;
        std::string open;
        std::uint64_t age;
        // Counted back from now, like the age. With an age of 45, an as-of age of 20 means 25 s of
        // silence when the batch was accepted, so it goes live; an as-of age of 15 means 30 s, so
        // it is parked.
        std::optional<std::uint64_t> as_of_age;
        const char* photo;
        bool live;
    };
    const Case cases[] = {
        {"open catalog, 29 s of silence", "Birds", 29, std::nullopt, "P", true},
        {"open catalog, 30 s of silence", "Birds", 30, std::nullopt, "P", false},
        {"another catalog open", "Mammals", 0, std::nullopt, "P", false},
        {"batch accepted while connected", "Birds", 45, 20, "P", true},
        {"batch accepted after the silence began", "Birds", 45, 15, "P", false},
        {"a photo without a catalog goes live whatever is open", "Mammals", 500, std::nullopt, "E", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case keeps queued actions and parked rows from leaking into the next
        // one.
        Delivery f;
        f.heartbeat(c.open, c.age);
        std::optional<std::uint64_t> as_of;
        if (c.as_of_age) as_of = f.now - *c.as_of_age;
        f.deliver(c.photo, false, {"Aves", "Mallard"}, std::nullopt, as_of);
        const auto queued = f.taken();
        // E belongs to no catalog, so a row wrongly parked for it would be looked for under the
        // empty name.
        const std::string catalog = std::string(c.photo) == "E" ? "" : "Birds";
        if (c.live) {
            ASSERT_EQ(queued.size(), 1u);
            // The configured root is put in front of the names, and a write carries no separate
            // root field.
            EXPECT_EQ(queued[0], (json{{"keywords", {kRoot, "Aves", "Mallard"}}, {"lr_id", c.photo},
                                       {"type", "write_keywords"}}));
            EXPECT_TRUE(f.rows(catalog).empty());
        } else {
            EXPECT_TRUE(queued.empty());
            EXPECT_EQ(f.parked_keywords(catalog),
                      Names{"write [\"Quillo Tree Of Life\",\"Aves\",\"Mallard\"]"});
        }
    }
}

TEST(RouteKeywords, ParkedRemovalsKeepAnExplicitRootBehindTheMarker) {
    Delivery f;
    f.heartbeat("Mammals", 0);
    // Thesaurus paths: root marker with the root, then the leaves.
    f.deliver("P", true, {"x", "y"}, " My Birds ");
    // A planned removal: the configured root is an ordinary first name.
    f.deliver("P", true, {"Aves", "Mallard"});
    const auto rows = f.rows("Birds");
    ASSERT_EQ(rows.size(), 2u);
    const auto first = json::parse(rows[0].keywords).get<Names>();
    // The root is trimmed before the marker is joined to it, so " My Birds " is stored as the
    // marker plus "My Birds". The marker is what lets unpark_root tell an explicit root from an
    // ordinary first name.
    EXPECT_EQ(first, (Names{std::string(quillo_core::keywords::kRootMarker) + "My Birds", "x", "y"}));
    EXPECT_EQ(quillo_core::keywords::unpark_root(first).first, "My Birds");
    EXPECT_EQ(rows[1].keywords, R"(["Quillo Tree Of Life","Aves","Mallard"])");

    // Live, the root goes with the action (trimmed) and is left out when empty.
    f.heartbeat("Birds", 0);
    f.deliver("P", true, {"x"}, " My Birds ");
    // An empty root is not the same as none. Without a root the configured one is put in front of
    // the names; with an empty one the names go out as given and the action has no root field.
    f.deliver("P", true, {"x"}, "");
    EXPECT_EQ(f.taken(), (std::vector<json>{
                             {{"keywords", {"x"}}, {"lr_id", "P"}, {"root", "My Birds"}, {"type", "remove_keywords"}},
                             {{"keywords", {"x"}}, {"lr_id", "P"}, {"type", "remove_keywords"}}}));
}

// A mark records a live change made while older rows for the same photo are still parked, so that
// a later flush can tell which rows it overtakes. The parked removal must come first here, or
// there would be nothing to mark.
TEST(RouteKeywords, LiveOpsOfAPhotoWithParkedRowsLeaveMarks) {
    Delivery f;
    f.heartbeat("Mammals", 0);
    f.deliver("P", true, {"Aves", "Mallard"});
    f.heartbeat("Birds", 0);
    f.deliver("P", false, {"Aves", "Mallard"});
    f.deliver("Q", false, {"Aves", "Teal"});  // no parked rows: no mark
    const auto marks = f.marks("Birds");
    ASSERT_EQ(marks.size(), 1u);
    ASSERT_EQ(marks.at("P").size(), 1u);
    EXPECT_EQ(marks.at("P")[0].op, "write");
    EXPECT_EQ(marks.at("P")[0].keywords, (Names{kRoot, "Aves", "Mallard"}));
    // The mark's sequence number has to be above the parked row's id, which shows that the live
    // write is the newer of the two.
    EXPECT_GT(marks.at("P")[0].seq, f.rows("Birds")[0].id);
}

TEST(RouteKeywords, WhatEachKindReceives) {
    Delivery f;
    f.heartbeat("Mammals", 0);
    f.state->mirrors->auto_write_hierarchical.set(false);
    f.deliver("P", false, {"Aves", "Mallard"});  // additions off: nothing
    f.deliver("P", true, {"Aves", "Mallard"});   // removals still parked
    EXPECT_EQ(f.parked_keywords("Birds"), Names{"remove [\"Quillo Tree Of Life\",\"Aves\",\"Mallard\"]"});

    f.state->mirrors->auto_write_hierarchical.set(true);
    for (const char* photo : {"G", "C"}) {
        f.deliver(photo, false, {"Aves"});
        f.deliver(photo, true, {"Aves"});
    }
    f.deliver("nobody", false, {"Aves"});  // an unknown photo gets nothing, even with its catalog open
    // With the empty catalog reported open, an unknown photo must still get nothing, although E,
    // which exists without a catalog, would go live.
    f.heartbeat("", 0);
    f.deliver("nobody", true, {"Aves"});
    EXPECT_TRUE(f.taken().empty());
    EXPECT_TRUE(f.rows("").empty());
    EXPECT_TRUE(f.rows("Cloud").empty());
    const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    EXPECT_NE(log.find("[keywords] keyword addition for nobody not delivered (no such photo)"), std::string::npos);
}

// Removals are queued before additions. Plain names are removed under the configured root, and
// removal paths become one action per root holding just the leaves. Addition paths go out whole
// and replace the lineage, so {"Aves","Mallard"} is absent from the first result and appears once
// the paths are cleared.
TEST(RouteKwAction, RemovesFirstThenAddsThesaurusPathsWhereTheKindHonoursThem) {
    Delivery f;
    KwAction a;
    a.lr_id = "P";
    a.add_lineage = {"Aves", "Mallard"};
    a.remove_names = {"Teal"};
    a.add_paths = {{"My Birds", "Ducks", "Mallard"}};
    a.remove_paths = {{"My Birds", "Ducks", "Teal"}, {"Other", "Teal"}};
    kw::route_kw_action(f.ctx(), a, false, std::nullopt);
    EXPECT_EQ(f.taken(),
              (std::vector<json>{
                  {{"keywords", {kRoot, "Teal"}}, {"lr_id", "P"}, {"root", kRoot}, {"type", "remove_keywords"}},
                  {{"keywords", {"Teal"}}, {"lr_id", "P"}, {"root", "My Birds"}, {"type", "remove_keywords"}},
                  {{"keywords", {"Teal"}}, {"lr_id", "P"}, {"root", "Other"}, {"type", "remove_keywords"}},
                  {{"keywords", {"My Birds", "Ducks", "Mallard"}}, {"lr_id", "P"}, {"type", "write_keywords"}}}));

    // Without paths, the lineage goes under the root.
    a.add_paths.clear();
    a.remove_paths.clear();
    a.remove_names.clear();
    kw::route_kw_action(f.ctx(), a, false, std::nullopt);
    EXPECT_EQ(f.taken(), (std::vector<json>{{{"keywords", {kRoot, "Aves", "Mallard"}},
                                             {"lr_id", "P"},
                                             {"type", "write_keywords"}}}));
}

TEST(RouteKeywords, AFailedParkingIsLoggedWithThePhotoAndNames) {
    Delivery f;
    f.heartbeat("Mammals", 0);
    {
        auto w = f.state->writer->lock();
        // With the table renamed the insert has nowhere to go, so parking fails. The log line is
        // then the remaining trace of the change, which is why it must hold the photo, the catalog
        // and the names.
        ASSERT_TRUE(w->exec("ALTER TABLE pending_keywords RENAME TO pending_keywords_away"));
    }
    f.deliver("P", false, {"Aves", "Lost Duck"});
    const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    EXPECT_NE(log.find("[keywords] keyword write for P in \"Birds\" lost, not parked"), std::string::npos) << log;
    EXPECT_NE(log.find("Lost Duck"), std::string::npos);
}

// Of F, A, P, G and the repeated F, the count is 2: the folder photo and the Photos one. The
// Lightroom and Google photos do not count, nor does the repeat. A true third argument or an empty
// list gives 0.
TEST(KeywordsHeldPhotos, CountsFileAndPhotosImagesAndLogsSingleValidationsOnce) {
    Delivery f;
    std::vector<std::int64_t> ids;
    {
        auto r = f.state->writer->lock();
        for (const char* p : {"F", "A", "P", "G"}) ids.push_back(**r->query_i64("SELECT id FROM images WHERE lr_id = ?",
                                                                               quillo_core::db::params(p)));
    }
    ids.push_back(ids[0]);  // a repeat counts once
    EXPECT_EQ(kw::keywords_held_photos(f.ctx(), ids, true, true), 0u);
    EXPECT_EQ(kw::keywords_held_photos(f.ctx(), {}, false, true), 0u);
    // Reads the log file afresh on each call, so the counts below are running totals for the test.
    auto lines = [] {
        const auto log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
        std::size_t n = 0;
        for (auto p = log.find("validated without sending keywords"); p != std::string::npos;
             p = log.find("validated without sending keywords", p + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(kw::keywords_held_photos(f.ctx(), ids, false, true), 2u);
    EXPECT_EQ(kw::keywords_held_photos(f.ctx(), ids, false, true), 2u);
    EXPECT_EQ(lines(), 2u);
    EXPECT_EQ(kw::keywords_held_photos(f.ctx(), ids, false, false), 2u);
    EXPECT_EQ(kw::keywords_held_photos(f.ctx(), ids, false, false), 2u);
    // The two calls with a true last flag brought the total to 2; the two with false add a single
    // line between them.
    EXPECT_EQ(lines(), 3u);
}

// Folder photos whose destination is a sidecar beside a raw file.
struct FileDelivery : Delivery {
    // Initialised before the constructor body runs, which creates the folder and puts the raw
    // files in it.
    std::filesystem::path dir = tmp / "walks";
    FileDelivery() {
        std::filesystem::create_directories(dir);
        auto w = state->writer->lock();
        for (const char* name : {"r1", "r2", "r3"}) {
            const auto raw = dir / (std::string(name) + ".cr2");
            std::ofstream(raw) << "raw";
            EXPECT_TRUE(w->execute("INSERT INTO images (lr_id, catalog, lr_path) VALUES (?, 'Walks', ?)",
                                   quillo_core::db::params(name, raw.string())));
        }
    }
    // A missing or unreadable sidecar reads as empty text, so a search in it finds nothing and the
    // expectation fails with no separate check that the file exists.
    std::string sidecar(const char* name) {
        return quillo_core::read_file(dir / (std::string(name) + ".xmp")).value_or("");
    }
    bool pending(const char* name) {
        auto w = state->writer->lock();
        // A failed query also reads as not pending, so a false result alone does not prove that
        // the store answered.
        return quillo_core::store::file_sync_is_pending(*w, name).value_or(false);
    }
};

TEST(RouteKeywords, FolderPhotosOweTheirWriteOnlyUntilItSucceeds) {
    FileDelivery f;
    {
        auto w = f.state->writer->lock();
        ASSERT_TRUE(quillo_core::store::mark_file_sync_pending(*w, "r3"));  // owes an older write
    }
    // A directory sitting at the sidecar's path makes the write for r2 fail, while the raw file
    // beside it stays intact.
    std::filesystem::create_directories(f.dir / "r2.xmp");  // its sidecar cannot be written
    for (const char* photo : {"r1", "r2", "r3"}) f.deliver(photo, false, {"Aves", "Mallard"});

    EXPECT_NE(f.sidecar("r1").find("Quillo Tree Of Life|Aves|Mallard"), std::string::npos);
    EXPECT_FALSE(f.pending("r1"));
    EXPECT_TRUE(f.pending("r2"));
    EXPECT_NE(f.sidecar("r3").find("Mallard"), std::string::npos);
    // A successful write clears the debt recorded for that write, not one that was there before.
    // The older write may have held other keywords, so r3 stays pending although its sidecar now
    // has Mallard.
    EXPECT_TRUE(f.pending("r3"));  // still owes what it owed before
    EXPECT_TRUE(f.taken().empty());
}

TEST(RouteKeywords, PhotosPhotosGetAlbumsOnOneWorkerAndKeywordRemovals) {
    Delivery f;
    auto library = std::make_shared<quillo_tauri::platform::FakePhotosLibrary>();
    f.state->photos->library.set(library);
    f.state->photos->keywords.gathering_ms = 0;
    using Kind = quillo_tauri::platform::PhotosCall::Kind;

    // Albums off, keywords on: a removal is queued, an addition does nothing here.
    f.state->mirrors->apple_write_keywords.set(true);
    f.deliver("A", false, {"Aves", "Mallard"});
    f.deliver("A", true, {"Aves", "Teal"});
    // Albums on: the leaf names the album, in and out in order.
    f.state->mirrors->apple_write_keywords.set(false);
    f.state->mirrors->apple_write_albums.set(true);
    // Makes the first album addition fail once. It is still recorded as a call and is not retried,
    // so Gadwall and Mallard give two calls, and the failure does not hold up the work queued
    // behind it.
    library->fail(Kind::add_to_albums, "library busy", 1);
    f.deliver("A", false, {"Aves", "Gadwall"});
    f.deliver("A", false, {"Aves", "Mallard"});
    f.deliver("A", true, {"Aves", "Mallard"});
    // Album work runs in the background, so it must finish before the recorded calls are read. The
    // keyword batch runs separately and is polled for below, for up to 200 waits of 10 ms, about
    // two seconds.
    f.state->keyword_delivery->albums.drain();
    for (int i = 0; i < 200 && library->calls_of(Kind::keyword_batch).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const auto batches = library->calls_of(Kind::keyword_batch);
    ASSERT_EQ(batches.size(), 1u);
    // The edit has an empty list of additions, which shows that the earlier addition of Mallard
    // left nothing behind in the keyword batch.
    EXPECT_EQ(batches[0].edits, (std::vector<quillo_tauri::platform::KeywordEdit>{{"A", {}, {kRoot, "Aves", "Teal"}}}));
    const auto adds = library->calls_of(Kind::add_to_albums);
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[1].albums, Names{"Mallard"});
    EXPECT_EQ(library->calls_of(Kind::remove_from_albums).size(), 1u);
    // Mallard was added and then removed, so an empty result shows the order was kept; run the
    // other way round, the album would still hold the photo.
    EXPECT_TRUE(library->albums_of("A").empty());
    EXPECT_TRUE(f.taken().empty());
}

TEST(BatchDelivery, DeliversEveryActionOnceRaisesProgressAndClearsWhatSucceeded) {
    FileDelivery f;
    f.heartbeat("Birds", 40);  // aged now, fresh as of the batch's acceptance
    std::filesystem::create_directories(f.dir / "r2.xmp");
    kw::BatchDelivery batch;
    // The total exceeds the six actions below, and both the report and the progress must still
    // reach 8, so decisions without an action count as done.
    batch.total = 8;  // two decisions produced no action
    // The heartbeat is 40 s old now but was 20 s old at this time, so the Lightroom photos go live
    // instead of being parked.
    batch.as_of = f.now - 20;
    for (const char* photo : {"r1", "P", "r2", "r1", "Q", "P"}) {
        KwAction a;
        a.lr_id = photo;
        // The number added is the action's position, read before it is appended, so each leaf is
        // unique: r1 at positions 0 and 3 gives "Bird of r10" and "Bird of r13".
        a.add_lineage = {"Aves", std::string("Bird of ") + photo + std::to_string(batch.actions.size())};
        batch.actions.push_back(a);
    }
    const auto report = kw::deliver_validation_batch(f.ctx(), batch);
    EXPECT_EQ(report.delivered, 8u);
    EXPECT_EQ(f.state->batches->validate_progress.get(), (quillo_tauri::server::ValidateProgress{true, 8, 8}));
    auto queued = f.taken();
    ASSERT_EQ(queued.size(), 3u);  // live for P, Q and P, each photo's in batch order
    // Order is checked within one photo and not between photos: P's two writes must keep their
    // batch order, wherever Q's falls.
    std::vector<std::string> p_leaves;
    for (const auto& a : queued)
        if (a["lr_id"] == "P") p_leaves.push_back(a["keywords"].back());
    EXPECT_EQ(p_leaves, (Names{"Bird of P1", "Bird of P5"}));
    const auto r1 = f.sidecar("r1");
    // Both of r1's writes must survive in one sidecar, so the second adds to the first instead of
    // replacing it.
    EXPECT_NE(r1.find("Bird of r10"), std::string::npos);
    EXPECT_NE(r1.find("Bird of r13"), std::string::npos);
    EXPECT_FALSE(f.pending("r1"));
    // The sidecar path of r2 is a directory, so its write fails and stays owed, without stopping
    // the other photos in the batch.
    EXPECT_TRUE(f.pending("r2"));
}

}  // namespace
