/*
 * Sends JSON bodies through the batch decoder and handler, then compares the reply, the database
 * rows and what keyword delivery was handed. run() builds the real services with one step
 * replaced: a recorder takes the place of keyword delivery and notes the progress record and the
 * owed file writes at that moment. Within a test the runs share one database and the recording
 * members, which grow from run to run. The case about a photo's held file uses the real delivery
 * instead, because it depends on sidecars being written and locked. The case about a failed chunk
 * also replaces the two steps that store decisions.
 */
#include "app/review/batch_validate.h"

#include <cmath>
#include <limits>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "core/store/file_sync_pending.h"

#include "app/batch/batch_state.h"
#include "app/batch/recompute.h"
#include "core/review/card_scope.h"
#include "app/review/validate.h"
#include "core/metadata/xmp/file_lock.h"
#include "core/review/collections/card_detections.h"
#include "tests/app/review/batch_validate_fixture.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/core/stacks/stack_catalog.h"
#include "tests/support/eventually.h"

namespace {

using namespace quillo_tauri::server;
using batch_validate_test::Photos;
using nlohmann::json;
namespace kw = quillo_core::keywords;
using Ids = std::vector<std::int64_t>;

// GoogleTest builds a new object for each test, so every test starts with its own database, an
// installed taxonomy and empty recordings. Nothing empties the recordings between two runs inside
// one test, so a check on them has to come before the next run or allow for both.
struct BatchValidate : ::testing::Test, Photos {
    std::vector<kw::KwAction> delivered;
    // Gets one entry per delivery call, so its size also tells how many times a batch called
    // delivery.
    std::vector<ValidateProgress> progress_at_delivery;
    std::vector<json> route_at_delivery;
    // Photos listed as owing a file write when delivery began, and those the
    // batch handed delivery as listed by its own transaction.
    std::set<std::string> owed_at_delivery, premarked;

    // The real services, but delivery only records what it was handed and
    // what the progress route said at that moment.
    BatchValidateServices services() {
        // Everything but keywords_batch stays real, so decisions, journal rows and the list of
        // owed writes come from the code under test. A test may replace further steps on the
        // returned value. The lambda holds this, so the services must not outlive the fixture.
        auto s = batch_validate_services(state, decision_delivery(state));
        s.deliver.keywords_batch = [this](const BatchKeywords& batch) {
            // Has to be read here, inside the call: once the batch returns, the record is inactive
            // again and its counts are gone.
            progress_at_delivery.push_back(state.batches->validate_progress.get());
            route_at_delivery.push_back(handle_validate_progress(state));
            delivered.insert(delivered.end(), batch.actions.begin(), batch.actions.end());
            // This query must run before the loop below, which takes the photos off the list; the
            // other way round the set would come out empty.
            for (const auto& r : rows("SELECT lr_id FROM file_sync_pending")) owed_at_delivery.insert(r.str(0));
            // As a delivery that wrote every file: the listed photos owe nothing.
            for (const auto& n : batch.premarked) {
                premarked.insert(n.lr_id);
                auto w = state.writer->lock();
                EXPECT_TRUE(quillo_core::store::clear_file_sync_pending(*w, n.lr_id));
            }
            // The same default report answers every batch, so the differing keywordsQueued values
            // the tests expect (0, 1, 2 or 490) are counted by the batch itself and not taken from
            // here.
            return BatchKeywordsReport{};
        };
        return s;
    }
    // Takes only bodies that decode; malformed ones are tried on the decoder directly. Returns the
    // raw response, for tests that look at the status or the exact text.
    Response respond(const json& body) {
        auto decoded = decode_batch_validate_body(body);
        EXPECT_TRUE(decoded) << decoded.error().to_string();
        return handle_batch_validate(state, services(), std::move(*decoded));
    }
    // For requests that must be answered with 200: the status is checked here, so a caller that
    // ignores the reply still has that much tested.
    json run(const json& body) {
        auto r = respond(body);
        EXPECT_EQ(r.status, 200u) << r.body;
        return json::parse(r.body);
    }
    // A set hides a photo delivered twice; a test that cares about repeats must also check the
    // size of delivered.
    std::set<std::string> delivered_photos() const {
        std::set<std::string> out;
        for (const auto& a : delivered) out.insert(a.lr_id);
        return out;
    }
    // Everything a run may write, as one text.
    std::string snapshot() {
        // Each list is ordered by id, so two snapshots of equal rows are equal texts. Journal rows
        // enter only by their number. A box added and deleted between two snapshots leaves no
        // trace, which the dry run test relies on.
        return rows("SELECT concat_ws(';', (SELECT string_agg(concat_ws('|', id, state, validated_species, "
                    "validated_form, validated_taxonomy, keywords_written, iucn_rarity_score), ',' ORDER BY id) FROM "
                    "detections), (SELECT string_agg(lr_id || ':' || rev, ',' ORDER BY id) FROM images), "
                    "(SELECT count(*) FROM changes))")[0]
            .str(0);
    }
};

TEST(BatchValidateBodyDecode, DefaultsTypesAndStackExpansionSwitch) {
    auto empty = decode_batch_validate_body(json::object());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->expand_stacks);
    EXPECT_EQ(empty->state, "validated");
    EXPECT_FALSE(empty->species || empty->top_candidate || empty->all_boxes || empty->reopen || empty->dry_run);

