// Validating one box over HTTP: what the row keeps (state, species, lineage,
// form), what the reply says about held keywords, the refusals, and a
// decision the database does not hold delivering nothing.
#include "app/review/validate.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/runtime/plugin_state.h"
#include "app/keywords/detection_form.h"
#include "app/keywords/delivery_state.h"
#include "app/review/batch_validate.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "app/wiring/batch_validate_services.h"
#include "app/wiring/decision_delivery.h"
#include "app/wiring/form_write_back.h"
#include "core/store/file_sync_pending.h"
#include "core/support/applog.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/metadata/metadata_state.h"
#include "tests/core/keywords/forms_fixture.h"

namespace {

using namespace quillo_tauri::server;
using nlohmann::json;
namespace db = quillo_core::db;

// Drives box decisions by two routes. The first tests post JSON to a running server and compare
// the reply with the row, the change journal and the durable log. The later ones call
// handle_validate, or its batch and form counterparts, with delivery callbacks replaced or
// wrapped, so that a test can see what is committed at the moment a write goes out. The fixture
// seeds one folder photo and one Lightroom photo, and each test inserts its own boxes on them or
// on a photo it adds.
constexpr const char* kFormArctos = "Canis lupus arctos";

struct Validate : quillo_test::MetadataState {
    // Members are built in the order they are declared, after the base that owns `state`: the
    // server needs the state, and the client needs the server's port. Reordering them would read a
    // port that is not set yet.
    quillo_test::TestServer server = quillo_test::serve_routes(*state);
    quillo_test::Client client{server.port};
    std::int64_t folder_photo = 0, lightroom_photo = 0;

