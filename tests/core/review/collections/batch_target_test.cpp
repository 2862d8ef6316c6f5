/*
 * Checks which boxes a batch decision applies to, and which detections belong to a species card.
 * The batch part works on values in memory: pending boxes go in, ids or a count come out. The card
 * part stores photos and detections in a migrated DuckDB database and reads their ids back by
 * photo, species and breed. In both, a decided box is judged by its decision and an undecided one
 * by what was proposed for it. An empty answer is a real answer, kept apart from the missing value
 * that stands for ambiguity or failure.
 */
#include "core/review/collections/batch_target.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/review/collections/card_detections.h"
#include "support/migrated_db.h"

namespace bt = quillo_core::batch_target;
namespace coll = quillo_core::collections;
using Ids = std::vector<std::int64_t>;

namespace {

// The missing species is what marks a box as undecided; its label, genus and family then speak for
// it.
bt::PendingBox undecided(std::int64_t id, std::string label, std::string genus = "", std::string family = "") {
    return {std::move(label), {std::move(genus), std::move(family)}, std::nullopt, id};
}
// Label, genus and family stay empty, so a match with such a box can come only from its decided
// species.
bt::PendingBox decided(std::int64_t id, std::string species) { return {"", {"", ""}, std::move(species), id}; }

TEST(BatchTarget, SpeciesKey) {
    // The common name is cut at a parenthesis that follows a blank, so "major(great tit)" stays in
    // one piece. Lowering reaches beyond ASCII: "É" becomes "é".
    EXPECT_EQ(bt::species_key("  Parus Major (Great Tit)"), "parus major");
    EXPECT_EQ(bt::species_key("Parus major(Great Tit)"), "parus major(great tit)");
    EXPECT_EQ(bt::species_key("ÉLAN"), "élan");
}

TEST(BatchTarget, BoxesToValidate) {
    const std::vector<bt::PendingBox> tits = {undecided(1, "Parus major (Great Tit)", "Parus", "Paridae"),
                                              undecided(2, "Passer domesticus", "Passer", "Passeridae"),
                                              decided(3, "Parus ater")};
    // Boxes 6 and 7 share a species, but only the undecided one carries a family, which separates
    // the genus rule from the family rule below.
    const std::vector<bt::PendingBox> crows = {undecided(4, "Corvus corone", "Corvus", "Corvidae"),
                                               decided(5, "Corvus corax (Raven)"),
                                               undecided(6, "Pica pica", "Pica", "Corvidae"),
                                               decided(7, "Pica pica")};
    const std::vector<bt::PendingBox> one = {undecided(8, "Vulpes vulpes")};
    struct Case {
        const char* name;
        const std::vector<bt::PendingBox>* boxes;
        const char* wanted;
        bool all;
        // No value means the choice is ambiguous and must not be guessed; an empty list means
        // there is nothing to validate.
        std::optional<Ids> want;
    };
    const std::vector<bt::PendingBox> none;
    // "Corvus sp." takes box 4 by its genus and box 5 by the first word of its decision. "Corvidae
    // sp." takes 4 and 6 by their family, while 5 and 7 have none to compare. A name that fits
    // nothing is accepted only when the photo has a single box, since there is then no doubt about
    // which one is meant.
    for (const auto& c : std::vector<Case>{
             {"no boxes", &none, "Parus major", false, Ids{}},
             {"all boxes", &tits, "Parus major", true, Ids{1, 2, 3}},
             {"blank name takes every box", &tits, "  ", false, Ids{1, 2, 3}},
             {"species key ignores case and common name", &tits, " parus MAJOR (Kohlmeise) ", false, Ids{1}},
             {"decision is judged by its species", &tits, "Parus ater", false, Ids{3}},
             {"genus sp. takes labels and decisions of the genus", &crows, "Corvus sp.", false, Ids{4, 5}},
             {"family sp. takes undecided boxes of the family only", &crows, "Corvidae sp.", false, Ids{4, 6}},
             {"no match on several boxes is ambiguous", &tits, "Sitta europaea", false, std::nullopt},
             {"no match on a one-box photo takes that box", &one, "Sitta europaea", false, Ids{8}},
         }) {
        EXPECT_EQ(bt::boxes_to_validate(*c.boxes, c.wanted, c.all), c.want) << c.name;
    }
}

TEST(BatchTarget, LeftToReview) {
    const std::vector<bt::PendingBox> boxes = {decided(7, "A a"), decided(8, "A a"), undecided(9, "B b"),
                                               undecided(10, "C c")};
    // Decided boxes do not count, listed or not. Of the undecided 9 and 10, listing 9 leaves one,
    // and an empty list leaves both.
    EXPECT_EQ(bt::left_to_review(boxes, Ids{7, 9}), 1u);
    EXPECT_EQ(bt::left_to_review(boxes, Ids{}), 2u);
}

TEST(CardDetections, BreedOfTheCard) {
    struct Case {
        const char* name;
        std::optional<std::string> box_breed;
        std::optional<std::string> card_breed;
        bool want;
    };
    // A missing or blank card breed sets no condition, whereas "none" asks for boxes without a
    // breed, and a box marked wolf counts as one of those. The word "none" is read in any letter
    // case, but real breeds must match exactly once trimmed.
    for (const auto& c : std::vector<Case>{
             {"no card breed takes every breed", "Beagle", std::nullopt, true},
             {"blank card breed takes every breed", "Beagle", "  ", true},
             {"none takes a box without breed", std::nullopt, "None", true},
             {"none takes a blank breed", " ", "NONE", true},
             {"none takes wolves in any case", "WoLf", "none", true},
             {"none refuses another breed", "Beagle", "none", false},
             {"blanks around either breed do not count", " Beagle ", "Beagle  ", true},
             {"letter case counts", "beagle", "Beagle", false},
         }) {
        EXPECT_EQ(coll::box_in_card("Canis familiaris", c.box_breed, "Canis familiaris", c.card_breed), c.want)
            << c.name;
    }
    // The species is tested as well as the breed: a box of another species, or of none, stays out
    // even when the card sets no breed.
    EXPECT_FALSE(coll::box_in_card("Canis lupus", std::nullopt, "Canis familiaris", std::nullopt));
    EXPECT_FALSE(coll::box_in_card(std::nullopt, std::nullopt, "Canis familiaris", std::nullopt));
}

// Adds rows through the inherited connection and returns their ids, so the tests can name the
// expected boxes without assuming how ids are numbered.
struct CardDb : quillo_test::MigratedDb {
    std::int64_t photo(const std::string& lr_id) {
        auto id = c.query_i64("INSERT INTO images (lr_id, catalog) VALUES (?, 'Folder') RETURNING id",
                              quillo_core::db::params(lr_id));
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that has a result. After a failure the id is 0.
        EXPECT_TRUE(id && *id);
        return id && *id ? **id : 0;
    }
    std::int64_t box(std::int64_t image, const std::string& candidates, const std::string& state = "to_review",
                     std::optional<std::string> species = std::nullopt, std::optional<std::string> form = std::nullopt,
                     std::optional<std::string> breed = std::nullopt) {
        auto id = c.query_i64(
            "INSERT INTO detections (image_id, candidates, state, validated_species, validated_form, breed) "
            "VALUES (?, ?, ?, ?, ?, ?) RETURNING id",
            quillo_core::db::params(image, candidates, state, species, form, breed));
        EXPECT_TRUE(id && *id) << (id ? "" : id.error().to_string());
        return id && *id ? **id : 0;
    }
};

std::string top(const std::string& genus, const std::string& epithet, const std::string& common = "") {
    const std::string label = genus + " " + epithet + (common.empty() ? "" : " (" + common + ")");
    // json::array forces the outer list to be an array. Inside it, a brace list made only of pairs
    // that start with a string turns into an object.
    return nlohmann::json::array({{{"label", label}, {"taxonomy", {{"genus", genus}, {"species", epithet}}}}}).dump();
}

TEST(CardDetections, BoxesOfTheCardOnly) {
    CardDb db;
    const auto p1 = db.photo("p1"), p2 = db.photo("p2"), p3 = db.photo("p3");
    const auto tit = db.box(p1, top("Parus", "major", "Great Tit"));
    db.box(p1, top("Passer", "domesticus"));
    // The decision wins over the proposal: the top candidate is a sparrow, yet the box belongs to
    // the Parus major card.
    const auto chosen = db.box(p2, top("Passer", "domesticus"), "validated", "Parus major (Great Tit)");
    // Judged by its form, not by its species.
    db.box(p2, top("Parus", "major"), "validated", "Parus major", "Parus major kapustini");
    db.box(p3, top("Parus", "major"), "rejected");
    // A decided box needs no readable candidates, while the undecided box added next has nothing
    // else to take a name from and stays out.
    const auto unreadable = db.box(p3, "not json", "validated", "Parus major");
    db.box(p3, "not json");
    const std::vector<std::string> ids = {"p1", "p2", "p3", "unknown"};
    auto got = coll::card_detection_ids(db.c, ids, "Parus major", std::nullopt);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (std::unordered_set<std::int64_t>{tit, chosen, unreadable}));
    // Without photo ids there is nothing to put in the IN list, and the answer is an empty set,
    // not an error.
    auto empty = coll::card_detection_ids(db.c, {}, "Parus major", std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(CardDetections, LongListsSpanChunks) {
    CardDb db;
    std::vector<std::string> ids;
    std::unordered_set<std::int64_t> want;
    for (int i = 0; i < 1234; ++i) {
        ids.push_back(fmt::format("p{}", i));
        const auto p = db.photo(ids.back());
        // Wanted boxes sit at 99, 199 and so on up to 1199, plus the very last photo, so a chunk
        // that is skipped or cut short loses at least one of them. The Parus ater boxes must be
        // read and left out.
        if (i % 100 == 99 || i == 1233) want.insert(db.box(p, top("Parus", "major")));
        else if (i % 7 == 0) db.box(p, top("Parus", "ater"));
    }
    // DuckDB's own query log tells the statements apart: 1,234 ids make
    // three reads, of 500, 500 and 234 placeholders.
    ASSERT_TRUE(db.c.exec("CALL enable_logging('QueryLog')"));
    auto got = coll::card_detection_ids(db.c, ids, "Parus major", std::nullopt);
    // Logging stops before the log is read: the query below contains the text it searches for and
    // would otherwise find itself.
    ASSERT_TRUE(db.c.exec("CALL disable_logging()"));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, want);
    auto logged = db.c.query("SELECT message FROM duckdb_logs WHERE type = 'QueryLog' AND message LIKE "
                             "'%i.lr_id IN (%' ORDER BY timestamp");
    ASSERT_TRUE(logged) << logged.error().to_string();
    std::vector<std::size_t> placeholders;
    ASSERT_TRUE(logged->for_each([&](const quillo_core::db::Row& r) {
        const std::string sql = r.str(0);
        const auto in = sql.find("i.lr_id IN (");
        // Counting starts at the IN list, so placeholders earlier in the statement do not add to
        // the chunk size.
        placeholders.push_back(std::count(sql.begin() + static_cast<std::ptrdiff_t>(in), sql.end(), '?'));
        return true;
    }));
    std::sort(placeholders.rbegin(), placeholders.rend());  // log times may tie
    EXPECT_EQ(placeholders, (std::vector<std::size_t>{500, 500, 234}));
}

TEST(CardDetections, FailedStatementIsTheError) {
    CardDb db;
    ASSERT_TRUE(db.c.exec("DROP TABLE detections"));
    const std::vector<std::string> ids = {"p1"};
    // A failed read must reach the caller as an error, since an empty set would look like a card
    // without boxes.
    EXPECT_FALSE(coll::card_detection_ids(db.c, ids, "Parus major", std::nullopt));
}

}  // namespace
