// The keyword rewrite job end to end: the routes over HTTP, the simulated
// plug-in (heartbeat, acknowledged polls) as the Lightroom Classic side,
// the parked rows it leaves for closed catalogs, and the photos' own XMP.
#include "app/keywords/keyword_rewrite.h"

#include <gtest/gtest.h>

#include "app/keywords/delivery_state.h"
#include "app/photos/photos_state.h"
#include "app/platform/photos_library.h"
#include "core/keywords/root_history.h"
#include "core/migrations/settings_registry.h"
#include "core/metadata/keyword_rewrite/keyword_rewrite.h"
#include "core/metadata/xmp/own_records.h"
#include "core/metadata/xmp/packet.h"
#include "core/store/file_sync_pending.h"
#include "tests/app/keywords/rewrite_fixture.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace kr = quillo_tauri::server::keyword_rewrite;
namespace bridge = quillo_tauri::server::bridge;
using nlohmann::json;
using quillo_test::RewriteFixture;
using V = std::vector<std::string>;

// Collects the ids a poll handed out so that a test can confirm or drop those same actions. An
// action without an ack_id makes at() throw, which fails the test.
std::vector<std::uint64_t> ack_ids(const json& actions) {
    std::vector<std::uint64_t> ids;
    for (const auto& a : actions) ids.push_back(a.at("ack_id").get<std::uint64_t>());
    return ids;
}

TEST(RewriteDelivery, FollowsTheSourceAndThePluginsCatalog) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    struct Case {
        const char* name;
        std::string catalog, kind;
        bool albums;
        // An optional and not a plain number, because 0 is a real value here: heard just now.
        std::optional<std::uint64_t> heard_ago;  // none: never heard
        std::string open;
        kr::Delivery want;
    };
    // The limit is exclusive: 29 s of silence still counts as open, 30 s does not. A recent
    // heartbeat is not enough either, since the plug-in must have this photo's catalog open. The
    // last row has an empty kind and is treated like a Lightroom catalog.
    const Case cases[] = {
        {"Photos with albums", "Phone", "apple", true, {}, "", kr::Delivery::AppleAlbums},
        {"Photos without albums", "Phone", "apple", false, {}, "", kr::Delivery::None},
        {"Google Photos", "G", "google", true, {}, "", kr::Delivery::None},
        {"Lightroom cloud", "C", "lrcloud", true, {}, "", kr::Delivery::None},
        {"folder", "Walks", "folder", false, {}, "", kr::Delivery::Files},
        {"sibling application", "V", "vantor", false, {}, "", kr::Delivery::Files},
        {"independent files", "I", "independent", false, {}, "", kr::Delivery::Files},
        {"no catalog name goes live even unheard", "", "lightroom", false, {}, "", kr::Delivery::LightroomOpen},
        {"open and heard 29 s ago", "Birds", "lightroom", false, 29, "Birds", kr::Delivery::LightroomOpen},
        {"open but silent 30 s", "Birds", "lightroom", false, 30, "Birds", kr::Delivery::LightroomClosed},
        {"another catalog open", "Birds", "lightroom", false, 0, "Mammals", kr::Delivery::LightroomClosed},
        {"never heard", "Birds", "", false, {}, "", kr::Delivery::LightroomClosed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.state->mirrors->apple_write_albums.set(c.albums);
        {
            // The cases share one state, so the previous heartbeat is wiped; otherwise "never
            // heard" would inherit the one before it. The scope frees the mutex before the fixture
            // sets a new heartbeat.
            std::lock_guard lock(f.state->plugin->heartbeat_mu);
            f.state->plugin->lr_heartbeat_at.reset();
            f.state->plugin->lr_catalog.reset();
        }
        // Tests whether an age is given, not its value, so the case with 0 s sets a heartbeat too.
        if (c.heard_ago) f.heard_ago(*c.heard_ago, c.open);
        EXPECT_EQ(kr::delivery_of(f.ctx(), c.catalog, c.kind), c.want);
    }
}

