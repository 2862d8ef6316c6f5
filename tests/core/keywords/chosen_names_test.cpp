// The user's chosen common names over the taxonomy's, the language lists of
// the naming routes, and the common names of the templates' other languages.
#include "core/keywords/chosen_names.h"

#include <gtest/gtest.h>

#include "core/keywords/forms_fixture.h"
#include "core/db/gate.h"
#include "core/migrations/settings.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace {

namespace kw = quillo_core::keywords;
namespace store = quillo_core::store;
using quillo_core::metadata_sync::PhotoFacts;
using quillo_core::metadata_sync::Subject;
using V = std::vector<std::string>;

// The taxonomy is opened without extra rows, so the names expected below are those of the shared
// fixture. Keep tax after dir, so that it is destroyed before the folder.
struct ChosenNames : ::testing::Test, quillo_test::MigratedDb {
    void SetUp() override {
        tax = quillo_test::open_forms_taxonomy(dir.path());
        ASSERT_TRUE(tax);
    }
    quillo_test::TempDir dir;
    std::optional<quillo_core::taxonomy::TaxonomyDb> tax;
};

// The same over a database file with a read pool, for the operations that
// take their own reader.
struct PooledChoices : ChosenNames {
    // The base SetUp is not run by itself once overridden, and the taxonomy is needed here too.
    // The gate opens a database of its own: rows written through c are not seen by the pool, so
    // pooled tests must write with exec or the gate's writer. The writer is held just until SetUp
    // returns.
    void SetUp() override {
        ChosenNames::SetUp();
        auto g = quillo_core::db::DbGate::open((dir / "q.duckdb").string());
        ASSERT_TRUE(g) << g.error().to_string();
        gate = std::move(*g);
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_test::copy_migrated_schema(*w));
    }
    // Takes the writer for one statement and releases it on return, so the test's later reads do
    // not run while it is held.
    void exec(const std::string& sql) {
        auto w = gate->writer->lock();
        ASSERT_TRUE(w->exec(sql)) << sql;
    }
    // Optional because it is opened in SetUp. As a member of the derived class it is destroyed
    // before the base's dir, which holds its file.
    std::optional<quillo_core::db::DbGate> gate;
};

TEST(NamingLanguages, NamesLanguageSpecAndRequestLists) {
    struct SpecCase {
        const char* name;
        std::string primary;
        V more;
        std::string want;
    };
    const SpecCase specs[] = {
        {"blank and case of the primary", " EN", {"fr", "en"}, "en>fr"},
        {"nothing", "", {}, ""},
        {"empty and repeated pieces", "de", {"", "FR", "fr", " de "}, "de>fr"},
    };
    // The primary comes first, then the further languages, each trimmed and lower-cased, with
    // blanks and repeats dropped. From " EN" and fr, en the result is en>fr, because the second en
    // repeats the primary.
    for (const auto& k : specs) {
        kw::NamingMirrors m;
        m.name_language.set(k.primary);
        m.name_languages.set(k.more);
        EXPECT_EQ(kw::names_lang(m), k.want) << k.name;
    }

    using O = std::optional<std::string>;
    struct FromCase {
        const char* name;
        O langs, lang;
        V want;
    };
    const FromCase froms[] = {
        {"only a comma between blanks", " , ", std::nullopt, {"en"}},
        {"kept as written", "de,FR", "it", {"de", "FR"}},
        {"one language", std::nullopt, "it", {"it"}},
        {"lang untrimmed", "", " it", {" it"}},
        {"pieces trimmed, empty ones dropped", " pt ,,de-CH", std::nullopt, {"pt", "de-CH"}},
    };
    // A list with a usable piece wins over the single language, as "de,FR" does over it. Pieces
    // are trimmed but keep their case, unlike in names_lang. When the list holds only separators
    // and blanks and no language is given, English is the result.
    for (const auto& k : froms) EXPECT_EQ(kw::cascade_from(k.langs, k.lang), k.want) << k.name;
}