    Validate() {
        add_catalog("Pics", "folder");
        add_catalog("Birds", "lightroom");
        // Both photos have an empty path, so no file on disk stands behind them. A test that needs
        // a real write adds its own photo, as the last one does.
        folder_photo = add_photo("F", "Pics", "");
        lightroom_photo = add_photo("L", "Birds", "");
        auto tax = quillo_test::open_forms_taxonomy(tmp.path());
        EXPECT_TRUE(tax);
        // Boxes are inserted with an empty candidate list, so a lineage stored for them cannot
        // come from the box itself. The taxonomy has to be in place before the first decision.
        if (tax) install_taxonomy(*state->taxonomy, std::move(*tax), *state->writer);
        state->mirrors->auto_write_hierarchical.set(true);
    }
    // A box of photo `image_id`; species and form as SQL literals.
    void box(std::int64_t id, std::int64_t image_id, const std::string& state_, const std::string& species,
             const std::string& form) {
        // Species and form are spliced in without quotes so that NULL can be passed. A text value
        // therefore brings its own quotes, as in "'Canis lupus'", while the state is quoted here.
        exec(fmt::format("INSERT INTO detections (id, image_id, state, validated_species, validated_form, "
                         "keywords_written, candidates) VALUES ({}, {}, '{}', {}, {}, FALSE, '[]')",
                         id, image_id, state_, species, form));
    }
    // The id is text rather than a number so that a malformed one such as "x" can be put in the
    // path.
    quillo_test::Reply validate(const std::string& id, const json& body) {
        return client.request("POST", "/detections/" + id + "/validate", {"Content-Type: application/json"},
                              body.dump());
    }
    // state|species|keywords_written|lineage stored|form, "-" for NULL.
    std::string stored(std::int64_t id) {
        auto w = state->writer->lock();
        // concat_ws skips NULL arguments, so without the COALESCE calls a missing species would
        // shift the later fields to the left. A fresh box reads "to_review|-|false|no lineage|-".
        auto r = w->query_str(
            "SELECT concat_ws('|', state, COALESCE(validated_species, '-'), keywords_written, "
            "CASE WHEN validated_taxonomy IS NULL THEN 'no lineage' ELSE 'lineage' END, "
            "COALESCE(validated_form, '-')) FROM detections WHERE id = ?",
            db::params(id));
        // A missing row gives a text that no expected value equals, so the comparison fails with a
        // readable message.
        return r && *r ? **r : "<none>";
    }
    std::optional<std::string> stored_taxonomy(std::int64_t id) {
        auto w = state->writer->lock();
        // A NULL lineage comes back as an empty optional, which callers compare with a null in the
        // reply.
        return *w->query_str("SELECT validated_taxonomy FROM detections WHERE id = ?", db::params(id));
    }
    std::int64_t journal_rows() {
        auto w = state->writer->lock();
        // Counts the journal for the whole database, not for one box, so a test that makes several
        // decisions has to compare the counts before and after.
        return w->query_i64("SELECT count(*) FROM changes WHERE kind = 'detections_changed'")->value_or(0);
    }
    std::size_t durable_lines_with(const std::string& text) {
        auto p = quillo_core::applog::log_path();
        if (!p) return 0;
        std::ifstream in(*p);
        std::size_t n = 0;
        // Adds one for each line that contains the text, however often it occurs in that line.
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        return n;
    }
    // What reached Lightroom Classic for photo L: the plug-in's queue (live)
    // or the catalog's backlog.
    std::size_t lightroom_deliveries() {
        std::size_t n = 0;
        {
            // The queue's mutex is released at the end of this block, before the writer is locked,
            // so the two locks are never held together here.
            std::lock_guard lock(state->plugin->queue_mu);
            n += state->plugin->pending_actions.size();
        }
        auto w = state->writer->lock();
        return n + static_cast<std::size_t>(
                       w->query_i64("SELECT count(*) FROM pending_keywords WHERE lr_id = 'L'")->value_or(0));
    }
};

TEST(ValidateOne, WhatTheBoxKeepsForEachDecision) {
    struct Case {
        const char* name;
        std::string stored_state, stored_species, stored_form;  // SQL literals
        json body;
        long status;
        std::string expect;  // see Validate::stored
        // Rows added by this one request: 1 for the decision, and 2 when a form is recorded as
        // well. A refused form still adds 1, because the species was stored before the form was
        // turned down.
        std::int64_t journal_rows;
    };
    const Case cases[] = {
        {"species only stores validated", "to_review", "NULL", "NULL", {{"species", "Canis lupus"}}, 200,
         "validated|Canis lupus|true|lineage|-", 1},
        {"no species stores NULLs and keeps a form of no species", "overridden", "NULL", "'Canis lupus arctos'",
         {{"state", "to_review"}}, 200, "to_review|-|false|no lineage|Canis lupus arctos", 1},
        {"no species clears the form of a species", "validated", "'Canis lupus'", "'Canis lupus arctos'",
         json::object(), 200, "validated|-|false|no lineage|-", 1},
        {"the same species keeps the form", "validated", "'Canis lupus'", "'Canis lupus arctos'",
         {{"species", "Canis lupus"}, {"state", "overridden"}}, 200, "overridden|Canis lupus|true|lineage|Canis lupus arctos",
         1},
        {"another species clears it", "validated", "'Canis lupus'", "'Canis lupus arctos'",
         {{"species", "Vulpes vulpes"}}, 200, "validated|Vulpes vulpes|true|lineage|-", 1},
        {"a blank form is ignored", "validated", "'Canis lupus'", "'Canis lupus arctos'",
         {{"species", "Canis lupus"}, {"form", " \t "}}, 200, "validated|Canis lupus|true|lineage|Canis lupus arctos",
         1},
        {"a form of the species is recorded, trimmed", "to_review", "NULL", "NULL",
         {{"species", "Canis lupus"}, {"form", "  Canis lupus familiaris "}}, 200,
         "validated|Canis lupus|true|lineage|Canis lupus familiaris", 2},
        {"a form not of the species is refused, the species stays", "to_review", "NULL", "NULL",
         {{"species", "Vulpes vulpes"}, {"form", kFormArctos}}, 400, "validated|Vulpes vulpes|true|lineage|-", 1},
    };
    // All cases share one database. Each gets a new box id, so no case sees a row that an earlier
    // one changed.
    Validate f;
    std::int64_t id = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        f.box(++id, f.folder_photo, k.stored_state, k.stored_species, k.stored_form);
        const auto journal_before = f.journal_rows();
        const auto r = f.validate(std::to_string(id), k.body);
        ASSERT_EQ(r.status, k.status) << r.body;
        EXPECT_EQ(f.stored(id), k.expect);
        // The journal keeps growing from case to case, so the difference is checked: a fourth case
        // that adds one row takes the count from 3 to 4 and still gives 1.
        EXPECT_EQ(f.journal_rows() - journal_before, k.journal_rows);
        const auto reply = json::parse(r.body);
        if (k.status != 200) {
            // The text is fixed because the table has a single refused case. The row was already
            // checked above: it holds Vulpes vulpes and no form although the reply is a 400.
            EXPECT_EQ(reply, (json{{"error", "Canis lupus arctos is not a form of Vulpes vulpes"}}));
            continue;
        }
        EXPECT_EQ(reply["ok"], true);
        EXPECT_EQ(reply["keywordsHeld"], 0);  // automatic writing is on
        ASSERT_TRUE(reply["fileSync"].is_object()) << r.body;
        EXPECT_TRUE(reply["fileSync"].contains("status") && reply["fileSync"].contains("target"));
        // The lineage is the stored text, as a string, never parsed.
        const auto lineage = f.stored_taxonomy(id);
        if (lineage) {
            ASSERT_TRUE(reply["validatedTaxonomy"].is_string()) << r.body;
            EXPECT_EQ(reply["validatedTaxonomy"].get<std::string>(), *lineage);
            // The reply carries the lineage as a string, so a client has to parse it a second time
            // to get the object.
            EXPECT_TRUE(json::parse(*lineage).is_object());
        } else {
            EXPECT_TRUE(reply["validatedTaxonomy"].is_null());
        }
    }
}