TEST(RewritePreview, CountsPhotosPerCatalogAndTotalsOnlyReachableOnes) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    // The boolean says whether the box's keywords were already written. L1 has a written box, L2
    // one of each sort, and L3 only an unwritten one.
    f.box(f.photo("L1", "Birds"), "Turdus merula", true);
    const auto l2 = f.photo("L2", "Birds");
    f.box(l2, "Turdus merula", false);
    f.box(l2, "Parus major", true, "overridden");
    f.box(f.photo("L3", "Birds"), "Parus major", false);
    f.box(f.photo("ap:1", "Phone", "apple"), "Parus major", true);
    // A rejected box does not bring its photo into the count even though it was written once, so
    // Walks has 1 photo and not 2.
    f.box(f.photo("fp:1", "Walks", "folder", "/nowhere/a.cr2"), "Parus major", true, "rejected");
    f.box(f.photo("fp:2", "Walks", "folder", "/nowhere/b.cr2"), "Parus major", true);

    auto r = f.client->request("GET", "/keywords/rewrite/preview");
    ASSERT_EQ(r.status, 200) << r.body;
    // In Birds, photos is 2 for L1 and L2, and unsent is 1 for L3 alone: L2 has an unwritten box
    // but is already counted. The total is 2 + 1 = 3, leaving out Phone, whose delivery is none.
    // Comparing parsed values ignores key order but not the order of the catalogs.
    EXPECT_EQ(json::parse(r.body), json::parse(R"({
        "catalogs": [
          {"delivery": "lightroom_closed", "kind": "lightroom", "name": "Birds", "photos": 2, "unsent": 1},
          {"delivery": "none", "kind": "apple", "name": "Phone", "photos": 1, "unsent": 0},
          {"delivery": "files", "kind": "folder", "name": "Walks", "photos": 1, "unsent": 0}],
        "hierarchical": true, "total": 3, "totalUnsent": 1})"));
}

TEST(RewriteStart, RefusesWithoutHierarchicalKeywordsAndWhileRunning) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    f.state->mirrors->auto_write_hierarchical.set(false);
    EXPECT_EQ(f.start(json::object(), 409), json({{"error", "hierarchical_off"}}));
    f.state->mirrors->auto_write_hierarchical.set(true);
    // Marks the status as running without a job behind it, so the refusal can be tested without
    // racing a real job.
    f.state->keyword_rewrite->with_status([](kr::RewriteStatus& s) {
        s.running = true;
        s.total = 7;
    });
    // Sent by hand and compared as text, which also fixes the order of the status fields in the
    // reply. The total of 7 shows that the current status is returned with the refusal.
    auto busy = f.client->request("POST", "/keywords/rewrite/start", {"Content-Type: application/json"}, "{}");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body,
              R"({"error":"already_running","status":{"running":true,"catalog":null,"includeUnsent":false,"total":7,)"
              R"("done":0,"written":0,"pending":0,"skipped":0,"failed":0,"cancelled":false,"finished":false}})");
    // The status still says running, yet the answer is 422 and not 409, so the body's types are
    // checked before the running job is.
    auto wrong = f.client->request("POST", "/keywords/rewrite/start", {"Content-Type: application/json"},
                                   R"({"include_unsent": "yes"})");
    EXPECT_EQ(wrong.status, 422);
}

TEST(RewriteJob, AnEmptyCatalogSelectsEveryCatalogAndNothingEndsAtOnce) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    f.box(f.photo("L1", "Birds"), "Turdus merula", false);  // unsent: left out by default
    // The only box is unsent and the request does not ask for such boxes, so the job has nothing
    // to do. It is still accepted, with total 0.
    EXPECT_EQ(f.start({{"catalog", ""}}), json({{"ok", true}, {"total", 0}}));
    const auto s = f.finished();
    // The empty name is reported as no catalog at all, which the status text below shows as null.
    EXPECT_FALSE(s.catalog);
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.cancelled);
    EXPECT_EQ(s.done, 0u);
    // finished is true although nothing was done. That tells a job that ended apart from the
    // untouched state, where both running and finished are false.
    auto r = f.client->request("GET", "/keywords/rewrite/status");
    EXPECT_EQ(r.body, R"({"running":false,"catalog":null,"includeUnsent":false,"total":0,"done":0,"written":0,)"
                      R"("pending":0,"skipped":0,"failed":0,"cancelled":false,"finished":true})");
}