TEST_F(PooledChoices, NameCascadeReadsTheSettingOnAReaderWhileTheWriterIsHeld) {
    {
        auto w = gate->writer->lock();
        // The inner block must end before the test takes the writer again. With en as primary, the
        // stored list adds fr and de; EN and the second fr are repeats and the blank piece is
        // dropped.
        ASSERT_TRUE(quillo_core::database_migrations::set_setting(*w, "name_languages", "fr, EN,de, ,fr"));
    }
    kw::NamingMirrors m;
    m.name_language.set("en");
    auto held = gate->writer->lock();  // a caller in the middle of a write
    // The further languages are not set in the mirrors, so fr and de can only have come from the
    // stored setting, read through the pool.
    EXPECT_EQ(kw::name_cascade(*gate->read_pool, m), (V{"en", "fr", "de"}));
}

TEST_F(PooledChoices, ChoicesFollowTheExpandedCascadeOfTheAskedLanguage) {
    // 52 Turdus merula (choices in fr and en), 53 Erithacus rubecula (en
    // only), 55 Cyanistes caeruleus, formerly Parus caeruleus (de-CH only,
    // which falls back to de).
    exec("INSERT INTO species_name_choice (node_id, language, name) VALUES "
         "(52, 'fr', 'Merle'), (52, 'en', 'Blackie'), (53, 'en', 'Robin'), (55, 'de-ch', 'Blaumeise')");
    auto& pool = *gate->read_pool;
    struct Case {
        const char* name;
        const char* label;
        const char* lang;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"own language first", "Turdus merula (Eurasian Blackbird)", "fr", "Merle"},
        {"an English choice asked in French", "Erithacus rubecula", "fr", "Robin"},
        {"a language outside the cascade is ignored", "Cyanistes caeruleus", "fr", std::nullopt},
        {"through the fallback of the asked language", "Cyanistes caeruleus", "de-CH", "Blaumeise"},
        {"a former name finds its current node", "Parus caeruleus", "de-ch", "Blaumeise"},
        {"label opening with a parenthesis", "(Turdus merula)", "fr", std::nullopt},
        {"blank label", "   ", "fr", std::nullopt},
        {"unknown species", "Nemo nemo", "en", std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Given no reader, the function has to take one from the pool itself. The second call
        // passes one that is already held, and both must agree. The test's reader is taken after
        // the first call and released at the end of each round.
        EXPECT_EQ(kw::chosen_name_for_label_on(pool, &*tax, k.label, k.lang, nullptr), k.want);
        auto r = pool.lock();
        EXPECT_EQ(kw::chosen_name_for_label_on(pool, &*tax, k.label, k.lang, &*r), k.want) << "on the caller's reader";
    }
    // A choice for this species exists, but choices are keyed by node, and without a taxonomy the
    // label cannot be turned into one.
    EXPECT_EQ(kw::chosen_name_for_label_on(pool, nullptr, "Turdus merula", "fr", nullptr), std::nullopt);

    // Laid over the taxonomy's names: the choice replaces, the request's own
    // spelling is the key, and names without a choice stay as they were.
    using M = quillo_core::taxonomy::TaxonomyDb::NameMap;
    const V names = {"Turdus merula", "Parus caeruleus", "Parus major", "Nemo nemo"};
    M map = {{"Turdus merula", "Merle noir"}, {"Parus major", "Mésange charbonnière"}};
    // For de-CH the cascade runs through de to en. Turdus merula has choices in fr and en, so
    // Blackie replaces the French name. Parus caeruleus is resolved to its current node but stored
    // under the requested spelling, and is added although the map had no entry for it.
    kw::apply_name_choices(pool, *tax, names, V{"de-CH"}, map);
    EXPECT_EQ(map, (M{{"Turdus merula", "Blackie"},
                      {"Parus caeruleus", "Blaumeise"},
                      {"Parus major", "Mésange charbonnière"}}));

    exec("DELETE FROM species_name_choice");
    M untouched = {{"Turdus merula", "Merle noir"}};
    kw::apply_name_choices(pool, *tax, names, V{"fr"}, untouched);
    EXPECT_EQ(untouched, (M{{"Turdus merula", "Merle noir"}})) << "no choice: the map as it was";
}

TEST_F(ChosenNames, RenamedMapListsOnlyFormerNames) {
    using M = std::map<std::string, std::string>;
    const V names = {"Parus caeruleus", "Cyanistes caeruleus", "Nemo nemo"};
    // Keys are the former names as asked, values the current ones. A name that is already current
    // is left out, and so is one the taxonomy does not know, so a missing entry does not prove
    // that a name is valid.
    EXPECT_EQ(kw::renamed_map(*tax, names), (M{{"Parus caeruleus", "Cyanistes caeruleus"}}));
    const V current = {"Turdus merula", "Nemo nemo"};
    EXPECT_TRUE(kw::renamed_map(*tax, current).empty());
}

