// Names of regional forms: the chosen name per language cascade, display
// names of trinomials, the name picker and its counts, and the memoised
// name of one form.
#include <gtest/gtest.h>

#include "core/taxonomy/forms_fixture.h"
#include "core/taxonomy/taxonomy_db.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
using quillo_test::TempDir;
using V = std::vector<std::string>;

constexpr const char* kEagle = "Haliaeetus leucocephalus";
constexpr const char* kNominate = "Haliaeetus leucocephalus leucocephalus";
constexpr const char* kWashington = "Haliaeetus leucocephalus washingtoniensis";

class FormNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        quillo_test::make_forms_fixture(dir.path());
        auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
    }
    TempDir dir;
    std::optional<TaxonomyDb> tax;
};

struct FormNameCase {
    const char* name;
    const char* trinomial;
    const char* species;
    const char* language;
    bool strict;
    std::optional<std::string> want;
};

TEST_F(FormNamesTest, RegionalFormName) {
    const std::vector<FormNameCase> cases = {
        // A preferred name wins over a lower source ordinal.
        {"preferred first", kWashington, kEagle, "en", false, "Washington Eagle"},
        {"entities decoded", kWashington, kEagle, "fr", false, "Pygargue du Nord & de l'Ouest"},
        // Brazilian Portuguese falls back to Portuguese, strict or not.
        {"locale fallback", kWashington, kEagle, "pt-BR", true, "Águia-do-norte"},
        // German has no name: strict stops there, otherwise English serves.
        {"strict without English", kWashington, kEagle, "de", true, std::nullopt},
        {"English appended", kWashington, kEagle, "de", false, "Washington Eagle"},
        {"no name in any language", kNominate, kEagle, "de", true, std::nullopt},
        {"form of another species", "Canis lupus italicus", kEagle, "en", false, std::nullopt},
        {"species by its author citation", "Parus major newtoni", "Parus major (Linnaeus, 1758)", "en", false,
         "Newton’s Tit"},
    };
    for (int round = 0; round < 2; ++round)  // the second round answers from the memo
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (round ? " (memoised)" : ""));
            EXPECT_EQ(tax->regional_form_name(c.trinomial, c.species, c.language, c.strict), c.want);
        }
}

TEST_F(FormNamesTest, FormNamesTakesTheFirstLanguageWithAName) {
    std::int64_t ids[] = {1, 2, 3, 99};
    auto m = tax->form_names(ids, V{"de", "fr", "en"});
    ASSERT_TRUE(m) << m.error().to_string();
    // Languages are matched as given, lower-cased in the table only.
    EXPECT_EQ(*m, (std::map<std::int64_t, std::string>{
                      {1, "Southern Bald Eagle"}, {2, "Pygargue du Nord & de l'Ouest"}, {3, "Apennine Wolf"}}));
    auto none = tax->form_names(ids, V{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(FormNamesTest, FormNamesForTrinomials) {
    const V given = {"HALIAEETUS leucocephalus washingtoniensis", kWashington, kNominate,
                     "Haliaeetus leucocephalus alascanus", "Nothing at all here"};
    auto m = tax->form_names_for(given, V{"ja"});
    ASSERT_TRUE(m) << m.error().to_string();
    // One answer per form, under its first spelling; a form without a name
    // in the cascade shows its trinomial; unknown trinomials are absent.
    EXPECT_EQ(*m, (std::map<std::string, std::string>{{"HALIAEETUS leucocephalus washingtoniensis", "Washington Eagle"},
                                                      {kNominate, "ミナミハクトウワシ"},
                                                      {"Haliaeetus leucocephalus alascanus",
                                                       "Haliaeetus leucocephalus alascanus"}}));
    // German has no name: the cascade reaches French before English.
    m = tax->form_names_for(V{kWashington}, V{"de", "fr"});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at(kWashington), "Pygargue du Nord & de l'Ouest");
}

TEST_F(FormNamesTest, NamePicker) {
    auto g = tax->form_name_groups("  haliaeetus leucocephalus WASHINGTONIENSIS ", V{"de"});
    ASSERT_TRUE(g) << g.error().to_string();
    ASSERT_TRUE(*g);
    // Every cascade language has a group, empty or not; names differing in
    // case only are offered once; the preferred name leads and is resolved.
    const NameGroups want{{NameGroup{"de", "Deutsch", 1, {}},
                           NameGroup{"en", "English", 2,
                                     {NameOption{"Washington Eagle", "ebird", true},
                                      NameOption{"Northern Bald Eagle", "inat", false}}}},
                          {},
                          "Washington Eagle"};
    EXPECT_EQ(**g, want);

    g = tax->form_name_groups("Haliaeetus leucocephalus alascanus", V{"en"});
    ASSERT_TRUE(g && *g);
    EXPECT_EQ(**g, (NameGroups{{NameGroup{"en", "English", 1, {}}}, {}, std::nullopt}));
    g = tax->form_name_groups("Nothing at all here", V{"en"});
    ASSERT_TRUE(g);
    EXPECT_FALSE(*g);

    auto counts = tax->form_name_counts(V{kWashington, kEagle, "Nothing at all here", kNominate}, V{"fr"});
    ASSERT_TRUE(counts) << counts.error().to_string();
    // fr: one name, en: two; a binomial and an unknown trinomial have none.
    EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{kWashington, 3}, {kNominate, 1}}));
}

TEST(FormNamesWithoutTables, AnswerNothing) {
    TempDir dir;
    quillo_test::make_taxonomy_fixture(dir.path(), "fix-1");
    auto tax = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(tax);
    EXPECT_EQ(tax->regional_form_name(kWashington, kEagle, "en", false), std::nullopt);
    auto m = tax->form_names_for(V{kWashington}, V{"en"});
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->empty());
    auto g = tax->form_name_groups(kWashington, V{"en"});
    ASSERT_TRUE(g);
    EXPECT_FALSE(*g);
}

}  // namespace