    // Gives every switch the opposite of its default, so a key that is not read shows up. The null
    // scope_breed and the key "unknown" must both be accepted without an error.
    auto full = decode_batch_validate_body(
        json::parse(R"({"lr_ids":["a"],"detection_ids":[3],"state":"overridden","species":"Parus major",)"
                    R"("scope_species":"Parus major","scope_breed":null,"min_conf_by_photo":{"a":0.25},)"
                    R"("top_candidate":true,"all_boxes":true,"expand_stacks":false,"reopen":true,)"
                    R"("scope_invert":true,"dry_run":true,"unknown":1})"));
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_FALSE(full->expand_stacks);
    EXPECT_EQ(full->detection_ids, Ids{3});
    // 0.25 is a power of two, so it passes from JSON's double to float without rounding and can be
    // compared exactly.
    EXPECT_EQ(full->min_conf_by_photo.at("a"), 0.25f);
    EXPECT_TRUE(full->top_candidate && full->all_boxes && full->reopen && full->scope_invert && full->dry_run);

    // One wrong type per body: a string for a list, a string for an id, a string for a confidence,
    // a number for a switch, and an array for the whole body. The decoder must refuse them and not
    // convert them; 1 is not taken as true.
    for (const char* bad : {R"({"lr_ids":"a"})", R"({"detection_ids":["x"]})", R"({"min_conf_by_photo":{"a":"x"}})",
                            R"({"dry_run":1})", R"([])"})
        EXPECT_FALSE(decode_batch_validate_body(json::parse(bad))) << bad;
}

TEST(BatchValidateBodyDecode, PerPhotoConfidenceBound) {
    struct Case {
        const char* name;
        std::optional<float> value;
        float want;
    };
    // A usable value is lowered by 0.0001 and kept within 0 and 1: 0.6 gives 0.5999, so a box
    // stored at 0.6 is still included, 0 would fall below zero and stays 0, and 5 ends at 1. The
    // setting, 0.7, comes back as it is, without the lowering.
    for (const auto& c : std::vector<Case>{
             {"just under the photo's value", 0.6f, 0.6f - 0.0001f},
             {"zero stays zero", 0.0f, 0.0f},
             {"above one is one", 5.0f, 1.0f},
             {"not a number takes the setting", std::numeric_limits<float>::quiet_NaN(), 0.7f},
             {"infinite takes the setting", std::numeric_limits<float>::infinity(), 0.7f},
             {"no value takes the setting", std::nullopt, 0.7f},
         }) {
        BatchValidateBody b;
        // Without a value the photo has no entry in the map at all, which is a different path from
        // an entry that holds a value that is not finite.
        if (c.value) b.min_conf_by_photo["p"] = *c.value;
        EXPECT_EQ(photo_min_confidence(b, "p", 0.7f), c.want) << c.name;
    }
}