TEST(ValidateOne, KeywordsHeldWithAutomaticWritingOffAndOn) {
    Validate f;
    const std::string line = "validated without sending keywords";
    // Set through the in-memory mirror, which the requests below see without a settings request.
    f.state->mirrors->auto_write_keywords.set(false);
    f.box(1, f.folder_photo, "to_review", "NULL", "NULL");
    f.box(2, f.folder_photo, "to_review", "NULL", "NULL");
    f.box(3, f.lightroom_photo, "to_review", "NULL", "NULL");
    // A folder photo's keywords are held: counted every time, logged once.
    for (const char* id : {"1", "2"}) {
        auto r = f.validate(id, {{"species", "Canis lupus"}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json::parse(r.body)["keywordsHeld"], 1) << id;
    }
    // keywords_written stays false for a held box, although its species and lineage are stored
    // like those of any other decision.
    EXPECT_EQ(f.stored(1), "validated|Canis lupus|false|lineage|-");
    // Boxes 1 and 2 each reported a held keyword, yet the log has one line for both.
    EXPECT_EQ(f.durable_lines_with(line), 1u);
    // Without a species nothing is held.
    auto cleared = f.validate("2", {{"state", "to_review"}});
    EXPECT_EQ(json::parse(cleared.body)["keywordsHeld"], 0);

    // A Lightroom Classic photo still gets its keyword action.
    auto lr = f.validate("3", {{"species", "Canis lupus"}});
    ASSERT_EQ(lr.status, 200) << lr.body;
    EXPECT_EQ(json::parse(lr.body)["keywordsHeld"], 0);
    // With the same setting off, this row is marked true where box 1 was marked false: the setting
    // holds back the folder photo's keywords, not this one's.
    EXPECT_EQ(f.stored(3), "validated|Canis lupus|true|lineage|-");
    // The action may be in the live queue or in the backlog, so the sum is checked and not the
    // place.
    EXPECT_GE(f.lightroom_deliveries(), 1u);

    // On: never held.
    f.state->mirrors->auto_write_keywords.set(true);
    f.box(4, f.folder_photo, "to_review", "NULL", "NULL");
    auto on = f.validate("4", {{"species", "Vulpes vulpes"}});
    EXPECT_EQ(json::parse(on.body)["keywordsHeld"], 0);
    // The count is still 1, so neither clearing box 2, nor the Lightroom photo, nor the decision
    // made with writing on logged another line.
    EXPECT_EQ(f.durable_lines_with(line), 1u);
}

TEST(ValidateOne, RefusalsStoreNothing) {
    struct Case {
        const char* name;
        std::string id;
        json body;
        long status;
        std::string error;  // empty: not checked (the framework's text)
    };
    // The form in the fourth case does belong to its species, so the missing box is the only
    // ground for refusal, and the answer must be 404 rather than the form's 400.
    const Case cases[] = {
        {"an unknown state", "1", {{"species", "Canis lupus"}, {"state", "approved"}}, 400, "unknown state: approved"},
        {"an empty state", "1", {{"state", ""}}, 400, "unknown state: "},
        {"an unknown box", "999", {{"species", "Canis lupus"}}, 404, "detection not found"},
        {"an unknown box with a form", "999", {{"species", "Canis lupus"}, {"form", kFormArctos}}, 404,
         "detection not found"},
        {"an id that is not a number", "x", {{"species", "Canis lupus"}}, 400, ""},
        {"a species that is not text", "1", {{"species", 3}}, 422, ""},
    };
    Validate f;
    // Box 1 is the one row in the table and no case may change it, so a refusal that stored
    // something would also fail the cases after it.
    f.box(1, f.folder_photo, "to_review", "NULL", "NULL");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto r = f.validate(k.id, k.body);
        EXPECT_EQ(r.status, k.status) << r.body;
        if (!k.error.empty()) {
            EXPECT_EQ(json::parse(r.body), (json{{"error", k.error}}));
        }
        EXPECT_EQ(f.stored(1), "to_review|-|false|no lineage|-");
        // The fixture's own setup writes no row of this kind, so the count can be compared with 0
        // directly.
        EXPECT_EQ(f.journal_rows(), 0);
    }
}