// An open catalog: the plug-in is handed the rewrite under the new root,
// and its confirmation counts the photo written and marks the boxes the
// rewrite sent for the first time.
TEST(RewriteJob, LiveRewriteIsCountedWhenThePluginConfirmsIt) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    f.state->naming->keyword_root_node.set("New Root");
    {
        // The older root is put in the history before the job starts, so that it can appear among
        // the roots sent to the plug-in. The scope frees the writer before the job needs it.
        auto w = f.state->writer->lock();
        quillo_core::keyword_rewrite::remember_root(*w, "Old Root");
    }
    const auto p = f.photo("L1", "Birds");
    f.box(p, "Turdus merula", true);
    // Both boxes are on the same photo, so the job's total is 1 while the action carries two
    // keywords.
    const auto unsent = f.box(p, "Parus major", false);
    auto plugin = f.plugin();
    // The heartbeat names the photo's catalog, which makes the delivery live; without it the
    // rewrite would be parked.
    ASSERT_EQ(plugin.heartbeat("Birds").status, 200);

    EXPECT_EQ(f.start({{"catalog", "Birds"}, {"include_unsent", true}}), json({{"ok", true}, {"total", 1}}));
    json got = plugin.poll(true, 10);
    ASSERT_EQ(got.size(), 1u) << got.dump();
    const json& a = got[0];
    EXPECT_EQ(a["type"], "rewrite_keywords");
    EXPECT_EQ(a["lr_id"], "L1");
    // Only the box never sent before is listed for marking; the other one is already marked as
    // written.
    EXPECT_EQ(a["mark"], json::array({unsent}));
    // The current root, the default one and the remembered one, in that order.
    EXPECT_EQ(a["roots"], json::array({"New Root", "Quillo Tree Of Life", "Old Root"}));
    ASSERT_EQ(a["keywords"].size(), 2u);
    // rfind with position 0 matches only at the start, so this tests that each keyword begins with
    // the new root and the kingdom.
    for (const auto& k : a["keywords"]) EXPECT_EQ(k.get<std::string>().rfind("New Root|Animalia|", 0), 0u) << k;
    // Being handed to the plug-in changes nothing yet: the box stays unwritten and done stays 0
    // until the confirmation.
    EXPECT_FALSE(f.written(unsent));
    EXPECT_EQ(f.status().done, 0u);

    // The confirmation completes the photo: it moves written and done together, lets the job
    // finish, and marks the box.
    EXPECT_EQ(plugin.ack(ack_ids(got))["confirmed"], 1);
    const auto s = f.finished();
    EXPECT_EQ(s.written, 1u);
    EXPECT_EQ(s.done, 1u);
    EXPECT_EQ(s.catalog, "Birds");
    EXPECT_TRUE(s.include_unsent);
    EXPECT_TRUE(f.written(unsent));
}

// A closed catalog: the rewrite is parked as a rewrite record the banner
// flush can read back.
TEST(RewriteJob, ClosedCatalogParksTheRewrite) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    f.box(f.photo("M1", "Mammals"), "Vulpes vulpes", true);
    f.box(f.photo("M2", "Mammals"), "Canis lupus", true);
    // The plug-in is alive but has Birds open, so the photos in Mammals are treated as belonging
    // to a closed catalog.
    f.plugin().heartbeat("Birds");
    f.start(json::object());
    const auto s = f.finished();
    // A parked photo counts as done for this job as well as pending, so the job ends without
    // waiting for the catalog to be opened.
    EXPECT_EQ(s.pending, 2u);
    EXPECT_EQ(s.done, 2u);
    auto rows = f.parked("Mammals");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].lr_id, "M1");
    EXPECT_EQ(rows[0].op, "rewrite");
    // The keywords column holds the whole rewrite as text and must parse back, since a later flush
    // has nothing else from this job to work with.
    auto wire = quillo_core::keyword_rewrite::RewriteWire::from_json(rows[0].keywords);
    ASSERT_TRUE(wire) << wire.error().to_string();
    ASSERT_FALSE(wire->keywords.empty());
    EXPECT_EQ(wire->keywords[0].rfind("Quillo Tree Of Life|Animalia|", 0), 0u);
    // Nothing may also sit in the plug-in's queue, or the same photo would be delivered twice.
    EXPECT_EQ(f.queued(), 0u);
}

