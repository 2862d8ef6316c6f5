// The user's chosen common names over the taxonomy's, the interface's
// name cascade, and the common names of the templates' other languages.
#include "core/keywords/chosen_names.h"

#include <gtest/gtest.h>

#include "core/keywords/forms_fixture.h"
#include "core/migrations/settings.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace {

namespace kw = quillo_core::keywords;
namespace store = quillo_core::store;
using quillo_core::metadata_sync::PhotoFacts;
using quillo_core::metadata_sync::Subject;
using V = std::vector<std::string>;

struct ChosenNames : ::testing::Test, quillo_test::MigratedDb {
    void SetUp() override {
        tax = quillo_test::open_forms_taxonomy(dir.path());
        ASSERT_TRUE(tax);
    }
    quillo_test::TempDir dir;
    std::optional<quillo_core::taxonomy::TaxonomyDb> tax;
};

TEST_F(ChosenNames, CascadeOfTheInterfaceKeepsThePrimaryAsItIs) {
    struct Case {
        const char* name;
        const char* primary;
        const char* setting;
        V want;
    };
    const Case cases[] = {
        {"repeats, blanks and case", "en", "fr, EN,de, ,fr", {"en", "fr", "de"}},
        {"nothing more", "en", "", {"en"}},
        {"primary kept as written", "EN", "en,de", {"EN", "de"}},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(quillo_core::database_migrations::set_setting(c, "name_languages", k.setting));
        EXPECT_EQ(kw::name_cascade_on(c, k.primary), k.want) << k.name;
    }
}

TEST_F(ChosenNames, ChoiceOfTheLanguageThenAlongItsCascadeToEnglish) {
    // Node 52 is Turdus merula, node 55 Cyanistes caeruleus (also known as
    // Parus caeruleus).
    const store::SpeciesNameChoices choices = {
        {{52, "fr"}, "Merle"}, {{52, "en"}, "Blackie"}, {{55, "en"}, "Blue"}};
    struct Case {
        const char* name;
        const char* label;
        const char* lang;
        bool with_db;
        const store::SpeciesNameChoices* map;
        std::optional<std::string> want;
    };
    const store::SpeciesNameChoices empty;
    const Case cases[] = {
        {"own language", "Turdus merula (Eurasian Blackbird)", "fr", true, &choices, "Merle"},
        {"english choice for another language", "Turdus merula", "de", true, &choices, "Blackie"},
        {"a former name finds the current node", "Parus caeruleus", "fr", true, &choices, "Blue"},
        {"no choice for the species", "Erithacus rubecula", "en", true, &choices, std::nullopt},
        {"no taxonomy", "Turdus merula", "fr", false, &choices, std::nullopt},
        {"no choices", "Turdus merula", "fr", true, &empty, std::nullopt},
        {"label without a name", " (Blackbird)", "fr", true, &choices, std::nullopt},
        {"unknown species", "Nemo nemo", "en", true, &choices, std::nullopt},
    };
    for (const auto& k : cases)
        EXPECT_EQ(kw::chosen_name_from_choices(k.with_db ? &*tax : nullptr, k.label, k.lang, *k.map), k.want)
            << k.name;
}

TEST_F(ChosenNames, AlternativeLanguagesTakeChoicesThenTheTaxonomy) {
    PhotoFacts facts;
    facts.alt_languages = {"fr", "pt"};
    Subject blackbird, robin, nameless;
    blackbird.scientific_name = "Turdus merula";
    robin.scientific_name = "Erithacus rubecula";
    facts.subjects = {blackbird, robin, nameless};
    kw::alt_common_names(*tax, facts, {{{53, "fr"}, "  Rouge-gorge  "}, {{53, "pt"}, " "}});
    using M = std::map<std::string, std::string>;
    EXPECT_EQ(facts.subjects[0].alt_common, (M{{"fr", "Merle noir"}})) << "no Portuguese name: no entry";
    EXPECT_EQ(facts.subjects[1].alt_common, (M{{"fr", "Rouge-gorge"}})) << "a blank choice is not stored";
    EXPECT_TRUE(facts.subjects[2].alt_common.empty());
}

TEST_F(ChosenNames, AllSpeciesChoicesAreRead) {
    ASSERT_TRUE(c.exec("INSERT INTO species_name_choice (node_id, language, name) VALUES "
                       "(52, 'fr', 'Merle'), (52, 'en', 'Blackie'), (7, 'de', 'Adler')"));
    auto got = store::species_name_choices_all(c);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (store::SpeciesNameChoices{{{7, "de"}, "Adler"}, {{52, "en"}, "Blackie"}, {{52, "fr"}, "Merle"}}));
}

}  // namespace
