/*
 * Runs the delete and restore handlers for detection boxes against a fixture database and checks
 * what each leaves behind: box rows, refused zones, journal rows and marks for owed file writes. A
 * delete turns a detector box into a zone that later analysis respects, and a restore lifts that
 * zone and stores the box as a new row. Keywords and metadata go out through callbacks handed to
 * the handlers, which the tests replace with recorders or with ones that report failure. The order
 * matters throughout: the database change and its journal row come first, the delivery after them.
 */
#include "app/review/box_removal.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "app/analysis/identify_session.h"
#include "app/analysis/persist.h"
#include "tests/app/classify/classify_support.h"

namespace {

using namespace quillo_tauri::server;
using nlohmann::json;
namespace kw = quillo_core::keywords;

// A fox stored with its taxonomy, so its lineage needs no taxonomy database.
const char* kFoxCandidates =
    R"([{"label":"Vulpes vulpes","commonName":"Red Fox","confidence":0.9,)"
    R"("taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Mammalia","order":"Carnivora",)"
    R"("family":"Canidae","genus":"Vulpes","species":"vulpes"}}])";

struct BoxRemoval : ::testing::Test, quillo_test::StateFixture {
    std::vector<kw::KwAction> sent;
    std::vector<std::string> written_back;
    // The callbacks capture this and append to the two vectors above, so an empty vector after a
    // call means that nothing was delivered. Both report success; tests that need a failed write
    // or a look at the database during delivery pass callbacks of their own.
    DecisionDelivery deliver = [this] {
        DecisionDelivery d;
        d.keywords = [this](const kw::KwAction& a) {
            sent.push_back(a);
            return true;
        };
        d.metadata = [this](const std::string& lr_id) {
            written_back.push_back(lr_id);
            return true;
        };
        return d;
    }();

    // The tests rely on this row: the photo has id 1, belongs to catalog 'cat' and has no session.
    // A box inserted for another image id would not belong to 'p'.
    void SetUp() override {
        exec("INSERT INTO images (id, lr_id, catalog, rev) VALUES (1, 'p', 'cat', 0)");
    }
    std::int64_t count(const std::string& sql) { return rows(sql)[0].i64(0); }
    // The state decides two more columns: 'validated' stores the species and sets
    // keywords_written, while another state leaves the species NULL and the flag false. Only a
    // validated box therefore has keywords for a delete to withdraw. The geometry is fixed except
    // for x, so two boxes with the default x lie exactly on each other.
    void box(std::int64_t id, const std::string& state, bool manual, float x = 0.1f) {
        exec(fmt::format("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, "
                         "validated_species, candidates, manual, keywords_written, rtdetr_confidence) VALUES "
                         "({}, 1, {}, 0.2, 0.3, 0.4, 'mammal', '{}', {}, '{}', {}, {}, 0.8)",
                         id, x, state, state == "validated" ? "'Vulpes vulpes'" : "NULL", kFoxCandidates,
                         manual ? "TRUE" : "FALSE", state == "validated" ? "TRUE" : "FALSE"));
    }
    std::int64_t journal() { return count("SELECT count(*) FROM changes WHERE kind = 'detections_changed'"); }
    // Uses the same rectangle as box() with its default x, so a restore lands on the zone that
    // deleting such a box leaves. The fields not set here keep the defaults of the body.
    RestoreBody fox_back(const std::string& state) {
        RestoreBody b;
        b.lr_id = "p";
        b.box = {0.1f, 0.2f, 0.3f, 0.4f};
        b.animal_class = "mammal";
        b.state = state;
        b.validated_species = "Vulpes vulpes";
        b.candidates = kFoxCandidates;
        return b;
    }
};

TEST_F(BoxRemoval, ADeleteRemembersTheZoneAndWithdrawsTheKeywords) {
    box(1, "validated", false);
    auto r = handle_delete_detection(state, 1, deliver);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(json::parse(r.body), (json{{"ok", true}}));
    EXPECT_EQ(count("SELECT count(*) FROM detections"), 0);
    // The zone is stored under the photo's lr_id, not its image id, and takes the box's rectangle
    // unchanged.
    EXPECT_EQ(rows("SELECT concat_ws('|', lr_id, bbox_x, bbox_y, bbox_w, bbox_h) FROM detection_refusals")[0].str(0),
              "p|0.1|0.2|0.3|0.4");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].lr_id, "p");
    EXPECT_FALSE(sent[0].remove_names.empty());
    EXPECT_EQ(written_back, std::vector<std::string>{"p"});
    EXPECT_EQ(journal(), 1);

    // The next analysis keeps the detector's box over the zone out.
    quillo_core::inference::Detection over{"mammal", 0, 0.9f, 0.11f, 0.21f, 0.41f, 0.61f};
    // The last four numbers are corners, while the stored zone is origin and size: 0.1, 0.2, 0.3,
    // 0.4 spans x 0.1 to 0.4 and y 0.2 to 0.6. The first detection is that rectangle shifted by
    // 0.01 and shares about 89% of the joint area with it; this one begins at x 0.6 and shares
    // nothing.
    quillo_core::inference::Detection elsewhere{"mammal", 0, 0.9f, 0.6f, 0.6f, 0.9f, 0.9f};
    auto w = state.writer->lock();
    const std::vector<quillo_core::inference::Detection> fresh{over, elsewhere};
    auto keep = fresh_boxes_not_over_preserved(*w, 1, fresh);  // refers into `fresh`
    ASSERT_EQ(keep.size(), 1u);
    EXPECT_EQ(keep[0].get(), elsewhere);
}

