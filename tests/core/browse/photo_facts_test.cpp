// The trip track's reading of a browse filter: each photo's place and
// species, and each species' section by the vote of its boxes.
#include "core/browse/photo_facts.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/box_rows.h"

namespace br = quillo_core::browse;
namespace db = quillo_core::db;
using quillo_test::top_candidate;

namespace {

// A candidate list naming a binomial without any taxonomy ranks but the
// genus and epithet.
std::string bare(const std::string& genus, const std::string& epithet) {
    return nlohmann::json::array({{{"label", genus + " " + epithet},
                                   {"taxonomy", {{"genus", genus}, {"species", epithet}}}}})
        .dump();
}

TEST(TripPhotoFacts, PlacesSpeciesAndSections) {
    quillo_test::BoxDb db;
    ASSERT_TRUE(db.c.exec("INSERT INTO images (lr_id, location, geo_city) VALUES ('a', 'Camargue', 'Arles'), "
                          "('b', '43.5, 4.6', 'Arles'), ('c', NULL, NULL), ('d', 'Unnamed Road', '')"));
    auto id = [&](const char* lr_id) {
        return **db.c.query_i64("SELECT id FROM images WHERE lr_id = ?", db::params(lr_id));
    };
    const auto tit = top_candidate("Aves", "Paridae", "Parus", "major");
    // Two boxes of one species in a photo: listed once, voted twice.
    db.box(id("a"), {.candidates = tit});
    db.box(id("a"), {.candidates = tit});
    // A rank-level decision adds nothing.
    db.box(id("a"), {.state = "validated", .validated = "Corvus sp.", .candidates = "[]"});
    // No ranks: the detector's label decides, in any case; a label outside
    // the known ones is aquatic.
    db.box(id("b"), {.animal_class = "AMPHIBIAN", .candidates = bare("Bufo", "bufo")});
    db.box(id("b"), {.animal_class = "fish", .candidates = bare("Salmo", "salar")});
    // Three boxes of one species: two labelled mammal, one bird.
    db.box(id("c"), {.animal_class = "mammal", .candidates = bare("Testus", "unus")});
    db.box(id("c"), {.animal_class = "Mammal", .candidates = bare("Testus", "unus")});
    db.box(id("d"), {.animal_class = "bird", .candidates = bare("Testus", "unus")});
    // A rejected box is no part of the browse rows.
    db.box(id("d"), {.state = "rejected", .candidates = top_candidate("Mammalia", "Canidae", "Canis", "lupus")});

    auto got = br::photo_facts_and_families(db.c, br::build_browse_filter({}, 0.5f));
    ASSERT_TRUE(got) << got.error().to_string();
    const auto& [facts, sections] = *got;
    using Species = std::vector<std::pair<std::string, std::optional<std::string>>>;
    ASSERT_EQ(facts.size(), 4u);
    EXPECT_EQ(facts.at("a"), (br::PhotoFacts{Species{{"Parus major", "Parus major"}}, "Camargue"}));
    // The rows come in the database's order: the species of "b" as a set.
    auto b = facts.at("b");
    std::sort(b.species.begin(), b.species.end());
    EXPECT_EQ(b.species, (Species{{"Bufo bufo", "Bufo bufo"}, {"Salmo salar", "Salmo salar"}}));
    EXPECT_EQ(b.place, "Arles");
    EXPECT_EQ(facts.at("c"), (br::PhotoFacts{Species{{"Testus unus", "Testus unus"}}, std::nullopt}));
    EXPECT_EQ(facts.at("d").place, std::nullopt);
    EXPECT_EQ(sections, (quillo_core::collections::SectionMap{{"Parus major", "bird"},
                                                               {"Bufo bufo", "reptile"},
                                                               {"Salmo salar", "aquatic"},
                                                               {"Testus unus", "mammal"}}));

    ASSERT_TRUE(db.c.exec("DROP TABLE detections"));
    EXPECT_FALSE(br::photo_facts_and_families(db.c, br::build_browse_filter({}, 0.5f)));
}

}  // namespace