TEST_F(BatchValidate, NothingSelectedAnswersTheEmptyReplyWithoutTouchingTheDatabase) {
    const auto p = photo("p");
    box(p, "Parus major");
    const auto before = snapshot();
    // The third body shows that a switch alone selects nothing: only photos or boxes make a
    // selection.
    for (const char* body : {R"({})", R"({"lr_ids":[],"detection_ids":[]})", R"({"expand_stacks":false})"}) {
        auto r = respond(json::parse(body));
        EXPECT_EQ(r.status, 200u);
        // Compared as text, so the reply must hold exactly these keys in this order; the fuller
        // reply's fields, such as untouched, are absent here.
        EXPECT_EQ(r.body, R"({"affected":[],"keywordsQueued":0,"ok":true,"stackExpanded":0,"validated":0})") << body;
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(state.batches->validate_progress.get().active);
}

// The photo lies in a folder catalog for which no stack is set up, so there is nothing to add with
// the switch on or off. BatchValidateStacks covers a catalog where the switch changes the outcome.
TEST_F(BatchValidate, StackExpansionAddsNoPhotoWhateverTheSwitch) {
    const auto p = photo("p");
    const auto b = box(p, "Parus major");
    for (const char* body : {R"({"lr_ids":["p"],"species":"Parus major","dry_run":true})",
                             R"({"lr_ids":["p"],"species":"Parus major","dry_run":true,"expand_stacks":false})"}) {
        const auto reply = run(json::parse(body));
        EXPECT_EQ(reply["stackExpanded"], 0) << body;
        EXPECT_EQ(reply["boxes"], 1) << body;
    }
    const auto by_ids = run({{"detection_ids", {b}}, {"species", "Parus major"}, {"lr_ids", {"p"}}});
    EXPECT_EQ(by_ids["stackExpanded"], 0);
}

TEST_F(BatchValidate, AnUnknownStateIsRefused) {
    const auto p = photo("p");
    const auto b = box(p, "Parus major");
    const auto before = snapshot();
    // The decoder lets this body through, as respond() checks, so the refusal comes from the
    // handler, and it must come before anything is written.
    auto r = respond({{"lr_ids", {"p"}}, {"species", "Parus major"}, {"state", "approved"}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(json::parse(r.body)["error"], "unknown state: approved");
    EXPECT_EQ(snapshot(), before);
    // A reopen sends boxes back to review whatever the body says.
    run({{"detection_ids", {b}}, {"reopen", true}, {"state", "approved"}});
    // The box was undecided from the start, so the stronger check is the 200 that run() requires:
    // the same state text that was refused above is accepted with a reopen.
    EXPECT_EQ(decision(b), "to_review|-|-|false|false");
}

TEST_F(BatchValidate, ValidatedCountsPhotosAndEveryChosenBoxIsWrittenWholly) {
    const auto p1 = photo("p1"), p2 = photo("p2");
    // The third label carries a common name in parentheses and must still count as Parus major, so
    // the match cannot be a plain comparison of the texts.
    const Ids boxes = {box(p1, "Parus major"), box(p1, "Parus major"), box(p2, "Parus major (Great Tit)"),
                       box(p2, "Parus major"), box(p2, "Parus major")};
    // Decided already with this species: the form stays.
    const auto same = box(p2, "Parus major", 0.9f, "validated", "Parus major", "Parus major kapustini");
    const auto reply = run({{"lr_ids", {"p1", "p2"}}, {"species", "Parus major"}});
    EXPECT_EQ(reply["ok"], true);
    // Photos are counted here and boxes in affected: two photos, but six boxes, the five undecided
    // ones and the one decided before. keywordsQueued follows the photos too, with 2.
    EXPECT_EQ(reply["validated"], 2);
    EXPECT_EQ(reply["affected"].size(), 6u);
    EXPECT_EQ(reply["keywordsQueued"], 2);
    EXPECT_EQ(reply["untouched"], 0);
    EXPECT_EQ(reply["skippedAmbiguous"], 0);
    EXPECT_EQ(reply["reopened"], json::array());
    EXPECT_EQ(reply["keywordsHeld"], 0);
    // The lineage is a JSON text inside the JSON reply, hence the second parse.
    ASSERT_TRUE(reply["validatedTaxonomy"].is_string());
    EXPECT_EQ(json::parse(reply["validatedTaxonomy"].get<std::string>())["genus"], "Parus");
    for (const auto id : boxes) EXPECT_EQ(decision(id), "validated|Parus major|-|true|true") << id;
    EXPECT_EQ(decision(same), "validated|Parus major|Parus major kapustini|true|true");
    // One journal row and one revision per photo.
    EXPECT_EQ(journal(), 2);
    // photo() inserts with revision 0, so a sum of 2 over two photos, with five undecided boxes
    // and one redecided, means the revision does not rise once per box.
    EXPECT_EQ(count("SELECT sum(rev) FROM images"), 2);
    EXPECT_EQ(delivered_photos(), (std::set<std::string>{"p1", "p2"}));
    // Their files were listed as owing the write before any delivery began
    // (committed with the decisions), and delivery takes them off.
    EXPECT_EQ(owed_at_delivery, (std::set<std::string>{"p1", "p2"}));
    // Equal sets show that each listed photo was also handed to delivery as listed, which is what
    // lets delivery take it off the list again.
    EXPECT_EQ(premarked, owed_at_delivery);

    // Another species clears the form.
    run({{"detection_ids", {same}}, {"species", "Parus ater"}, {"state", "overridden"}});
    // The fourth part turns from true to false: no lineage is stored for Parus ater, and the one
    // of Parus major is cleared, not left standing beside another species.
    EXPECT_EQ(decision(same), "overridden|Parus ater|-|false|true");
}

TEST_F(BatchValidate, SpeciesPicksItsBoxesAndAPhotoWhereNoneMatchesIsAmbiguous) {
    const auto tits = photo("tits"), mixed = photo("mixed"), lone = photo("lone");
    const auto t1 = box(tits, "Parus major"), t2 = box(tits, "Parus major");
    const auto m1 = box(mixed, "Corvus corone"), m2 = box(mixed, "Turdus merula");
    const auto l1 = box(lone, "Corvus corone");
    // In "tits" both boxes match and are taken. In "mixed" neither of two boxes matches, so it is
    // unclear which one is meant and the photo is skipped. In "lone" the only box does not match
    // either, but with a single box there is no doubt, so it becomes Parus major.
    const auto reply = run({{"lr_ids", {"tits", "mixed", "lone"}}, {"species", "Parus major"}});
    EXPECT_EQ(reply["skippedAmbiguous"], 1);
    EXPECT_EQ(reply["validated"], 2);
    // The extra parentheses keep the commas inside the braces from being read as separators of the
    // macro's arguments.
    EXPECT_EQ(reply["affected"], (json{t1, t2, l1}));
    EXPECT_EQ(decision(m1), "to_review|-|-|false|false");
    EXPECT_EQ(decision(m2), "to_review|-|-|false|false");
    EXPECT_EQ(decision(l1), "validated|Parus major|-|true|true");
}

TEST_F(BatchValidate, UntouchedCountsTheScopesBoxesLeftUndecided) {
    const auto p = photo("p");
    box(p, "Parus major");
    box(p, "Corvus corone");
    box(p, "Turdus merula");
    box(p, "Corvus corone", 0.9f, "validated", "Corvus corone");
    // Of four boxes the tit is taken and the decided crow does not count, which leaves the
    // undecided crow and the thrush.
    EXPECT_EQ(run({{"lr_ids", {"p"}}, {"species", "Parus major"}})["untouched"], 2);
}

TEST_F(BatchValidate, PerPhotoConfidenceBoundsPickTheBoxes) {
    const auto a = photo("a"), b = photo("b"), c = photo("c");
    const auto a_low = box(a, "Parus major", 0.55f), a_at = box(a, "Parus major", 0.6f);
    const auto b_low = box(b, "Parus major", 0.05f);
    const auto c_low = box(c, "Parus major", 0.3f), c_high = box(c, "Parus major", 0.8f);
    // Applies to photo c alone, since the bodies below give a and b their own bounds.
    state.mirrors->rtdetr_min_confidence.set(0.5f);
    const auto reply = run(json::parse(R"({"lr_ids":["a","b","c"],"species":"Parus major","dry_run":true,)"
                                       R"("min_conf_by_photo":{"a":0.6,"b":0}})"));
    // The bounds are 0.5999 for a, 0 for b and the setting's 0.5 for c. So a gives 0.6 but not
    // 0.55, b gives 0.05, and c gives 0.8 but not 0.3. The real run below has the same selection
    // and must decide exactly these three.
    EXPECT_EQ(reply["boxes"], 3) << reply;  // a's box at 0.6, b's box, c's box above the setting
    run(json::parse(R"({"lr_ids":["a","b","c"],"species":"Parus major","min_conf_by_photo":{"a":0.6,"b":0}})"));
    EXPECT_EQ(decision(a_low), "to_review|-|-|false|false");
    // The first nine characters are the word "validated", so only the state is compared.
    EXPECT_EQ(decision(a_at).substr(0, 9), "validated");
    EXPECT_EQ(decision(b_low).substr(0, 9), "validated");
    EXPECT_EQ(decision(c_low), "to_review|-|-|false|false");
    EXPECT_EQ(decision(c_high).substr(0, 9), "validated");
}

TEST_F(BatchValidate, TopCandidateGivesEachBoxItsOwnLabelAndLeavesEmptyLabelsAndDecisions) {
    const auto p = photo("p");
    const auto tit = box(p, "Parus major"), crow = box(p, "Corvus corone"), empty = box(p, "");
    const auto decided = box(p, "Parus major", 0.9f, "validated", "Turdus merula");
    // The species in the body must have no effect here: each box takes its own top label. The box
    // without a candidate has nothing to take, and the one decided as Turdus merula keeps that
    // although its top label says Parus major.
    const auto reply = run({{"lr_ids", {"p"}}, {"top_candidate", true}, {"species", "Vulpes vulpes"}});
    EXPECT_EQ(reply["affected"], (json{tit, crow}));
    EXPECT_EQ(reply["validated"], 1);
    EXPECT_EQ(decision(tit), "validated|Parus major|-|true|true");
    EXPECT_EQ(decision(crow), "validated|Corvus corone|-|true|true");
    EXPECT_EQ(decision(empty), "to_review|-|-|false|false");
    EXPECT_EQ(decision(decided), "validated|Turdus merula|-|false|false");
    EXPECT_TRUE(reply["validatedTaxonomy"].is_null());  // no plan carried the body's species
}

TEST_F(BatchValidate, ASpeciesCardTakesOnlyTheCardsBoxes) {
    const auto p = photo("p"), q = photo("q");
    const auto tit = box(p, "Parus major"), sparrow = box(p, "Passer domesticus");
    const auto other = box(q, "Parus major");
    const auto reply = run({{"lr_ids", {"p"}}, {"species", "Parus major"}, {"scope_species", "Parus major"}});
    // With braces, json{tit} is a list of one id and not a bare number, which is the shape
    // affected has.
    EXPECT_EQ(reply["affected"], json{tit});
    EXPECT_EQ(decision(sparrow), "to_review|-|-|false|false");
    // This box would suit the card, but its photo is not in lr_ids: the card narrows the boxes of
    // the listed photos and brings in none from others.
    EXPECT_EQ(decision(other), "to_review|-|-|false|false");
}

TEST_F(BatchValidate, TheCardsBoxesAreThoseTheCardListingShows) {
    // Boxes keyed every way the listing keys them: a decision, its form, a
    // candidate with and without taxonomy, a rejected box.
    const auto p = photo("p"), q = photo("q");
    box(p, "Parus major");
    box(p, "Parus major (Great Tit)", 0.9f, "validated", "Parus major (Great Tit)");
    box(p, "Parus major", 0.9f, "validated", "Parus major", "Parus major kapustini");
    box(q, "Corvus corone", 0.9f, "overridden", "Parus major");
    box(q, "Parus major", 0.9f, "rejected");
    exec(fmt::format("INSERT INTO detections (image_id, candidates, state, rtdetr_confidence) VALUES ({}, "
                     "'[{{\"label\":\"Parus major (Great Tit)\"}}]', 'to_review', 0.9)",
                     q));
    const std::vector<std::string> photos = {"p", "q"};
    // Corvus corone is here because its box was decided as Parus major: the listing and the id
    // lookup must agree on whether such a box belongs to the card of its label or of its decision.
    for (const std::string card : {"Parus major", "Parus major kapustini", "Corvus corone"}) {
        // The listing's rows carry no box id: its count of the card's boxes.
        auto r = state.read_pool->lock();
        // The visible text has one parameter, the card, and the other sits inside the text from
        // retained_cte; as that comes first, 0.0 has to be bound before the card.
        auto listed = r->query(retained_cte(CardScope{}) + " SELECT count(*) FROM r WHERE sci = ?",
                               quillo_core::db::params(0.0f, card));
        ASSERT_TRUE(listed) << listed.error().to_string();
        auto ids = quillo_core::collections::card_detection_ids(*r, photos, card, std::nullopt);
        ASSERT_TRUE(ids) << ids.error().to_string();
        EXPECT_EQ(static_cast<std::int64_t>(ids->size()), (*listed->rows())[0].i64(0)) << card;
    }
}

// The three reopen selections share one set of boxes. The sparrow box has Parus major as its top
// label but was decided as Passer domesticus, so the first two cases also show that for a decided
// box the decision, not the label, settles whether it belongs to the card.
TEST_F(BatchValidate, ReopenSendsDecisionsBackToReviewInsideOrOutsideTheCard) {
    struct Case {
        const char* name;
        bool invert;
        bool card;
        std::vector<std::string> reopened;  // former species
    };
    for (const auto& c : std::vector<Case>{
             {"the card's decisions", false, true, {"Parus major"}},
             {"the decisions outside the card", true, true, {"Passer domesticus", "Turdus merula"}},
             {"every decision without a card", false, false, {"Parus major", "Passer domesticus", "Turdus merula"}},
         }) {
        SCOPED_TRACE(c.name);
        // Only the boxes go; the images of earlier cases stay, which is why each case makes a
        // photo with its own lr_id.
        exec("DELETE FROM detections");
        const auto p = photo(fmt::format("p{}", c.name));
        const std::string lr_id = fmt::format("p{}", c.name);
        const auto tit = box(p, "Parus major", 0.9f, "validated", "Parus major");
        const auto sparrow = box(p, "Parus major", 0.9f, "overridden", "Passer domesticus", "Passer d. italiae");
        const auto thrush = box(p, "Turdus merula", 0.9f, "validated", "Turdus merula");
        const auto waiting = box(p, "Parus major");
        // The species is sent in all three cases and must not filter: without a card the sparrow
        // and the thrush are reopened as well.
        json body = {{"lr_ids", {lr_id}}, {"reopen", true}, {"species", "Parus major"}, {"scope_invert", c.invert}};
        if (c.card) body["scope_species"] = "Parus major";
        const auto reply = run(body);
        std::vector<std::string> former;
        for (const auto& e : reply["reopened"]) {
            former.push_back(e["species"]);
            // Eleven characters cover "to_review|-", the state and the emptied species. The
            // reply's entry holds what the box was before, so its state is still "overridden" for
            // the sparrow.
            EXPECT_EQ(decision(e["id"].get<std::int64_t>()).substr(0, 11), "to_review|-");
            EXPECT_EQ(e["state"], e["species"] == "Passer domesticus" ? "overridden" : "validated");
        }
        EXPECT_EQ(former, c.reopened);
        // Holds the species that were reopened, so a species missing from it must still have its
        // decision.
        const std::set<std::string> kept(former.begin(), former.end());
        if (!kept.contains("Parus major")) {
            EXPECT_EQ(decision(tit), "validated|Parus major|-|false|false");
        }
        if (!kept.contains("Turdus merula")) {
            EXPECT_EQ(decision(thrush), "validated|Turdus merula|-|false|false");
        }
        if (kept.contains("Passer domesticus")) {
            // The box also had a form, and the third part shows that reopening clears it along
            // with the species.
            EXPECT_EQ(decision(sparrow), "to_review|-|-|false|false");
        }
        EXPECT_EQ(decision(waiting), "to_review|-|-|false|false");
    }
}

TEST_F(BatchValidate, ReopenByIdsTakesExactlyThoseBoxes) {
    const auto p = photo("p");
    const auto a = box(p, "Parus major", 0.9f, "validated", "Parus major");
    const auto b = box(p, "Parus major", 0.9f, "validated", "Parus major");
    const auto reply = run({{"detection_ids", {a}}, {"reopen", true}, {"species", "Turdus merula"}});
    // With boxes named by id the list of former decisions stays empty, and the box is reported in
    // affected alone. The species sent along neither filters, as the box held another one, nor
    // gets written.
    EXPECT_EQ(reply["reopened"], json::array());
    EXPECT_EQ(reply["affected"], json{a});
    EXPECT_EQ(decision(a), "to_review|-|-|false|false");
    EXPECT_EQ(decision(b), "validated|Parus major|-|false|false");
}

TEST_F(BatchValidate, DryRunChangesNothingAndCountsBySpecies) {
    const auto p = photo("p"), q = photo("q");
    box(p, "Parus major");
    box(p, "Corvus corone");
    box(q, "Turdus merula");
    box(q, "Turdus merula");
    box(q, "Anas platyrhynchos", 0.9f, "validated", "Anas platyrhynchos");
    box(q, "Ardea cinerea", 0.9f, "validated", "Ardea cinerea");
    const auto before = snapshot();
    const auto reply = run({{"lr_ids", {"p", "q"}}, {"top_candidate", true}, {"dry_run", true}});
    // The whole reply is compared, so an extra key would fail too. The two decided boxes of q are
    // left out, giving 4 boxes. Species come with the highest count first and then by name: Turdus
    // merula with 2, then Corvus corone before Parus major with 1 each.
    EXPECT_EQ(reply, (json{{"ok", true},
                           {"dryRun", true},
                           {"boxes", 4},
                           {"photos", 2},
                           {"stackExpanded", 0},
                           {"bySpecies",
                            {{{"species", "Turdus merula"}, {"count", 2}},
                             {{"species", "Corvus corone"}, {"count", 1}},
                             {{"species", "Parus major"}, {"count", 1}}}}}));
    // A reopen counts the decisions it would undo; no species sorts first.
    exec(fmt::format("INSERT INTO detections (image_id, state, candidates) VALUES ({}, 'validated', '[]')", q));
    const auto reopen = run({{"lr_ids", {"p", "q"}}, {"reopen", true}, {"dry_run", true}});
    EXPECT_EQ(reopen["bySpecies"], (json{{{"species", nullptr}, {"count", 1}},
                                         {{"species", "Anas platyrhynchos"}, {"count", 1}},
                                         {{"species", "Ardea cinerea"}, {"count", 1}}}));
    // The box added for the reopen count has to go first, or the snapshot would differ for a
    // reason that has nothing to do with the dry run.
    exec("DELETE FROM detections WHERE validated_species IS NULL AND state = 'validated'");
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(state.batches->validate_progress.get(), ValidateProgress{});
}

TEST_F(BatchValidate, ProgressIsOneRecordActiveThroughDeliveryAndClearedAfter) {
    const auto p = photo("p"), q = photo("q"), r = photo("r");
    box(p, "Parus major");
    box(q, "Parus major");
    // Already written as a tit: validating it again adds nothing.
    box(r, "Parus major", 0.9f, "validated", "Parus major");
    // Only r's box is validated at this point, so the other two keep their unwritten flag and
    // still need keywords.
    exec("UPDATE detections SET keywords_written = TRUE WHERE state = 'validated'");
    const auto reply = run({{"lr_ids", {"p", "q", "r"}}, {"species", "Parus major"}});
    ASSERT_EQ(progress_at_delivery.size(), 1u);
    const auto n = reply["affected"].size();
    const std::uint64_t queued = reply["keywordsQueued"];
    // With three boxes and two photos queued, done is (3 + (3 - 2)) / 2 = 2 of 3, halfway between
    // the one box that needs no delivery and the total. Taking a photo count from a box count
    // works here because each photo has a single box.
    EXPECT_EQ(progress_at_delivery[0], (ValidateProgress{true, (n + (n - queued)) / 2, n}));
    EXPECT_EQ(route_at_delivery[0]["active"], true);
    EXPECT_EQ(route_at_delivery[0]["total"], n);
    EXPECT_FALSE(state.batches->validate_progress.get().active);
    EXPECT_EQ(handle_validate_progress(state), (json{{"active", false}, {"done", 0}, {"total", 0}}));
}

// The decision is made in both halves; the setting only moves the photo from keywordsHeld to
// keywordsQueued. The second half needs a new photo, because p was already decided by the first.
TEST_F(BatchValidate, HeldPhotosAreFolderPhotosDecidedWithoutNewKeywords) {
    const auto p = photo("p");
    box(p, "Parus major");
    state.mirrors->auto_write_keywords.set(false);
    const auto off = run({{"lr_ids", {"p"}}, {"species", "Parus major"}});
    EXPECT_EQ(off["keywordsHeld"], 1);
    EXPECT_EQ(off["keywordsQueued"], 0);
    state.mirrors->auto_write_keywords.set(true);
    const auto q = photo("q");
    box(q, "Parus major");
    const auto on = run({{"lr_ids", {"q"}}, {"species", "Parus major"}});
    EXPECT_EQ(on["keywordsHeld"], 0);
    EXPECT_EQ(on["keywordsQueued"], 1);
}

}  // namespace

namespace {

// 2,000 boxes over 500 photos; the third chunk of the one transaction fails,
// and so do, alone, every box of ten photos and one box of ten others.
TEST_F(BatchValidate, AFailedChunkFallsBackBoxByBoxAndDeliversOnlyTheStoredDecisions) {
    const auto photos = many(500, 4, "Parus major (Great Tit)");
    std::set<std::int64_t> refused;
    // substr drops the "b" of the lr_id to get the photo's number, and row_number finds a photo's
    // first box. Photos 0 to 9 give all four boxes and photos 10 to 19 one each: 40 + 10 = 50.
    for (const auto& r : rows("SELECT d.id, CAST(substr(i.lr_id, 2) AS INTEGER), row_number() OVER (PARTITION BY "
                              "d.image_id ORDER BY d.id) FROM detections d JOIN images i ON i.id = d.image_id"))
        if (r.i64(1) < 10 || (r.i64(1) < 20 && r.i64(2) == 1)) refused.insert(r.i64(0));
    ASSERT_EQ(refused.size(), 50u);

    auto s = services();
    int chunks = 0;
    std::vector<std::size_t> chunk_sizes;
    // The first two calls really write, so the failure of the third also tests that their work is
    // undone with the transaction: a box left decided from those calls would show up below even
    // though decide_box refuses it.
    s.decide_boxes = [&](quillo_core::db::Connection& c, const quillo_core::store::BoxDecision& d,
                         std::span<const std::int64_t> ids) -> quillo_core::Result<std::int64_t> {
        chunk_sizes.push_back(ids.size());
        if (++chunks == 3) return quillo_core::fail("injected failure of the third chunk");
        return quillo_core::store::decide_boxes(c, d, ids);
    };
    // A copy taken before the member is replaced. The lambda below must call this one; through
    // s.decide_box it would call itself without end.
    const auto single = s.decide_box;
    s.decide_box = [&](quillo_core::db::Connection& c, std::int64_t id,
                       const quillo_core::store::BoxDecision& d) -> quillo_core::Result<std::int64_t> {
        if (refused.contains(id)) return quillo_core::fail("injected failure of box {}", id);
        return single(c, id, d);
    };

    json body = {{"lr_ids", photos}, {"species", "Parus major"}};
    auto decoded = decode_batch_validate_body(body);
    ASSERT_TRUE(decoded);
    decoded->dry_run = true;
    const auto before = snapshot();
    // Passes a copy of the body, so the same selection can be used again for the real run with
    // only dry_run changed.
    const auto dry = json::parse(handle_batch_validate(state, s, *decoded).body);
    EXPECT_EQ(dry["boxes"], 2000);
    EXPECT_EQ(dry["photos"], 500);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(chunk_sizes.empty());

    decoded->dry_run = false;
    const auto reply = json::parse(handle_batch_validate(state, s, *decoded).body);
    // Four chunks of 500 would cover the 2,000 boxes; the list ends at three because no further
    // chunk is tried after a failure.
    EXPECT_EQ(chunk_sizes, (std::vector<std::size_t>{500, 500, 500}));
    EXPECT_EQ(reply["ok"], true);
    // affected names every chosen box, including the 50 whose decision could not be stored, so it
    // does not tell what is in the database. validated does follow the stored decisions: the ten
    // photos with all boxes refused drop out, while the ten with one refused box still count.
    EXPECT_EQ(reply["affected"].size(), 2000u);
    EXPECT_EQ(reply["validated"], 490);
    EXPECT_EQ(reply["keywordsQueued"], 490);
    // Exactly the updatable boxes hold the decision, wholly.
    std::set<std::int64_t> decided;
    for (const auto& r : rows("SELECT id, state, validated_species, validated_taxonomy IS NOT NULL FROM detections")) {
        if (r.str(1) == "validated") {
            decided.insert(r.i64(0));
            EXPECT_EQ(r.str(2), "Parus major");
            EXPECT_TRUE(r.boolean(3));
        } else {
            EXPECT_TRUE(refused.contains(r.i64(0))) << r.i64(0);
            EXPECT_TRUE(r.is_null(2));
        }
    }
    EXPECT_EQ(decided.size(), 1950u);
    EXPECT_EQ(journal(), 490);
    EXPECT_EQ(count("SELECT count(*) FROM images WHERE rev = 1"), 490);
    // Only the photos whose decisions are stored get keywords, once each.
    std::set<std::string> want;
    // Starts at 10: photos 0 to 9 have no stored decision, while 10 to 19 keep three of their four
    // boxes and so still get keywords.
    for (int i = 10; i < 500; ++i) want.insert(fmt::format("b{}", i));
    EXPECT_EQ(delivered_photos(), want);
    EXPECT_EQ(delivered.size(), 490u);
    // Listed as owing a write: exactly the photos with a stored decision.
    EXPECT_EQ(owed_at_delivery, want);
    EXPECT_EQ(premarked, want);
    EXPECT_FALSE(state.batches->validate_progress.get().active);
}

// The batch's delivery of one photo is held back by a writer of that
// photo's file; decisions on the batch's other photo (already delivered) and
// on a photo outside the batch answer meanwhile, while a decision on the
// held photo waits for the batch's own delivery there and is written after
// it.
TEST_F(BatchValidate, ADecisionOnAnotherPhotoIsNotHeldBehindTheBatchsDelivery) {
    using namespace std::chrono_literals;
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}));
    state.mirrors->auto_write_keywords.set(true);
    const auto a = photo("a"), c = photo("c"), b = photo("b");
    const auto box_a = box(a, "Parus major"), box_c = box(c, "Parus major"), box_b = box(b, "Parus major");
    // The fixture's recorder would write no file, and this test watches real sidecars, so it takes
    // the services as they are.
    const auto services = batch_validate_services(state, decision_delivery(state));
    const auto deliver = decision_delivery(state);
    ValidateBody other;
    other.species = "Cyanistes caeruleus";
    other.state = "overridden";
    BatchValidateBody body;
    body.lr_ids = {"a", "c"};
    body.species = "Parus major";
    body.expand_stacks = false;
    // Runs one single-box decision on its own thread. The id is copied because the caller's
    // variable may be gone by then; other, deliver and state are used by reference and must
    // outlive the future.
    auto validate = [&](std::int64_t id) {
        return std::async(std::launch::async, [&, id] { return handle_validate(state, id, other, deliver).status; });
    };

    // Every run is declared before the file's lock, so that a failing check
    // lets the lock go before their ends are waited for.
    std::future<json> batch;
    std::vector<std::future<unsigned>> singles;
    // Held before the batch starts, so its delivery to "a" cannot get through. The optional lets
    // the test release the lock midway with reset().
    std::optional<quillo_core::xmp::FileEditLock> a_file(std::in_place, sidecar_of("a"));
    batch = std::async(std::launch::async, [&] { return batch_validate_core(state, services, body); });
    // photo() writes only the raw file, so the appearance of c's sidecar means the batch has
    // reached delivery, with its decisions already stored.
    ASSERT_TRUE(quillo_test::eventually([&] { return std::filesystem::exists(sidecar_of("c")); }))
        << "the batch never delivered its other photo";
    for (const auto& [id, name] : {std::pair{box_c, "c"}, std::pair{box_b, "b"}}) {
        singles.push_back(validate(id));
        ASSERT_EQ(singles.back().wait_for(60s), std::future_status::ready) << name << " waited for the batch";
        EXPECT_EQ(singles.back().get(), 200u) << name;
    }
    singles.push_back(validate(box_a));
    // A reference into the vector, so nothing may be added to singles after this line.
    auto& on_a = singles.back();
    // That something keeps waiting can only be sampled: 300 ms without an end counts as waiting.
    // The zero wait on the batch below asks for its present status without giving it more time.
    EXPECT_EQ(on_a.wait_for(300ms), std::future_status::timeout) << "a decided before the batch delivered it";
    EXPECT_EQ(batch.wait_for(0s), std::future_status::timeout);
    a_file.reset();
    const auto reply = batch.get();
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    // Still 2, although c was given another species by a single decision while the batch was
    // running.
    EXPECT_EQ(reply["validated"], 2);
    EXPECT_EQ(on_a.get(), 200u);

    for (const auto id : {box_a, box_b, box_c}) EXPECT_EQ(decision(id), "overridden|Cyanistes caeruleus|-|true|true") << id;
    // The file of the held photo names the later decision only.
    const auto tags = quillo_test::xmp_util::exiftool_json(sidecar_of("a"));
    ASSERT_TRUE(tags.is_object() && tags.contains("XMP-lr:HierarchicalSubject")) << tags.dump();
    // exiftool gives one subject as a string and several as a list; searching the dumped text
    // covers both.
    const std::string paths = tags["XMP-lr:HierarchicalSubject"].dump();
    EXPECT_NE(paths.find("Cyanistes caeruleus"), std::string::npos) << paths;
    // The batch wrote Parus major to this file first, so its absence shows that the later decision
    // removed the old lineage and did not just add its own.
    EXPECT_EQ(paths.find("Parus major"), std::string::npos) << paths;
}

}  // namespace