TEST_F(BoxRemoval, AHandDrawnBoxLeavesNoZoneAndAnUnknownBoxIsNotFound) {
    box(2, "to_review", true);
    EXPECT_EQ(handle_delete_detection(state, 2, deliver).status, 200u);
    EXPECT_EQ(count("SELECT count(*) FROM detection_refusals"), 0);
    EXPECT_TRUE(sent.empty());  // its keywords were never written

    auto r = handle_delete_detection(state, 99, deliver);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(json::parse(r.body), (json{{"error", "detection not found"}}));
    // The one row comes from the first delete; the delete of the unknown id adds none.
    EXPECT_EQ(journal(), 1);
}

TEST_F(BoxRemoval, AFailedZoneWriteKeepsTheBoxAndDeliversNothing) {
    box(1, "validated", false);
    // Without the table the zone cannot be stored. The box must then survive, because a delete
    // without its zone would let the next analysis bring the box back.
    exec("DROP TABLE detection_refusals");
    auto r = handle_delete_detection(state, 1, deliver);
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(json::parse(r.body).contains("error"));
    EXPECT_EQ(count("SELECT count(*) FROM detections WHERE id = 1"), 1);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(written_back.empty());
    EXPECT_EQ(journal(), 0);
}

TEST_F(BoxRemoval, ARestoreLiftsTheZonesOverTheBoxAndPutsDecidedKeywordsBack) {
    // Two identical zones lie over the box, one lies elsewhere in the photo and one has the same
    // rectangle in another photo. The restore must lift both duplicates and leave the other two,
    // so the match is by photo and by place.
    exec("INSERT INTO detection_refusals (lr_id, bbox_x, bbox_y, bbox_w, bbox_h) VALUES "
         "('p', 0.1, 0.2, 0.3, 0.4), ('p', 0.1, 0.2, 0.3, 0.4), ('p', 0.7, 0.7, 0.2, 0.2), "
         "('other', 0.1, 0.2, 0.3, 0.4)");
    box(5, "to_review", false, 0.8f);  // the newest id is not the new row's
    auto r = handle_restore_detection(state, fox_back("validated"), deliver);
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto id = json::parse(r.body)["id"].get<std::int64_t>();
    EXPECT_NE(id, 5);
    // The flag is true because the keywords callback reported success. The session is replaced by
    // 'none' since concat_ws skips NULL, which would drop the field from the text without notice.
    EXPECT_EQ(rows(fmt::format("SELECT concat_ws('|', state, validated_species, keywords_written, animal_class, "
                               "coalesce(CAST(session_id AS TEXT), 'none')) FROM detections WHERE id = {}",
                               id))[0]
                  .str(0),
              "validated|Vulpes vulpes|true|mammal|none");
    EXPECT_EQ(rows("SELECT string_agg(lr_id || ':' || bbox_x, ',' ORDER BY lr_id) FROM detection_refusals")[0].str(0),
              "other:0.1,p:0.7");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].lr_id, "p");
    EXPECT_FALSE(sent[0].add_lineage.empty());
    EXPECT_TRUE(sent[0].remove_names.empty());
    EXPECT_EQ(written_back, std::vector<std::string>{"p"});
    EXPECT_EQ(journal(), 1);
}

