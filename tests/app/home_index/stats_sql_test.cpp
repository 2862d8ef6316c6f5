// The statistics card read from the database, on small libraries whose
// every number is worked out by hand from the card's definitions.
#include "app/home_index/stats_sql.h"

#include <gtest/gtest.h>

#include "core/home_index/stats_card.h"
#include "support/box_rows.h"

using namespace quillo_tauri::server;
using quillo_test::top_candidate;

namespace {

namespace agg = quillo_core::home_index_agg;

// A failed build is reported with EXPECT because the ASSERT macros need a function returning void.
// The empty facts then let the caller run on, and the test is already marked as failed.
quillo_core::home_index::StatsFacts facts_of(quillo_core::db::Connection& c) {
    auto built = quillo_core::home_index::StatsFacts::build(c, 1);
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(*built) : quillo_core::home_index::StatsFacts::empty(1);
}

// Adds the country to the box fixture. It is set by an UPDATE after the photo row exists, and
// std::nullopt stands for a photo without a country.
struct CardDb : quillo_test::BoxDb {
    std::int64_t photo_in(const std::string& lr_id, const std::string& catalog, std::optional<std::string> country) {
        auto id = photo(lr_id, catalog);
        EXPECT_TRUE(c.execute("UPDATE images SET country = ? WHERE id = ?", quillo_core::db::params(country, id)));
        return id;
    }
};

// The species argument is the full two-word name, as in "Aa a", not the bare epithet that
// top_candidate takes. Phylum and order are left out of the chain.
std::string chain_json(const std::string& cls, const std::string& family, const std::string& genus,
                       const std::string& species) {
    return nlohmann::json{{"kingdom", "Animalia"}, {"class", cls},     {"family", family},
                          {"genus", genus},        {"species", species}}
        .dump();
}

// A validated box, a box to review, a rejected and a faint one, a genus
// label, a box without candidates, one without a state and one whose photo
// row is gone.
struct Library : CardDb {
    // These are photo ids. The third carries an underscore because a member named c would hide the
    // inherited connection that the INSERT below runs on.
    std::int64_t a, b, c_, d;
    Library() {
        a = photo_in("a", "Main", "France");
        b = photo_in("b", "Main", "Kenya");
        c_ = photo_in("c", "Other", std::nullopt);
        d = photo_in("d", "Main", std::nullopt);
        const auto vulpes = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes");
        // The label carries a bracketed common name, yet topSpecies must show plain "Parus major".
        // This is the one validated box, so it alone gives validated 1 and classValidated bird 1.
        box(a, {.state = "validated", .validated = "Parus major (Great Tit)",
                .taxonomy = nlohmann::json{{"kingdom", "Animalia"}, {"phylum", "Chordata"}, {"class", "Aves"},
                                           {"order", "Passeriformes"}, {"family", "Paridae"}, {"genus", "Parus"},
                                           {"species", "Parus major"}}
                                .dump(),
                .candidates = top_candidate("Aves", "Paridae", "Parus", "major")});
        // This open box keeps photo a from being fully validated, so validatedPhotos stays 0 and
        // classImagesValidated stays empty.
        box(a, {.animal_class = "mammal", .candidates = vulpes});
        // Neither this rejected box nor the next one, whose 0.1 lies under the floor of 0.5, may
        // count. If one did, mammal would rise from 1 to 2.
        box(b, {.state = "rejected", .candidates = vulpes});
        box(b, {.confidence = 0.1, .candidates = vulpes});
        // A box without a confidence passes the floor. Its label stops at the genus, so it adds
        // Anatidae to the bird families (2) but nothing to the bird species of the section (1) or
        // to speciesFound.
        box(b, {.confidence = std::nullopt,
                .candidates = R"([{"label":"Anas sp.","taxonomy":{"class":"Aves","family":"Anatidae"}}])"});
        // Photo d has a box but no identification: it counts as analyzed and makes withoutAnimals
        // 1.
        box(d, {.candidates = std::nullopt});
        // The candidates are good, but a box with no state is left out of the counts of boxes and
        // species.
        box(c_, {.state = std::nullopt, .candidates = top_candidate("Aves", "Paridae", "Parus", "major")});
        // The row contradicts itself on purpose: animal_class says bird while the taxonomy says
        // Amphibia. The card follows the taxonomy, giving class amphibian and section reptile.
        EXPECT_TRUE(c.execute(
            "INSERT INTO detections (image_id, state, animal_class, rtdetr_confidence, candidates) VALUES "
            "(999999, 'to_review', 'bird', 0.9, ?)",
            quillo_core::db::params(top_candidate("Amphibia", "Bufonidae", "Bufo", "bufo"))));
    }
};

TEST(StatsCardSql, EveryKeyOfASmallLibrary) {
    Library lib;
    auto card = stats_value(lib.c, 0.5f);
    EXPECT_FALSE(card.failed);
    // Four boxes count: Parus major and the fox on a, Anas sp. on b, and the toad without a photo
    // row. They lie on three image ids, so images is 3, while imagesToReview is 2 because the
    // toad's missing photo is not in it. In classImagesToReview bird is 2: photo a waits for its
    // fox box, and that puts its validated bird in the queue too.
    const std::string want =
              R"({"analyzed":4,"classCounts":{"amphibian":1,"bird":2,"mammal":1},)"
              R"("classImages":{"amphibian":1,"bird":2,"mammal":1},)"
              R"("classImagesToReview":{"amphibian":1,"bird":2,"mammal":1},"classImagesValidated":{},)"
              R"("classSpecies":{"amphibian":1,"bird":2,"mammal":1},"classValidated":{"bird":1},)"
              R"("countryCounts":{"France":2,"Kenya":1},"detections":4,"images":3,"imagesToReview":2,)"
              R"("sectionDetections":{"bird":2,"mammal":1,"reptile":1},)"
              R"("sectionFamilies":{"bird":2,"mammal":1,"reptile":1},)"
              R"("sectionImages":{"bird":2,"mammal":1,"reptile":1},)"
              R"("sectionQueueImages":{"bird":2,"mammal":1,"reptile":1},)"
              R"("sectionQueueToReview":{"bird":2,"mammal":1,"reptile":1},"sectionQueueValidated":{},)"
              R"("sectionSpecies":{"bird":1,"mammal":1,"reptile":1},"speciesFound":3,)"
              R"("topSpecies":[{"count":1,"species":"Parus major"}],"validated":1,"validatedPhotos":0,)"
              R"("withoutAnimals":1})";
    // Comparing the dumped text also catches a number that changes from 1 to 1.0, which json
    // equality would accept. The object keys come out sorted, so the text is stable.
    EXPECT_EQ(card.value.dump(), want);
    EXPECT_EQ(agg::stats_value(facts_of(lib.c), 0.5f).dump(), want);
}

// One catalog: the orphan and the other catalog's photo count nowhere.
TEST(StatsCardSql, OneCatalog) {
    Library lib;
    auto card = catalog_stats_value(lib.c, "Main", 0.5f);
    EXPECT_FALSE(card.failed);
    // Without the toad three boxes remain, on photos a and b; d brings analyzed to 3. This card
    // carries the catalog name and has no countryCounts or topSpecies.
    const std::string want =
              R"({"analyzed":3,"catalog":"Main","classCounts":{"bird":2,"mammal":1},)"
              R"("classImages":{"bird":2,"mammal":1},"classImagesToReview":{"bird":2,"mammal":1},)"
              R"("classImagesValidated":{},"classSpecies":{"bird":2,"mammal":1},"classValidated":{"bird":1},)"
              R"("detections":3,"images":2,"imagesToReview":2,"sectionDetections":{"bird":2,"mammal":1},)"
              R"("sectionFamilies":{"bird":2,"mammal":1},"sectionImages":{"bird":2,"mammal":1},)"
              R"("sectionQueueImages":{"bird":2,"mammal":1},"sectionQueueToReview":{"bird":2,"mammal":1},)"
              R"("sectionQueueValidated":{},"sectionSpecies":{"bird":1,"mammal":1},"speciesFound":2,)"
              R"("validated":1,"validatedPhotos":0,"withoutAnimals":1})";
    EXPECT_EQ(card.value.dump(), want);
    EXPECT_EQ(agg::catalog_stats_value(facts_of(lib.c), "Main", 0.5f).dump(), want);
    // Letter case matters.
    auto none = catalog_stats_value(lib.c, "main", 0.5f).value;
    // A name that matches no photo still gives a full card, with 0 and {} instead of null. A
    // missing key would read as null here and fail the comparison.
    EXPECT_EQ(none["analyzed"], 0);
    EXPECT_EQ(none["classCounts"], nlohmann::json::object());
    EXPECT_EQ(none["sectionSpecies"], nlohmann::json::object());
}

// The five most validated species, fully validated photos, section ties and
// a key whose votes name no section.
TEST(StatsCardSql, TopSpeciesAndValidatedPhotos) {
    CardDb db;
    const auto p1 = db.photo("p1"), p2 = db.photo("p2"), p3 = db.photo("p3");
    auto validated = [&](std::int64_t p, const std::string& cls, const std::string& name) {
        // The genus is the text before the first space: "Mm m" gives "Mm".
        const std::string genus = name.substr(0, name.find(' '));
        db.box(p, {.state = "validated", .validated = name, .taxonomy = chain_json(cls, "F", genus, name)});
    };
    // "Zz a" goes in first so that insertion order cannot pass for the right order. Seven species
    // end up validated: Aa a and Mm m twice, the others once.
    for (const char* name : {"Zz a", "Bb b", "Aa a", "Cc c", "Dd d", "Ee e"}) validated(p1, "Aves", name);
    validated(p2, "Mammalia", "Mm m");
    validated(p2, "Mammalia", "Mm m");
    validated(p2, "Aves", "Aa a");
    // The same species gets one vote for mammal and one for reptile. The card settles it as
    // mammal, which makes mammal 2 together with Mm m.
    db.box(p3, {.candidates = top_candidate("Mammalia", "Fam", "Tie", "one")});
    db.box(p3, {.candidates = top_candidate("Reptilia", "Fam", "Tie", "one")});
    db.box(p3, {.animal_class = "weird", .candidates = R"([{"label":"Foo bar"}])"});
    const auto card = stats_value(db.c, 0.5f).value;
    EXPECT_EQ(agg::stats_value(facts_of(db.c), 0.5f), card);
    // Equal counts are ordered by name, and the list stops at five, so Ee e and Zz a drop out.
    EXPECT_EQ(card["topSpecies"].dump(),
              R"([{"count":2,"species":"Aa a"},{"count":2,"species":"Mm m"},{"count":1,"species":"Bb b"},)"
              R"({"count":1,"species":"Cc c"},{"count":1,"species":"Dd d"}])");
    EXPECT_EQ(card["classImagesValidated"].dump(), R"({"bird":2,"mammal":1})");
    EXPECT_EQ(card["sectionQueueValidated"].dump(), R"({"bird":2,"mammal":1})");
    // Foo bar has no class to vote with and lands in aquatic. The sections add up to 1 + 6 + 2 =
    // 9, the same as speciesFound.
    EXPECT_EQ(card["sectionSpecies"].dump(), R"({"aquatic":1,"bird":6,"mammal":2})");
    // p1 and p2 hold validated boxes and nothing else; p3 still has boxes to review.
    EXPECT_EQ(card["validatedPhotos"], 2);
    EXPECT_EQ(card["speciesFound"], 9);
}

TEST(StatsCardSql, AnEmptyOrFailingDatabase) {
    CardDb db;
    const auto empty = stats_value(db.c, 0.5f);
    EXPECT_FALSE(empty.failed);
    EXPECT_EQ(empty.value.dump(),
              R"({"analyzed":0,"classCounts":{},"classImages":{},"classImagesToReview":{},)"
              R"("classImagesValidated":{},"classSpecies":{},"classValidated":{},"countryCounts":{},)"
              R"("detections":0,"images":0,"imagesToReview":0,"sectionDetections":{},"sectionFamilies":{},)"
              R"("sectionImages":{},"sectionQueueImages":{},"sectionQueueToReview":{},"sectionQueueValidated":{},)"
              R"("sectionSpecies":{},"speciesFound":0,"topSpecies":[],"validated":0,"validatedPhotos":0,)"
              R"("withoutAnimals":0})");
    // Dropping the table makes the statements fail. The value keeps its empty lists and objects,
    // so the failed flag is what tells this card from that of an empty library.
    ASSERT_TRUE(db.c.exec("DROP TABLE detections"));
    const auto failed = stats_value(db.c, 0.5f);
    EXPECT_TRUE(failed.failed);
    EXPECT_EQ(failed.value["topSpecies"], nlohmann::json::array());
    EXPECT_EQ(failed.value["classCounts"], nlohmann::json::object());
    EXPECT_TRUE(catalog_stats_value(db.c, "Main", 0.5f).failed);
}

}  // namespace

namespace {

// A candidates text that is not JSON names nothing; the other rows count.
TEST(StatsCardSql, AMalformedCandidatesTextCountsTheOthers) {
    CardDb db;
    const auto p = db.photo("p");
    db.box(p, {.candidates = top_candidate("Aves", "Paridae", "Parus", "major")});
    db.box(p, {.animal_class = "mammal", .candidates = "{bad"});
    // The candidates here are readable, but the broken candidates_geo text still leaves the box
    // without a name, so no mammal appears in the counts.
    db.box(p, {.animal_class = "mammal", .candidates = top_candidate("Mammalia", "Canidae", "Vulpes", "vulpes"),
               .candidates_geo = "{bad"});
    const auto card = stats_value(db.c, 0.5f);
    EXPECT_FALSE(card.failed);
    EXPECT_EQ(card.value["speciesFound"], 1);
    EXPECT_EQ(card.value["classCounts"].dump(), R"({"bird":1})");
    EXPECT_EQ(card.value["sectionSpecies"].dump(), R"({"bird":1})");
}

}  // namespace
