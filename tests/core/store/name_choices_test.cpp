// The user's chosen names of species and regional forms: read per key,
// written with the language trimmed and lower-cased, replaced and cleared.
#include "core/store/name_choices.h"

#include <gtest/gtest.h>

#include "support/migrated_db.h"

namespace {

namespace store = quillo_core::store;

// GoogleTest builds a new fixture object for each test, and the migrated database with it, so a
// test may drop a table without disturbing the next one.
struct FormNameChoices : ::testing::Test, quillo_test::MigratedDb {};

TEST_F(FormNameChoices, KeyedByLowerCasedTrinomialAndLanguage) {
    // Inserted directly, past the setter's trimming and lower-casing, so the reader has to fold
    // the stored letter case itself. The doubled quote in the last row is SQL escaping; the stored
    // trinomial holds a single one.
    ASSERT_TRUE(c.exec("INSERT INTO form_name_choice (trinomial, language, name) VALUES "
                       "('Cygnus columbianus Bewickii', 'FR', 'Cygne de Bewick'), "
                       "('Cygnus columbianus bewickii', 'de-CH', 'Zwergschwan'), "
                       "('Canis lupus arctos', 'en', 'Arctic Wolf'), "
                       "('x'') OR 1=1 --', 'en', 'Injected')"));
    // Trinomial and language are both lower-cased in the key, 'de-CH' becoming "de-ch", while the
    // chosen name keeps its letter case.
    const store::FormNameChoices both = {{{"cygnus columbianus bewickii", "fr"}, "Cygne de Bewick"},
                                         {{"cygnus columbianus bewickii", "de-ch"}, "Zwergschwan"}};
    struct Case {
        const char* name;
        std::vector<std::string> trinomials;
        store::FormNameChoices want;
    };
    const Case cases[] = {
        {"case of the asked trinomial ignored", {"CYGNUS columbianus bewickii"}, both},
        {"several trinomials", {"Canis lupus arctos", "Cygnus columbianus bewickii"},
         {{{"canis lupus arctos", "en"}, "Arctic Wolf"},
          {{"cygnus columbianus bewickii", "fr"}, "Cygne de Bewick"},
          {{"cygnus columbianus bewickii", "de-ch"}, "Zwergschwan"}}},
        {"values are bound, never spliced", {"x') OR 1=1 --"}, {{{"x') or 1=1 --", "en"}, "Injected"}}},
        {"unknown form", {"Canis lupus familiaris"}, {}},
        {"nothing asked", {}, {}},
    };
    // A form without a choice and an empty request both succeed with an empty map, so a caller can
    // tell them from a failed read.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto got = store::form_name_choices(c, k.trinomials);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, k.want);
    }
    // A failed read is an error, which callers may take as "no choice".
    ASSERT_TRUE(c.exec("DROP TABLE form_name_choice"));
    const std::vector<std::string> one = {"Canis lupus arctos"};
    EXPECT_FALSE(store::form_name_choices(c, one));
}