// A client following the journal learns of a box no later than its keywords
// reach the photo's file: a delete and a restore are journalled with their
// write, before the keywords go out (a stop in between must not leave a
// written file whose change the journal never tells).
TEST_F(BoxRemoval, TheJournalTellsTheChangeBeforeItsKeywordsGo) {
    box(1, "validated", false);
    std::vector<std::int64_t> journalled_at_delivery;
    DecisionDelivery watched = deliver;
    watched.keywords = [&](const kw::KwAction& a) {
        sent.push_back(a);
        journalled_at_delivery.push_back(journal());
        return true;
    };
    ASSERT_EQ(handle_delete_detection(state, 1, watched).status, 200u);
    auto r = handle_restore_detection(state, fox_back("validated"), watched);
    ASSERT_EQ(r.status, 200u) << r.body;
    // The delete's keywords go out when one journal row exists, the restore's when two do.
    // Journalling after delivery would give 0 and 1 here.
    EXPECT_EQ(journalled_at_delivery, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(journal(), 2);
}

TEST_F(BoxRemoval, RestoreCasesTable) {
    struct Case {
        std::string name;
        RestoreBody body;
        unsigned status;
        bool keywords_sent;
    };
    // Each case starts from a valid validated fox and changes one field, so the outcome can be put
    // down to that field.
    auto with = [&](auto&& edit) {
        RestoreBody b = fox_back("validated");
        edit(b);
        return b;
    };
    const std::vector<Case> cases = {
        {"undecided: no keywords", with([](RestoreBody& b) { b.state = "to_review"; }), 200, false},
        {"validated without a species", with([](RestoreBody& b) { b.validated_species = ""; }), 200, false},
        {"overridden", with([](RestoreBody& b) { b.state = "overridden"; }), 200, true},
        {"unknown state", with([](RestoreBody& b) { b.state = "maybe"; }), 400, false},
        {"outside the picture", with([](RestoreBody& b) { b.box.x = 1.5f; }), 400, false},
        {"photo gone", with([](RestoreBody& b) { b.lr_id = "gone"; }), 404, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        written_back.clear();
        // The cases share one database and stored boxes pile up, so each case is measured against
        // the count just before it.
        const auto before = count("SELECT count(*) FROM detections");
        auto r = handle_restore_detection(state, c.body, deliver);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(sent.size(), c.keywords_sent ? 1u : 0u);
        EXPECT_EQ(count("SELECT count(*) FROM detections"), before + (c.status == 200 ? 1 : 0));
        if (c.status == 200) {
            // The metadata is written for a stored box even when no keywords were sent.
            EXPECT_EQ(written_back.size(), 1u);
        } else {
            EXPECT_EQ(json::parse(r.body)["ok"], false);
        }
    }
    // The stored flag follows what was sent.
    EXPECT_EQ(count("SELECT count(*) FROM detections WHERE keywords_written"), 1);
}

TEST_F(BoxRemoval, RestoreBodyDefaults) {
    // These five fields are enough; the rest are filled in.
    auto b = decode_restore_body(json{{"lr_id", "p"}, {"bbox_x", 0.1}, {"bbox_y", 0.1}, {"bbox_w", 0.2}, {"bbox_h", 0.2}});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->animal_class, "manual");
    EXPECT_EQ(b->state, "to_review");
    EXPECT_EQ(b->candidates, "[]");
    EXPECT_FALSE(b->manual);
    EXPECT_FALSE(b->rtdetr_confidence);
    auto full = decode_restore_body(json{{"lr_id", "p"},    {"bbox_x", 0.1}, {"bbox_y", 0.1},
                                         {"bbox_w", 0.2},   {"bbox_h", 0.2}, {"candidates", json::array({1, 2})},
                                         {"state", nullptr}, {"manual", true}});
    ASSERT_TRUE(full);
    // A candidates array is kept as its compact JSON text, and a null state counts as absent. A
    // coordinate given as a string is refused below, not converted.
    EXPECT_EQ(full->candidates, "[1,2]");
    EXPECT_EQ(full->state, "to_review");
    EXPECT_TRUE(full->manual);
    EXPECT_FALSE(decode_restore_body(json{{"lr_id", "p"}, {"bbox_x", "0.1"}, {"bbox_y", 0.1}, {"bbox_w", 0.2},
                                          {"bbox_h", 0.2}}));
}

TEST_F(BoxRemoval, ARestoredBoxTakesThePhotosSessionOrThePluginsOpenOne) {
    exec("INSERT INTO sessions (id) VALUES (3), (8)");
    state.identify->identify_session.set(IdentifySession{std::nullopt, 8, 0});
    auto r = handle_restore_detection(state, fox_back("to_review"), deliver);
    ASSERT_EQ(r.status, 200u);
    // The photo has no session yet, so the open one, 8, is taken.
    EXPECT_EQ(count("SELECT max(session_id) FROM detections"), 8);
    exec("UPDATE images SET session_id = 3 WHERE id = 1");
    r = handle_restore_detection(state, fox_back("to_review"), deliver);
    // Looked up by id, because the first restored box is still stored with session 8 and a maximum
    // would return that instead of 3.
    EXPECT_EQ(count(fmt::format("SELECT session_id FROM detections WHERE id = {}",
                                json::parse(r.body)["id"].get<std::int64_t>())),
              3);
}

// A photo whose file takes the keywords is listed as owing the write with
// the delete or the restore, so a stop before the keywords reach the file
// leaves it to the replay; the mark comes off once the write succeeded and
// stays when it failed. A failed restore of the zones writes nothing.
TEST_F(BoxRemoval, AFilePhotoOwesTheWriteUntilItsKeywordsAreDelivered) {
    // The name matches the catalog of the photo from SetUp, and the 'folder' kind is what makes
    // its file take the keywords.
    exec("INSERT INTO catalogs (name, kind) VALUES ('cat', 'folder')");
    auto pending = [&] { return count("SELECT count(*) FROM file_sync_pending WHERE lr_id = 'p'"); };
    struct Case {
        std::string name;
        bool restore;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"delete, written", false, true},
        {"delete, write failed", false, false},
        {"restore, written", true, true},
        {"restore, write failed", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the mark a failed write left in the case before, which would otherwise be counted
        // again.
        exec("DELETE FROM detections; DELETE FROM file_sync_pending");
        if (!c.restore) box(1, "validated", false);
        std::vector<std::int64_t> owed_at_delivery;
        DecisionDelivery watched;
        watched.keywords = [&](const kw::KwAction&) {
            owed_at_delivery.push_back(pending());
            return c.delivered;
        };
        watched.metadata = [](const std::string&) { return true; };
        auto r = c.restore ? handle_restore_detection(state, fox_back("validated"), watched)
                           : handle_delete_detection(state, 1, watched);
        // A failed keyword write does not fail the request: the edit stands, and the mark that
        // stays behind records what is still owed.
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(owed_at_delivery, std::vector<std::int64_t>{1});
        EXPECT_EQ(pending(), c.delivered ? 0 : 1);
    }
    // A photo that owed older writes keeps its mark after this change's write.
    exec("DELETE FROM detections; DELETE FROM file_sync_pending; INSERT INTO file_sync_pending (lr_id) VALUES ('p')");
    ASSERT_EQ(handle_restore_detection(state, fox_back("validated"), deliver).status, 200u);
    // Success here proves only that this change reached the file, so the older debt must stay,
    // still as a single row.
    EXPECT_EQ(pending(), 1);

    // The zones cannot be lifted: the restore reports it and stores nothing.
    exec("DELETE FROM file_sync_pending; DELETE FROM detections; DROP TABLE detection_refusals");
    // The journal was not cleared between the cases, so the check compares with this count instead
    // of zero.
    const auto journalled = journal();
    auto r = handle_restore_detection(state, fox_back("validated"), deliver);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(json::parse(r.body)["ok"], false);
    EXPECT_EQ(count("SELECT count(*) FROM detections"), 0);
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(journal(), journalled);
}

}  // namespace