TEST(ValidateOne, AFailedUpdateDeliversNothing) {
    Validate f;
    f.box(1, f.lightroom_photo, "to_review", "NULL", "NULL");
    // Each callback adds its name here, which shows both whether a step ran and in what order.
    std::vector<std::string> calls;
    // Callbacks that are not assigned below stay at their defaults, and the second decision of
    // this test succeeds with just these five.
    DecisionDelivery deliver;
    deliver.keywords = [&](const quillo_core::keywords::KwAction&) {
        calls.push_back("keywords");
        return true;
    };
    deliver.metadata = [&](const std::string&) {
        calls.push_back("metadata");
        return true;
    };
    deliver.keywords_held = [&](std::span<const std::int64_t>, bool, bool) {
        calls.push_back("held");
        return std::uint64_t{0};
    };
    deliver.conservation = [&](db::Connection&, std::span<const std::int64_t>) { calls.push_back("conservation"); };
    deliver.form = [&](std::int64_t, const std::optional<std::string>&)
        -> std::expected<nlohmann::ordered_json, DecisionRefusal> {
        calls.push_back("form");
        return nlohmann::ordered_json();
    };
    // Another writer holds the row in an open transaction: the decision's
    // UPDATE conflicts with it and fails.
    auto other = db::Connection::open(*f.state->database);
    // This has to be a connection of its own: on the writer's connection the UPDATE would belong
    // to the same session and conflict with nothing.
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("BEGIN TRANSACTION; UPDATE detections SET state = 'overridden' WHERE id = 1"));
    // A valid form is passed too, so the form step would also have something to do if the handler
    // went on after the failed UPDATE.
    const auto r = handle_validate(f.state.value(), 1, {"Canis lupus", "validated", kFormArctos}, deliver);
    // The rollback frees the row and drops 'overridden', so the state read below is the one the
    // box started with.
    ASSERT_TRUE(other->exec("ROLLBACK"));
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_TRUE(json::parse(r.body).contains("error"));
    // The streamed message is evaluated only when the check fails, so front() is not reached on an
    // empty vector.
    EXPECT_TRUE(calls.empty()) << calls.front();
    EXPECT_EQ(f.stored(1), "to_review|-|false|no lineage|-");
    EXPECT_EQ(f.journal_rows(), 0);

    // The same decision once the row is free goes through every seam.
    const auto ok = handle_validate(f.state.value(), 1, {"Canis lupus", "validated", std::nullopt}, deliver);
    EXPECT_EQ(ok.status, 200u) << ok.body;
    // The whole list is compared, so the order counts as well: conservation, then keywords, then
    // metadata. This decision has no form, so "form" must be absent.
    EXPECT_EQ(calls, (std::vector<std::string>{"conservation", "keywords", "metadata"}));
}