TEST_F(FormNameChoices, ALaterChoiceReplacesTheFormsChoiceInAnyLetterCase) {
    // The blanks around the trinomial and the language must go before the row is keyed, or the
    // next call would add a second French row instead of replacing this one.
    ASSERT_TRUE(store::set_form_name_choice(c, "  Cygnus columbianus Bewickii ", " FR ", "Cygne de Bewick"));
    ASSERT_TRUE(store::set_form_name_choice(c, "Cygnus columbianus bewickii", "fr", "Petit cygne"));
    ASSERT_TRUE(store::set_form_name_choice(c, "Cygnus columbianus bewickii", "de", "Zwergschwan"));
    const std::vector<std::string> one = {"cygnus columbianus bewickii"};
    auto got = store::form_name_choices(c, one);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (store::FormNameChoices{{{"cygnus columbianus bewickii", "fr"}, "Petit cygne"},
                                            {{"cygnus columbianus bewickii", "de"}, "Zwergschwan"}}));
    auto rows = c.query_i64("SELECT count(*) FROM form_name_choice");
    ASSERT_TRUE(rows);
    // Three writes leave two rows, because the first two differ only in blanks and letter case and
    // so share a key.
    EXPECT_EQ(*rows, 2) << "one row per form and language";
    auto stored = c.query_str("SELECT trinomial FROM form_name_choice WHERE language = 'fr'");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "Cygnus columbianus bewickii") << "trimmed, in the latest caller's letter case";

    // Clearing has to fold letter case as the setter does: the stored row reads "Cygnus
    // columbianus bewickii" and "fr", and neither argument matches it exactly.
    ASSERT_TRUE(store::clear_form_name_choice(c, "CYGNUS COLUMBIANUS BEWICKII", "Fr"));
    ASSERT_TRUE(store::clear_form_name_choice(c, "Canis lupus arctos", "en")) << "clearing nothing is no failure";
    got = store::form_name_choices(c, one);
    ASSERT_TRUE(got);
    // Only the French choice went; the German one for the same form is keyed separately and stays.
    EXPECT_EQ(*got, (store::FormNameChoices{{{"cygnus columbianus bewickii", "de"}, "Zwergschwan"}}));
}

struct SpeciesNameChoices : ::testing::Test, quillo_test::MigratedDb {};

TEST_F(SpeciesNameChoices, WrittenReplacedClearedAndReadPerNode) {
    // " FR " is reduced to "fr", so the next line replaces this name and node 52 ends with "Merle
    // noir".
    ASSERT_TRUE(store::set_species_name_choice(c, 52, " FR ", "Merle"));
    ASSERT_TRUE(store::set_species_name_choice(c, 52, "fr", "Merle noir"));
    ASSERT_TRUE(store::set_species_name_choice(c, 52, "en", "Blackie"));
    ASSERT_TRUE(store::set_species_name_choice(c, 7, "de", "Adler"));
    // A row written by hand in upper case still reads under the lower-cased key.
    ASSERT_TRUE(c.exec("INSERT INTO species_name_choice (node_id, language, name) VALUES (9, 'PT', 'Raposa')"));

    struct Case {
        const char* name;
        std::vector<std::int64_t> ids;
        store::SpeciesNameChoices want;
    };
    const Case cases[] = {
        {"one node", {52}, {{{52, "en"}, "Blackie"}, {{52, "fr"}, "Merle noir"}}},
        {"several nodes, one unknown", {7, 9, 1000}, {{{7, "de"}, "Adler"}, {{9, "pt"}, "Raposa"}}},
        {"no node asked", {}, {}},
    };
    // Node 1000 has no row and simply adds nothing to the result; it does not make the read fail
    // for nodes 7 and 9.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto got = store::species_name_choices(c, k.ids);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, k.want);
    }

    ASSERT_TRUE(store::clear_species_name_choice(c, 52, " FR"));
    // The stored language is 'PT', so this removes the row only if clearing lower-cases the column
    // as well as its argument.
    ASSERT_TRUE(store::clear_species_name_choice(c, 9, "pt"));
    ASSERT_TRUE(store::clear_species_name_choice(c, 52, "it")) << "clearing nothing is no failure";
    auto all = store::species_name_choices_all(c);
    ASSERT_TRUE(all);
    // Of the four rows, (52, fr) and (9, pt) are cleared, and the clear for "it" matched none.
    EXPECT_EQ(*all, (store::SpeciesNameChoices{{{7, "de"}, "Adler"}, {{52, "en"}, "Blackie"}}));

    ASSERT_TRUE(c.exec("DROP TABLE species_name_choice"));
    const std::int64_t one[] = {52};
    EXPECT_FALSE(store::species_name_choices(c, one));
    // A write that cannot be stored is reported too, so a caller never takes a lost choice for a
    // saved one.
    EXPECT_FALSE(store::set_species_name_choice(c, 52, "en", "x"));
}

}  // namespace
