// The user's chosen names of regional forms, read per trinomial.
#include "core/store/name_choices.h"

#include <gtest/gtest.h>

#include "support/migrated_db.h"

namespace {

namespace store = quillo_core::store;

struct FormNameChoices : ::testing::Test, quillo_test::MigratedDb {};

TEST_F(FormNameChoices, KeyedByLowerCasedTrinomialAndLanguage) {
    ASSERT_TRUE(c.exec("INSERT INTO form_name_choice (trinomial, language, name) VALUES "
                       "('Cygnus columbianus Bewickii', 'FR', 'Cygne de Bewick'), "
                       "('Cygnus columbianus bewickii', 'de-CH', 'Zwergschwan'), "
                       "('Canis lupus arctos', 'en', 'Arctic Wolf'), "
                       "('x'') OR 1=1 --', 'en', 'Injected')"));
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

}  // namespace