TEST(RewriteJob, AParkedRowTheTableRefusesCountsFailed) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    f.box(f.photo("M1", "Mammals"), "Vulpes vulpes", true);
    {
        auto w = f.state->writer->lock();
        // Renaming the table makes the insert fail inside the job while the rest of the database
        // keeps working.
        ASSERT_TRUE(w->exec("ALTER TABLE pending_keywords RENAME TO pending_keywords_away"));
    }
    f.start(json::object());
    auto s = f.finished();
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.pending, 0u);

    // A live rewrite the plug-in took, then parked after its silence: the
    // refused row counts failed, and the action goes back on the queue.
    f.box(f.photo("L1", "Birds"), "Turdus merula", true);
    auto plugin = f.plugin();
    plugin.heartbeat("Birds");
    // Limited to Birds, so M1 is not tried again. The single failure below belongs to L1 and also
    // shows that a new job starts its counters from zero.
    f.start({{"catalog", "Birds"}});
    ASSERT_EQ(plugin.poll(true, 10).size(), 1u);
    // Moves the last heartbeat back beyond the 30 s limit, so the plug-in counts as silent without
    // the test having to wait that long.
    f.heard_ago(31, "Birds");
    s = f.finished();
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.pending, 0u);
    // The poll had taken the action off the queue. As it could not be parked either, putting it
    // back is what keeps the rewrite from being lost.
    EXPECT_EQ(f.queued(), 1u);
}

// The plug-in took the rewrite and then fell silent: after 2 s the job
// parks it, and a confirmation that comes after that moves no counter.
TEST(RewriteJob, ASilentPluginsRewritesAreParked) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    // An unsent box, so that the action has something to mark when the late confirmation arrives.
    const auto b = f.box(f.photo("L1", "Birds"), "Turdus merula", false);
    auto plugin = f.plugin();
    plugin.heartbeat("Birds");
    f.start({{"include_unsent", true}});
    json got = plugin.poll(true, 10);
    ASSERT_EQ(got.size(), 1u);
    // Fetched but not confirmed: the action is now held as in flight, which is where the parking
    // has to find it.
    EXPECT_EQ(f.in_flight(), 1u);
    f.heard_ago(31, "Birds");

    const auto s = f.finished();
    EXPECT_EQ(s.pending, 1u);
    // Parking moves the action, it does not copy it: nothing remains in flight once the row is
    // stored.
    EXPECT_EQ(f.in_flight(), 0u);
    auto rows = f.parked("Birds");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].op, "rewrite");
    // Too late for the counters; the boxes it carried are still marked.
    kr::on_confirmed(f.ctx(), std::vector<json>(got.begin(), got.end()));
    EXPECT_EQ(f.status().written, 0u);
    EXPECT_TRUE(f.written(b));
}

TEST(RewriteJob, ARewriteThePluginDropsCountsFailed) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    f.box(f.photo("L1", "Birds"), "Turdus merula", true);
    auto plugin = f.plugin();
    plugin.heartbeat("Birds");
    f.start(json::object());
    json got = plugin.poll(true, 10);
    ASSERT_EQ(got.size(), 1u);
    // The first list holds confirmed ids and the second dropped ones, so the plug-in gives up the
    // rewrite here without confirming anything. The photo is failed but also done, and the job
    // does not wait for it any longer.
    EXPECT_EQ(plugin.ack({}, ack_ids(got), "Birds")["dropped"], 1);
    const auto s = f.finished();
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.done, 1u);
}

// Cancelling withdraws what the plug-in has not fetched; what it was handed
// stays to be confirmed (its boxes then marked) or parked, never lost.
TEST(RewriteJob, CancelWithdrawsQueuedRewritesAndKeepsHandedOnes) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    auto plugin = f.plugin();
    plugin.heartbeat("Birds");
    f.box(f.photo("L1", "Birds"), "Turdus merula", true);
    // Unsent, so the first job leaves it out and queues one rewrite, while the second asks for it
    // and queues two.
    const auto b2 = f.box(f.photo("L2", "Birds"), "Parus major", false);

    f.start(json::object());
    // The job runs beside the test, so the queue is awaited first; a cancel sent earlier could
    // arrive before there was anything to withdraw.
    ASSERT_TRUE(quillo_test::eventually([&] { return f.queued() == 1; }));
    ASSERT_EQ(f.client->request("POST", "/keywords/rewrite/cancel").status, 200);
    auto s = f.finished();
    EXPECT_TRUE(s.cancelled);
    // A withdrawn rewrite is not counted as done, and the queue is empty, so the plug-in cannot
    // fetch it afterwards.
    EXPECT_EQ(s.done, 0u);
    EXPECT_EQ(f.queued(), 0u);

    f.start({{"include_unsent", true}});
    ASSERT_TRUE(quillo_test::eventually([&] { return f.queued() == 2; }));
    // Fetching takes both actions out of the queue before the second cancel, which therefore has
    // nothing left to withdraw.
    json got = plugin.poll(true, 10);
    ASSERT_EQ(got.size(), 2u);
    f.client->request("POST", "/keywords/rewrite/cancel");
    s = f.finished();
    EXPECT_TRUE(s.cancelled);
    // The cancelled job has ended, but both actions are still held for the plug-in's answer.
    EXPECT_EQ(f.in_flight(), 2u);
    // The late confirmation is accepted and marks the box, but the counters of the ended job do
    // not move.
    EXPECT_EQ(plugin.ack(ack_ids(got))["confirmed"], 2);
    EXPECT_TRUE(f.written(b2));
    EXPECT_EQ(f.status().written, 0u);
}