// A decision that gives a file keywords lists its photo as owing a write in
// the decision's own transaction, so a crash before the delivery leaves the
// photo for the replay. The mark comes off once the keywords and the
// metadata are written; a failed write keeps it, and so does a mark made
// before the decision (it stands for older writes).
TEST(ValidateOne, AFilePhotoOwesItsWriteFromTheDecisionUntilItIsWritten) {
    // marked_at_delivery is what the database shows while the keywords are being delivered, and
    // marked_after what it shows once the handler has returned. "written" goes from true to false;
    // with an earlier mark both are true although both writes succeed.
    const struct Case {
        const char* name;
        bool lightroom;
        bool earlier_mark;
        bool keywords_ok, metadata_ok;
        bool marked_at_delivery, marked_after;
    } cases[] = {
        {"written", false, false, true, true, true, false},
        {"the keywords failed", false, false, false, true, true, true},
        {"the metadata failed", false, false, true, false, true, true},
        {"an earlier mark stays", false, true, true, true, true, true},
        {"a Lightroom photo owes its file nothing", true, false, true, true, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case needs a fresh database, since box 1 is inserted again and a mark left by the
        // case before would look like an earlier one.
        Validate f;
        f.state->mirrors->auto_write_keywords.set(true);
        const std::string lr_id = k.lightroom ? "L" : "F";
        f.box(1, k.lightroom ? f.lightroom_photo : f.folder_photo, "to_review", "NULL", "NULL");
        auto pending = [&] {
            auto r = f.state->read_pool->lock();  // what is committed
            // A failed query also counts as not pending.
            auto p = quillo_core::store::file_sync_is_pending(*r, lr_id);
            return p && *p;
        };
        // The block gives the writer lock back before the decision runs.
        if (k.earlier_mark) {
            auto w = f.state->writer->lock();
            ASSERT_TRUE(quillo_core::store::mark_file_sync_pending(*w, lr_id));
        }
        // Stays empty if the keywords callback never runs, which the ASSERT below tells apart from
        // a photo that was not marked.
        std::optional<bool> at_delivery;
        DecisionDelivery deliver;
        deliver.keywords = [&](const quillo_core::keywords::KwAction&) {
            // Read from a pooled connection during delivery, so a true here shows that the mark
            // was committed before the keywords went out.
            at_delivery = pending();
            return k.keywords_ok;
        };
        deliver.metadata = [&](const std::string&) { return k.metadata_ok; };
        const auto r = handle_validate(f.state.value(), 1, {"Canis lupus", "validated", std::nullopt}, deliver);
        ASSERT_EQ(r.status, 200u) << r.body;
        ASSERT_TRUE(at_delivery);
        EXPECT_EQ(*at_delivery, k.marked_at_delivery);
        EXPECT_EQ(pending(), k.marked_after);
    }
}

// A decision (one box, a batch, a form change) on a file photo lists it as
// owing its write from the commit until the keywords and the metadata are
// written, and then takes off only the marking it made: one another writer
// makes while the decision delivers (a replay or a metadata write that
// failed meanwhile) stands for a write still owed, and so does one made
// before the decision. The real delivery writes the photo's sidecar; the
// other writer marks between the decision's commit and its clear.
TEST(ValidateOne, ADecisionTakesOffOnlyTheMarkItMade) {
    enum class Road { validate, batch, form };
    // `before` marks the photo ahead of the decision and `meanwhile` from inside a delivery
    // callback. Both must outlive the decision, so only `none` ends with the photo no longer
    // listed.
    enum class Other { none, before, meanwhile };
    const struct Case {
        const char* name;
        Road road;
        Other other;
    } cases[] = {
        {"one box, written", Road::validate, Other::none},
        {"one box, listed before", Road::validate, Other::before},
        {"one box, marked meanwhile", Road::validate, Other::meanwhile},
        {"a batch, written", Road::batch, Other::none},
        {"a batch, listed before", Road::batch, Other::before},
        {"a batch, marked meanwhile", Road::batch, Other::meanwhile},
        {"a form change, written", Road::form, Other::none},
        {"a form change, listed before", Road::form, Other::before},
        {"a form change, marked meanwhile", Road::form, Other::meanwhile},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Validate f;
        f.state->mirrors->auto_write_keywords.set(true);
        const std::string lr_id = "S";
        // Unlike the fixture's photos this one has a file, so the real delivery has a place to put
        // the sidecar shot.xmp.
        const auto photo = f.add_photo(lr_id, "Pics", f.touch("shot.CR3"));
        // A form belongs to a species, so this road starts from a box already validated as Canis
        // lupus, while the other two store the species themselves.
        if (k.road == Road::form)
            f.box(1, photo, "validated", "'Canis lupus'", "NULL");
        else
            f.box(1, photo, "to_review", "NULL", "NULL");
        auto pending = [&] {
            auto r = f.state->read_pool->lock();  // what is committed
            auto p = quillo_core::store::file_sync_is_pending(*r, lr_id);
            return p && *p;
        };
        auto mark = [&] {
            auto w = f.state->writer->lock();
            // A failing ASSERT in a lambda returns from the lambda alone, so the case goes on with
            // the failure recorded.
            ASSERT_TRUE(quillo_core::store::mark_file_sync_pending(*w, lr_id));
        };
        if (k.other == Other::before) mark();
        auto meanwhile = [&] {
            if (k.other == Other::meanwhile) mark();
        };

        std::optional<bool> owed_at_delivery;
        DecisionDelivery deliver = decision_delivery(*f.state);
        // `real` copies the callback before the assignment replaces it. A wrapper that called
        // deliver.keywords by reference would call itself without end. The wrappers below do the
        // same.
        deliver.keywords = [&, real = deliver.keywords](const quillo_core::keywords::KwAction& a) {
            owed_at_delivery = pending();
            const bool ok = real(a);
            // The second mark is made after the keywords are out but before this callback returns,
            // so the metadata step is still ahead.
            meanwhile();
            return ok;
        };
        deliver.keywords_batch = [&, real = deliver.keywords_batch](const BatchKeywords& batch) {
            owed_at_delivery = pending();
            // Here the mark is made before the real call, so it is there before the batch's
            // keywords are written.
            meanwhile();
            return real(batch);
        };
        // A single decision's keywords and metadata go out together.
        deliver.decision = [&, real = deliver.decision](const quillo_core::keywords::KwAction& a,
                                                        const std::optional<quillo_core::store::PendingMark>& listed) {
            owed_at_delivery = pending();
            // The real call handles both writes and receives the decision's own mark in `listed`,
            // so the other writer has to mark before it, while nothing has been written or taken
            // off.
            meanwhile();
            return real(a, listed);
        };
        // The reply's file summary comes once the decision is delivered, and
        // replays a photo still listed: what the decision left is read there.
        std::optional<bool> owed_after_delivery;
        deliver.file_sync = [&, real = deliver.file_sync](std::string_view id) {
            // Read before the real call, because that call may replay the photo and take off the
            // very mark being checked.
            owed_after_delivery = pending();
            return real(id);
        };
        // A batch reads its photos' states together.
        deliver.file_syncs = [&, real = deliver.file_syncs](std::span<const std::string> ids) {
            owed_after_delivery = pending();
            return real(ids);
        };
        switch (k.road) {
            case Road::validate: {
                const auto r = handle_validate(f.state.value(), 1, {"Canis lupus", "validated", std::nullopt}, deliver);
                ASSERT_EQ(r.status, 200u) << r.body;
                break;
            }
            case Road::batch: {
                auto body = decode_batch_validate_body({{"detection_ids", {1}}, {"species", "Canis lupus"}});
                ASSERT_TRUE(body) << body.error().to_string();
                const auto r = handle_batch_validate(*f.state, batch_validate_services(*f.state, deliver),
                                                     std::move(*body));
                ASSERT_EQ(r.status, 200u) << r.body;
                // The reply's own "ok" is checked besides the status, and a missing field counts
                // as false.
                ASSERT_EQ(json::parse(r.body).value("ok", false), true) << r.body;
                break;
            }
            case Road::form: {
                // The form road does not go through `deliver` but has its own set of callbacks, so
                // the two sampling points are wrapped again here.
                auto write_back = form_write_back(*f.state);
                write_back.rewrite_metadata = [&, real = write_back.rewrite_metadata](std::string_view id) {
                    owed_at_delivery = pending();  // the keywords are in the file, the metadata not yet
                    const bool ok = real(id);
                    // The mark is made after the metadata is written but before the result is
                    // returned, so a successful write must not take it off.
                    meanwhile();
                    return ok;
                };
                write_back.file_sync = [&, real = write_back.file_sync](std::string_view id) {
                    owed_after_delivery = pending();
                    return real(id);
                };
                const auto r = keywords::apply_detection_form(KeywordsContext(*f.state), 1, kFormArctos, write_back);
                ASSERT_TRUE(r) << r.error().message;
                break;
            }
        }
        // An empty optional would mean the road passed none of the wrapped callbacks, and the
        // checks that follow would prove nothing.
        ASSERT_TRUE(owed_at_delivery);
        EXPECT_TRUE(*owed_at_delivery);
        ASSERT_TRUE(owed_after_delivery);
        // With no other writer the decision's mark must be gone. With a mark from before or
        // meanwhile the photo must still be listed, even though its own writes succeeded.
        EXPECT_EQ(*owed_after_delivery, k.other != Other::none);
        // Shows that the real delivery reached the disk, so a mark that was taken off stands for a
        // write that took place.
        EXPECT_TRUE(std::filesystem::exists(f.tmp / "shot.xmp")) << "the sidecar was not written";
    }
}

}  // namespace