namespace {

// A catalog stack of three frames: two with one bird, one with two.
struct BatchValidateStacks : BatchValidate {
    // Unlike photo(), this makes no file and stores no path; the frame is tied to its stack
    // through the catalog 'Lr' and its lr_id, which must match a name in the stack catalog.
    std::int64_t lr_photo(const std::string& lr_id) {
        auto w = state.writer->lock();
        auto id = w->query_i64("INSERT INTO images (lr_id, catalog, rev) VALUES (?, 'Lr', 0) RETURNING id",
                               quillo_core::db::params(lr_id));
        EXPECT_TRUE(id && *id);
        return id && *id ? **id : 0;
    }
};

}  // namespace

TEST_F(BatchValidateStacks, AStackDecisionFollowsTheFramesOfTheSameCount) {
    const auto cat = tmp / "Lr.lrcat";
    ASSERT_TRUE(quillo_test::stacks::write_stack_catalog(
        cat, {{"s1", std::nullopt, "K", "1"}, {"s2", std::nullopt, "K", "2"}, {"s3", std::nullopt, "K", "3"}}));
    {
        // The inner scope gives the writer back before lr_photo() asks for it.
        auto w = state.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Lr', ?, 'lightroom')",
                               quillo_core::db::params(cat.string())));
    }
    const auto p1 = lr_photo("s1"), p2 = lr_photo("s2"), p3 = lr_photo("s3");
    const auto b1 = box(p1, "Parus major"), b2 = box(p2, "Parus major");
    const auto b3a = box(p3, "Parus major"), b3b = box(p3, "Parus major");
    const auto reply = run({{"lr_ids", {"s1"}}, {"species", "Parus major"}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    // Both other frames of the stack are counted as added, including s3, whose boxes are then left
    // alone, so this number does not say how many frames were decided.
    EXPECT_EQ(reply["stackExpanded"], 2);
    // Twenty-one characters cover "validated|Parus major", the state and the species.
    EXPECT_EQ(decision(b1).substr(0, 21), "validated|Parus major");
    EXPECT_EQ(decision(b2).substr(0, 21), "validated|Parus major");
    // The frame with two birds shows another moment: it keeps its boxes.
    EXPECT_EQ(decision(b3a).substr(0, 9), "to_review");
    EXPECT_EQ(decision(b3b).substr(0, 9), "to_review");
    // Without the expansion only the photo asked for is decided.
    const auto b1n = box(p1, "Parus major");
    const auto b2n = box(p2, "Parus major");
    const auto solo = run({{"lr_ids", {"s1"}}, {"species", "Parus major"}, {"expand_stacks", false}});
    EXPECT_EQ(solo["stackExpanded"], 0);
    EXPECT_EQ(decision(b1n).substr(0, 9), "validated");
    EXPECT_EQ(decision(b2n).substr(0, 9), "to_review");
}