TEST(RewriteHooks, OnlyRewritesOfWaitingPhotosMoveTheCounters) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    auto& st = *f.state->keyword_rewrite;
    // Registers the photos as waiting by hand, so the three hooks can be tried without a job or a
    // plug-in.
    for (const char* p : {"A", "B", "C"}) st.add_waiting(p);
    const json write = {{"keywords", {"x"}}, {"lr_id", "A"}, {"type", "write_keywords"}};
    const auto rewrite = [](const char* p) { return json{{"lr_id", p}, {"mark", json::array()}, {"type", "rewrite_keywords"}}; };
    // Only the first rewrite of A counts. The plain write is of another type, the second A is no
    // longer waiting, and Z never was.
    kr::on_confirmed(f.ctx(), std::vector<json>{write, rewrite("A"), rewrite("A"), rewrite("Z")});
    kr::on_dropped(st, std::vector<json>{rewrite("B")});
    // The parked listener is registered with the parking of unconfirmed actions.
    f.state->keyword_delivery->parked_listener()(std::vector<json>{rewrite("C"), rewrite("B")});
    // B had already counted as failed when the parked listener saw it, so only C adds to pending.
    // That makes 1 + 1 + 1 = 3 done, each photo counted once by the first outcome that reached it.
    const auto s = st.status();
    EXPECT_EQ(s.written, 1u);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.pending, 1u);
    EXPECT_EQ(s.done, 3u);
    EXPECT_TRUE(st.nothing_waiting());
}

TEST(RewriteReplan, RebuildsAParkedRewriteFromThePhotosPresentState) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    const auto p = f.photo("L1", "Birds");
    f.box(p, "Turdus merula", true);
    const auto unsent = f.box(p, "Parus major", false);
    // Set after the boxes were made: the plan must use the root in force when it is rebuilt, not
    // an earlier one.
    f.state->naming->keyword_root_node.set("Now");
    // A photo that no longer exists gives no plan, so a caller has to test the result before using
    // it.
    EXPECT_FALSE(kr::replan_for_flush(f.ctx(), "gone", "Birds", false));
    // The last argument says whether unsent boxes take part. Without them the plan has one keyword
    // and nothing to mark; with them it has two and lists the unsent box.
    auto sent_only = kr::replan_for_flush(f.ctx(), "L1", "Birds", false);
    ASSERT_TRUE(sent_only);
    EXPECT_EQ((*sent_only)["type"], "rewrite_keywords");
    EXPECT_EQ((*sent_only)["mark"], json::array());
    ASSERT_EQ((*sent_only)["keywords"].size(), 1u);
    EXPECT_EQ((*sent_only)["keywords"][0].get<std::string>().rfind("Now|", 0), 0u);
    auto with_unsent = kr::replan_for_flush(f.ctx(), "L1", "Birds", true);
    ASSERT_TRUE(with_unsent);
    EXPECT_EQ((*with_unsent)["mark"], json::array({unsent}));
    EXPECT_EQ((*with_unsent)["keywords"].size(), 2u);
}

