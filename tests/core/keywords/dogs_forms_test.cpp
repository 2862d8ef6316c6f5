// Dog leaves, breed leaves and the form step of a lineage, on the small
// forms taxonomy and detections of an application database.
#include <gtest/gtest.h>

#include "core/keywords/dogs.h"
#include "core/keywords/forms.h"
#include "core/keywords/forms_fixture.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::keywords;
using quillo_core::taxonomy::TaxonomyDb;
using V = std::vector<std::string>;
namespace db = quillo_core::db;

const V kWolfRanks = {"Animalia", "Chordata", "Mammalia", "Carnivora", "Canidae", "Canis", "Canis lupus"};

V wolf(std::string leaf) {
    V v = kWolfRanks;
    v.push_back(std::move(leaf));
    return v;
}

class DogsAndForms : public ::testing::Test, protected quillo_test::MigratedDb {
protected:
    void SetUp() override {
        tax = quillo_test::open_forms_taxonomy(dir.path());
        ASSERT_TRUE(tax);
    }
    // One box with what the keyword steps read of it.
    void add_box(std::int64_t id, const std::optional<std::string>& breed, std::optional<double> prob,
                 const std::optional<std::string>& form = {}) {
        auto r = c.execute("INSERT INTO detections (id, image_id, state, breed, breed_prob, validated_form) "
                           "VALUES (?, 1, 'validated', ?, ?, ?)",
                           db::params(id, breed, prob, form));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    quillo_test::TempDir dir;
    std::optional<TaxonomyDb> tax;
};

TEST_F(DogsAndForms, DogLeafReplacesOnlyTheWolfsOwnName) {
    struct Case {
        const char* name;
        const char* label;
        std::optional<std::string> breed;
        const char* spec;
        V lineage;
        V want;
    };
    const Case cases[] = {
        {"dog note in English", "Canis lupus (dog)", std::nullopt, "en", wolf("Gray Wolf"), wolf("Domestic Dog")},
        {"any case of the note, any breed", "Canis lupus (Domestic DOG)", "beagle", "en", wolf("Gray Wolf"),
         wolf("Domestic Dog")},
        {"leaf compared ignoring ASCII case", "Canis lupus (dog)", std::nullopt, "en", wolf("GRAY wolf"),
         wolf("Domestic Dog")},
        {"French", "Canis lupus (dog)", std::nullopt, "fr", wolf("Loup gris"), wolf("Chien domestique")},
        {"regional German code", "Canis lupus (dog)", std::nullopt, "de-CH", wolf("Wolf"), wolf("Haushund")},
        {"Japanese falls back to the English wolf", "Canis lupus (dog)", std::nullopt, "ja", wolf("Gray Wolf"),
         wolf("イヌ")},
        {"English best name when the localized one differs", "Canis lupus (dog)", std::nullopt, "fr!",
         wolf("Gray Wolf"), wolf("Chien domestique")},
        {"scientific-name leaf on both sides", "Canis lupus (dog)", std::nullopt, "fr+latin-leaf",
         wolf("Loup gris {Canis lupus}"), wolf("Chien domestique {Canis lupus}")},
        {"simple lineage", "Canis lupus (dog)", std::nullopt, "en", {"Mammals", "Carnivora", "Canidae", "Gray Wolf"},
         {"Mammals", "Carnivora", "Canidae", "Domestic Dog"}},
        {"a language without a dog leaf", "Canis lupus (dog)", std::nullopt, "pt", wolf("Gray Wolf"),
         wolf("Gray Wolf")},
        {"scientific names only", "Canis lupus (dog)", std::nullopt, "kw:latin", kWolfRanks, kWolfRanks},
        {"the breed classifier saw a wolf", "Canis lupus (dog)", "wolf", "en", wolf("Gray Wolf"), wolf("Gray Wolf")},
        {"only the exact breed 'wolf' counts", "Canis lupus (dog)", "Wolf", "en", wolf("Gray Wolf"),
         wolf("Domestic Dog")},
        {"a wolf without a dog note", "Canis lupus", std::nullopt, "en", wolf("Gray Wolf"), wolf("Gray Wolf")},
        {"a wolf's note that names no dog", "Canis lupus (grey wolf)", std::nullopt, "en", wolf("Gray Wolf"),
         wolf("Gray Wolf")},
        {"not the wolf", "Canis aureus (dog)", std::nullopt, "en", wolf("Gray Wolf"), wolf("Gray Wolf")},
        {"a longer genus name", "Canis lupusia (dog)", std::nullopt, "en", wolf("Gray Wolf"), wolf("Gray Wolf")},
        {"a chosen name is left alone", "Canis lupus (dog)", std::nullopt, "en", wolf("Rex"), wolf("Rex")},
        {"a form's name is left alone", "Canis lupus (dog)", std::nullopt, "en", wolf("Arctic Wolf"),
         wolf("Arctic Wolf")},
        {"empty lineage", "Canis lupus (dog)", std::nullopt, "en", {}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(dog_named_with(k.breed, k.label, k.lineage, &*tax, k.spec), k.want);
    }
    // Without the taxonomy the wolf's names are unknown: nothing changes.
    EXPECT_EQ(dog_named_with(std::nullopt, "Canis lupus (dog)", wolf("Gray Wolf"), nullptr, "en"), wolf("Gray Wolf"));
    // The lineage the taxonomy gives the dog label ends in the wolf's name,
    // which the dog step then replaces.
    EXPECT_EQ(dog_named_with(std::nullopt, "Canis lupus (dog)",
                             lineage_from_taxonomy_detail(*tax, "Canis lupus (dog)", "en", KeywordDetail::Full), &*tax,
                             "en"),
              wolf("Domestic Dog"));
}

TEST_F(DogsAndForms, BreedLeafAndStoredBreed) {
    struct Case {
        const char* name;
        const char* label;
        std::optional<std::string> breed;
        std::optional<double> prob;
        std::optional<std::string> leaf;
    };
    const Case cases[] = {
        {"probable breed", "Canis lupus (dog)", "labrador retriever", 0.8, "Labrador Retriever"},
        {"exactly the threshold", "Canis lupus (dog)", "beagle", 0.3, "Beagle"},
        {"just below it", "Canis lupus (dog)", "beagle", 0.2999, std::nullopt},
        {"no probability", "Canis lupus (dog)", "beagle", {}, std::nullopt},
        {"the wolf breed", "Canis lupus (dog)", "wolf", 0.9, std::nullopt},
        {"empty breed", "Canis lupus (dog)", "", 0.9, std::nullopt},
        {"no breed", "Canis lupus (dog)", {}, 0.9, std::nullopt},
        {"a wolf label still gets its breed", "Canis lupus", "husky", 0.6, "Husky"},
        {"not a dog label", "Vulpes vulpes", "beagle", 0.9, std::nullopt},
    };
    std::int64_t id = 100;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        add_box(++id, k.breed, k.prob);
        EXPECT_EQ(breed_leaf(c, id, k.label), k.leaf);
    }
    EXPECT_EQ(breed_leaf(c, 999, "Canis lupus (dog)"), std::nullopt);

    // dog_named reads the stored breed: "wolf" keeps the wolf's leaf, any
    // other breed or none gives the dog's, and a box that does not exist
    // counts as one without a breed.
    add_box(1, "wolf", 0.9);
    add_box(2, "beagle", 0.1);
    EXPECT_EQ(dog_named(c, 1, "Canis lupus (dog)", wolf("Gray Wolf"), &*tax, "en"), wolf("Gray Wolf"));
    EXPECT_EQ(dog_named(c, 2, "Canis lupus (dog)", wolf("Gray Wolf"), &*tax, "en"), wolf("Domestic Dog"));
    EXPECT_EQ(dog_named(c, 999, "Canis lupus (dog)", wolf("Gray Wolf"), &*tax, "en"), wolf("Domestic Dog"));
    EXPECT_EQ(dog_named(c, 1, "Vulpes vulpes", {"Red Fox"}, &*tax, "en"), V{"Red Fox"});

    // An unreadable table counts as no breed (the view in the temporary
    // schema shadows the table and lacks its columns).
    ASSERT_TRUE(c.exec("CREATE TEMP VIEW detections AS SELECT 1 AS nothing"));
    EXPECT_EQ(breed_leaf(c, 101, "Canis lupus (dog)"), std::nullopt);
    EXPECT_EQ(dog_named(c, 1, "Canis lupus (dog)", wolf("Gray Wolf"), &*tax, "en"), wolf("Domestic Dog"));
}

TEST_F(DogsAndForms, FormTakesTheSpeciesLevel) {
    const FormParts arctos{"Canis lupus arctos", "Arctic Wolf"};
    const FormParts unnamed{"Canis lupus arctos", std::nullopt};
    const V simple = {"Mammals", "Carnivora", "Canidae", "Gray Wolf"};
    struct Case {
        const char* name;
        V lineage;
        std::optional<FormParts> parts;
        const char* label;
        KeywordDetail detail;
        V want;
    };
    const Case cases[] = {
        {"full: trinomial and form leaf", wolf("Gray Wolf"), arctos, "Canis lupus", KeywordDetail::Full,
         {"Animalia", "Chordata", "Mammalia", "Carnivora", "Canidae", "Canis", "Canis lupus arctos", "Arctic Wolf"}},
        {"full: a form without a name keeps the old leaf", wolf("Gray Wolf"), unnamed, "Canis lupus",
         KeywordDetail::Full,
         {"Animalia", "Chordata", "Mammalia", "Carnivora", "Canidae", "Canis", "Canis lupus arctos", "Gray Wolf"}},
        {"full: binomial found through the label's note and case", V{"Canis", "canis LUPUS", "Gray Wolf", "Extra"},
         arctos, "canis lupus (grey wolf)", KeywordDetail::Full, {"Canis", "Canis lupus arctos", "Arctic Wolf"}},
        {"full: a lineage ending at the binomial", kWolfRanks, unnamed, "Canis lupus", KeywordDetail::Full,
         {"Animalia", "Chordata", "Mammalia", "Carnivora", "Canidae", "Canis", "Canis lupus arctos"}},
        {"full: no binomial, both go at the end", V{"Animalia", "Mammalia", "Canidae"}, arctos, "Canidae sp.",
         KeywordDetail::Full, {"Animalia", "Mammalia", "Canidae", "Canis lupus arctos", "Arctic Wolf"}},
        {"simple: the leaf is swapped", simple, arctos, "Canis lupus", KeywordDetail::Simple,
         {"Mammals", "Carnivora", "Canidae", "Arctic Wolf"}},
        {"simple: no form leaf, no change", simple, unnamed, "Canis lupus", KeywordDetail::Simple, simple},
        {"simple: a form leaf already written is not repeated", simple, FormParts{"Canis lupus arctos", "CANIDAE"},
         "Canis lupus", KeywordDetail::Simple, {"Mammals", "Carnivora", "Canidae"}},
        {"no form", wolf("Gray Wolf"), std::nullopt, "Canis lupus", KeywordDetail::Full, wolf("Gray Wolf")},
        {"empty lineage", {}, arctos, "Canis lupus", KeywordDetail::Full, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(with_form(k.lineage, k.parts, k.label, k.detail), k.want);
    }
}

TEST_F(DogsAndForms, StoredFormText) {
    add_box(1, {}, {}, "Canis lupus arctos");
    add_box(2, {}, {}, " Canis lupus arctos ");
    add_box(3, {}, {}, " \t ");
    add_box(4, {}, {}, {});
    EXPECT_EQ(detection_form(c, 1), "Canis lupus arctos");
    EXPECT_EQ(detection_form(c, 2), " Canis lupus arctos ");
    EXPECT_EQ(detection_form(c, 3), std::nullopt);
    EXPECT_EQ(detection_form(c, 4), std::nullopt);
    EXPECT_EQ(detection_form(c, 5), std::nullopt);
}

}  // namespace
