// The section each species of a scope is placed in by the vote of its boxes.
#include <gtest/gtest.h>

#include "core/review/card_scope.h"
#include "core/review/collections/scope_sections.h"
#include "core/review/collections/species_key.h"
#include "support/box_rows.h"

namespace coll = quillo_core::collections;
using quillo_tauri::server::CardScope;
using quillo_test::top_candidate;

namespace {

TEST(ScopeSectionMap, MajorityOfTheScopesBoxes) {
    quillo_test::BoxDb db;
    const auto parus = top_candidate("Aves", "Paridae", "Parus", "major");
    const auto reptile = top_candidate("Reptilia", "Paridae", "Parus", "major");
    const auto p = db.photo("p1"), other = db.photo("o1", "Other");
    // Two birds against one reptile by its validated taxonomy; the rejected
    // and the faint reptiles do not vote.
    db.box(p, {.candidates = parus});
    db.box(p, {.confidence = std::nullopt, .candidates = parus});
    db.box(p, {.taxonomy = R"({"class":"Reptilia"})", .candidates = parus});
    for (int k = 0; k < 3; ++k) {
        db.box(p, {.state = "rejected", .candidates = reptile});
        db.box(p, {.confidence = 0.2, .candidates = reptile});
        db.box(other, {.candidates = reptile});
    }
    // Without detector confidence it votes.
    db.box(p, {.confidence = std::nullopt, .candidates = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes")});
    // The validated name is the key; the class still comes from the candidate.
    db.box(p, {.state = "validated", .validated = "Sitta europaea (Nuthatch)", .candidates = parus});
    // A tie goes to the first text.
    db.box(p, {.candidates = top_candidate("Amphibia", "Bufonidae", "Bufo", "bufo")});
    db.box(p, {.taxonomy = R"({"class":" Anura "})", .candidates = top_candidate("", "", "Bufo", "bufo")});
    // No class anywhere: the detector label, as stored.
    db.box(p, {.animal_class = "Bird ", .candidates = R"([{"taxonomy":{"genus":"Pica","species":"pica"}}])"});
    // No key: no vote.
    db.box(p, {.candidates = "[]"});

    const auto groups = coll::GearGroupMap::from_json(R"({"cls":{"aves":"birds"}})");
    CardScope main;
    main.catalog = "Main";
    EXPECT_EQ(coll::scope_section_map(db.c, main, groups, 0.5f),
              (coll::SectionMap{{"Parus major", "birds"},
                                {"Vulpes vulpes", "mammalia"},
                                {"Sitta europaea", "birds"},
                                {"Bufo bufo", "amphibia"},
                                {"Pica pica", "Bird "}}));
    // Every catalog: the other catalog's reptiles outvote the birds.
    EXPECT_EQ(coll::scope_section_map(db.c, {}, groups, 0.5f).at("Parus major"), "reptilia");
}

TEST(ScopeSectionMap, AMalformedTextVotesNothingAndStopsNoOtherVote) {
    quillo_test::BoxDb db;
    const auto p = db.photo("p1");
    db.box(p, {.candidates = top_candidate("Aves", "Paridae", "Parus", "major")});
    db.box(p, {.candidates = "{bad"});
    db.box(p, {.state = "validated", .validated = "Parus major", .taxonomy = "{bad",
               .candidates = top_candidate("Aves", "Paridae", "Parus", "major")});
    bool failed = false;
    EXPECT_EQ(coll::scope_section_map(db.c, {}, {}, 0.5f, &failed), (coll::SectionMap{{"Parus major", "aves"}}));
    EXPECT_FALSE(failed);
}

TEST(ScopeSectionMap, AFailingDatabaseGivesNoVotesAndSaysSo) {
    quillo_test::BoxDb db;
    db.box(db.photo("p1"), {.candidates = top_candidate("Aves", "Paridae", "Parus", "major")});
    ASSERT_TRUE(db.c.exec("DROP TABLE detections"));
    EXPECT_TRUE(coll::scope_section_map(db.c, {}, {}, 0.5f).empty());
    bool failed = false;
    EXPECT_TRUE(coll::scope_section_map(db.c, {}, {}, 0.5f, &failed).empty());
    EXPECT_TRUE(failed);
}

}  // namespace