TEST(RewriteRoots, ChangingTheRootKeywordRemembersThePreviousOne) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    // Takes the writer for one change and frees it on return, so that history can lock it next. A
    // failed ASSERT leaves only this lambda, not the test.
    auto post = [&](const json& body) {
        auto w = f.state->writer->lock();
        ASSERT_TRUE(f.state->settings->apply_post(*w, body));
    };
    auto history = [&] {
        auto w = f.state->writer->lock();
        return quillo_core::keyword_rewrite::root_history(*w);
    };
    post({{"keyword_root_node", "A"}});  // from the default: nothing to remember
    EXPECT_EQ(history(), V{});
    post({{"keyword_root_node", "A"}});  // unchanged
    post({{"keyword_root_node", ""}});
    post({{"keyword_root_node", "B"}});
    // The root left last comes first, and posting "A" a second time added no entry.
    EXPECT_EQ(history(), (V{"", "A"}));
    EXPECT_EQ(f.state->naming->keyword_root_node.get(), "B");
}

// The photos' own files: each photo's outcome in one job.
TEST(RewriteJob, FilesAreRewrittenInPlaceAndUnreadableOnesLeftAlone) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    namespace xu = quillo_test::xmp_util;
    const fs::path dir = f.tmp / "photos";
    fs::create_directories(dir);
    // Four files for five photos: gone.cr2 is never created, which makes it the photo whose file
    // cannot be reached.
    for (const char* n : {"old.cr2", "bad.cr2", "same.cr2", "bare.cr2"}) xu::write_text(dir / n, "raw");

    // Adds a photo whose path points into the test folder and gives it one box. The returned box
    // id is needed only for the photo whose marking is checked.
    auto file_photo = [&](const std::string& name, const std::string& species, bool written) {
        const auto id = f.photo("fp:" + name, "Walks", "folder", (dir / name).string());
        return f.box(id, species, written);
    };
    file_photo("old.cr2", "Turdus merula", true);
    file_photo("bad.cr2", "Turdus merula", true);
    const auto same_unsent = file_photo("same.cr2", "Parus major", false);
    file_photo("gone.cr2", "Parus major", true);
    file_photo("bare.cr2", "", true);  // no species: nothing to write

    // The lineages as the current naming writes them, and under the old root.
    f.state->naming->keyword_root_node.set("New Root");
    {
        auto w = f.state->writer->lock();
        quillo_core::keyword_rewrite::remember_root(*w, "Old Root");
    }
    // Asks the job's own planning functions for the photo's lineages, so the expected paths need
    // not be spelled out here. Unsent boxes are included because same.cr2 has no other. An unknown
    // photo gives no plan.
    auto plan_of = [&](const std::string& lr_id) {
        auto photos = kr::photos_to_rewrite(f.ctx(), std::string("Walks"), true);
        for (const auto& p : photos)
            if (p.lr_id == lr_id) return kr::plan_photo(f.ctx(), p, kr::common_names_of(f.ctx(), std::vector{p.image_id}), true);
        return std::optional<kr::RewritePlan>();
    };
    // Planned after the root was changed, so these lineages start with "New Root".
    const auto now_old = plan_of("fp:old.cr2");
    const auto now_same = plan_of("fp:same.cr2");
    ASSERT_TRUE(now_old && now_same);
    std::vector<V> under_old;
    // Each lineage is copied before its first name, the root, is replaced, so now_old keeps the
    // current form for the comparison at the end.
    for (auto l : now_old->keywords) {
        l[0] = "Old Root";
        under_old.push_back(l);
    }
    under_old.push_back({"Trips", "Camargue"});  // the photographer's own
    const std::string packet =
        quillo_core::xmp::set_lineages_in_packet(quillo_core::xmp::empty_packet(), under_old, "Old Root");
    xu::write_text(dir / "old.xmp", packet);
    // The bytes ff and fe cannot occur in UTF-8, so this sidecar cannot be read as text.
    const std::string bad = "<x:xmpmeta>\xff\xfe not text</x:xmpmeta>";
    xu::write_text(dir / "bad.xmp", bad);
    // Built with the rewrite function itself from the current plan, so the sidecar already has the
    // form the job would give it.
    const std::string same = quillo_core::xmp::rewrite_lineages_in_packet(quillo_core::xmp::empty_packet(),
                                                                          now_same->keywords, now_same->roots,
                                                                          now_same->shapes);
    xu::write_text(dir / "same.xmp", same);

    f.start({{"include_unsent", true}});
    const auto s = f.finished();
    // Every photo has exactly one outcome: 2 written + 1 failed + 1 pending + 1 skipped = 5.
    EXPECT_EQ(s.total, 5u);
    EXPECT_EQ(s.written, 2u);  // old, same
    EXPECT_EQ(s.failed, 1u);   // bad
    EXPECT_EQ(s.pending, 1u);  // gone
    EXPECT_EQ(s.skipped, 1u);  // bare

    const auto old_after = xu::read_bytes(dir / "old.xmp");
    const auto subjects =
        quillo_core::xmp::bag_items(std::string(old_after.begin(), old_after.end()), "lr:hierarchicalSubject");
    ASSERT_FALSE(subjects.empty());
    // The keyword outside the system's roots survives the rewrite.
    EXPECT_NE(std::find(subjects.begin(), subjects.end(), "Trips|Camargue"), subjects.end());
    for (const auto& k : subjects) EXPECT_NE(k.rfind("Old Root", 0), 0u) << k;
    // Joins each planned lineage with "|" as the file stores it. Together with the check above,
    // this shows that the old paths were replaced and not merely removed.
    for (const auto& l : now_old->keywords) {
        std::string path;
        for (const auto& n : l) path += (path.empty() ? "" : "|") + n;
        EXPECT_NE(std::find(subjects.begin(), subjects.end(), path), subjects.end()) << path;
    }
    const auto bad_after = xu::read_bytes(dir / "bad.xmp");
    // Byte for byte the same: a sidecar that cannot be read is not overwritten.
    EXPECT_EQ(std::string(bad_after.begin(), bad_after.end()), bad);
    // Already in the current form: its paths are left as they were (the
    // templated fields routed after it may still add to the file).
    const auto same_after = xu::read_bytes(dir / "same.xmp");
    EXPECT_EQ(quillo_core::xmp::bag_items(std::string(same_after.begin(), same_after.end()), "lr:hierarchicalSubject"),
              quillo_core::xmp::bag_items(same, "lr:hierarchicalSubject"));
    // A file that needed no change still counts as written, and its unsent box is marked, so a
    // later job treats it as sent.
    EXPECT_TRUE(f.written(same_unsent));
    auto w = f.state->writer->lock();
    // The two unfinished photos differ here: the unreadable sidecar leaves a file sync pending,
    // while the missing file counts as pending in the job but has no such entry.
    EXPECT_TRUE(*quillo_core::store::file_sync_is_pending(*w, "fp:bad.cr2"));
    EXPECT_FALSE(*quillo_core::store::file_sync_is_pending(*w, "fp:gone.cr2"));
}