TEST_F(PooledChoices, FormChoicesOnlyForThreeWordNamesInCascadeOrder) {
    // The two-word and four-word rows are bait: they have English choices and are asked for, so
    // only the word count keeps them out of the result.
    exec("INSERT INTO form_name_choice (trinomial, language, name) VALUES "
         "('Cygnus  columbianus   bewickii', 'en', 'Bewick'), ('Canis lupus arctos', 'fr', 'Loup blanc'), "
         "('Canis lupus arctos', 'en', 'White Wolf'), ('Canis lupus', 'en', 'Wolf'), "
         "('Canis lupus lupus x', 'en', 'Four')");
    const V asked = {"Cygnus  columbianus   BEWICKII", "Canis lupus arctos", "Canis lupus", "Canis lupus lupus x",
                     "Anas platyrhynchos conboschas"};
    using M = kw::FormChoiceMap;
    // Bewick has no French choice and falls to the second language, while Canis lupus arctos has
    // both and takes the first. Names match without regard to case, and the result keeps the asked
    // spelling as its key.
    EXPECT_EQ(kw::form_choices(*gate->read_pool, asked, V{"fr", "en"}),
              (M{{"Cygnus  columbianus   BEWICKII", {"en", "Bewick"}}, {"Canis lupus arctos", {"fr", "Loup blanc"}}}));
    // The languages are used as given: English choices exist, but nothing adds English to the list
    // here, unlike the species choices above.
    EXPECT_EQ(kw::form_choices(*gate->read_pool, asked, V{"de"}), M{});

    // Nothing with three words: the table is not even read.
    exec("DROP TABLE form_name_choice");
    const V two = {"Canis lupus", "Canis lupus lupus x"};
    EXPECT_EQ(kw::form_choices(*gate->read_pool, two, V{"en"}), M{});
    EXPECT_EQ(kw::form_choices(*gate->read_pool, asked, V{"en"}), M{}) << "a failed read gives no choice";
}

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
        // Each round writes the same setting again, so the value in force is that of the current
        // case.
        ASSERT_TRUE(quillo_core::database_migrations::set_setting(c, "name_languages", k.setting));
        // Repeats are found without regard to case, but the primary keeps its spelling: with EN as
        // primary, the stored en is dropped and the result is EN, de.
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
    // The taxonomy pointer is null for the case without one; the label then has no node to look
    // up, even though the map holds a matching choice.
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
    // The subjects are changed in place. For the robin the French choice is trimmed and stored;
    // the blank Portuguese one counts as no choice. The blackbird has no choice and takes the
    // taxonomy's French name. No English name stands in for a missing Portuguese one.
    kw::alt_common_names(*tax, facts, {{{53, "fr"}, "  Rouge-gorge  "}, {{53, "pt"}, " "}});
    using M = std::map<std::string, std::string>;
    EXPECT_EQ(facts.subjects[0].alt_common, (M{{"fr", "Merle noir"}})) << "no Portuguese name: no entry";
    EXPECT_EQ(facts.subjects[1].alt_common, (M{{"fr", "Rouge-gorge"}})) << "a blank choice is not stored";
    // A subject without a scientific name cannot be looked up, so it is passed over and the others
    // are still filled in.
    EXPECT_TRUE(facts.subjects[2].alt_common.empty());
}

TEST_F(ChosenNames, AllSpeciesChoicesAreRead) {
    ASSERT_TRUE(c.exec("INSERT INTO species_name_choice (node_id, language, name) VALUES "
                       "(52, 'fr', 'Merle'), (52, 'en', 'Blackie'), (7, 'de', 'Adler')"));
    auto got = store::species_name_choices_all(c);
    ASSERT_TRUE(got) << got.error().to_string();
    // Node and language together form the key, so the two names of node 52 stay separate entries.
    EXPECT_EQ(*got, (store::SpeciesNameChoices{{{7, "de"}, "Adler"}, {{52, "en"}, "Blackie"}, {{52, "fr"}, "Merle"}}));
}

}  // namespace