// Photos library photos move from the albums of their old leaves to those
// of the current ones; the photographer's own albums stay.
TEST(RewriteJob, PhotosMoveBetweenSpeciesAlbums) {
    RewriteFixture f;
    ASSERT_TRUE(f.state);
    using Kind = quillo_tauri::platform::PhotosCall::Kind;
    // Shared between the test and the state, so the test can make calls fail and look at the
    // albums while the job uses the same library.
    auto library = std::make_shared<quillo_tauri::platform::FakePhotosLibrary>();
    f.state->photos->library.set(library);
    // With album writing off, an Apple photo has no delivery at all and the job would not touch
    // it.
    f.state->mirrors->apple_write_albums.set(true);
    const auto unsent = f.box(f.photo("ap:A1", "Phone", "apple"), "Turdus merula", false);
    // The library knows the photo as "A1", without the "ap:" in front that the database uses.
    // "Merle noir" stands for the species album under an earlier name.
    library->set_albums("A1", {"Merle noir", "Holidays"});

    // Leaving the old album fails: the photo is still filed under its new one.
    library->fail(Kind::remove_from_albums, "busy", 1);
    f.start({{"include_unsent", true}});
    auto s = f.finished();
    EXPECT_EQ(s.written, 1u);
    EXPECT_TRUE(f.written(unsent));
    // The photo is in the old and the new album at once. That still counts as written, because the
    // new album was reached.
    EXPECT_EQ(library->albums_of("A1"), (std::set<std::string>{"Eurasian Blackbird", "Holidays", "Merle noir"}));

    // No unsent boxes are asked for this time: the first job marked the box, so the photo is now
    // selected by default.
    f.start(json::object());
    s = f.finished();
    EXPECT_EQ(s.written, 1u);
    EXPECT_EQ(library->albums_of("A1"), (std::set<std::string>{"Eurasian Blackbird", "Holidays"}));

    // Failing to add is judged differently from failing to remove: without the new album the photo
    // counts as failed.
    library->fail(Kind::add_to_albums, "denied", 1);
    f.start(json::object());
    s = f.finished();
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.written, 0u);
}

}  // namespace
