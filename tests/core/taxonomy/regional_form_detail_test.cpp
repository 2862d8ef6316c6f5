// One regional form on its own: its row for a species, membership, detail,
// the species' form count, and the search through forms.
#include <gtest/gtest.h>

#include "core/taxonomy/forms_fixture.h"
#include "core/taxonomy/taxonomy_db.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
using quillo_test::TempDir;
using V = std::vector<std::string>;

// Looks up regional forms in a small database built for each test, by trinomial, by species and by
// search words. Lookups tell a failed query from a successful one that found nothing, so many
// checks test the result first and the optional inside it second. The last test opens a database
// made by another fixture builder and pins what each call returns when form data cannot be had.
// This trinomial is the form most of the tests share, and also the spelling expected back when a
// query was typed differently.
constexpr const char* kWashington = "Haliaeetus leucocephalus washingtoniensis";

class FormDetailTest : public ::testing::Test {
protected:
    void SetUp() override {
        quillo_test::make_forms_fixture(dir.path());
        auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
    }
    // Members are destroyed in reverse order, so the database handle is released before the
    // directory holding its file.
    TempDir dir;
    std::optional<TaxonomyDb> tax;
};

// `want` is the form's id, or empty when the trinomial is not a form of that species. Empty is
// still a successful answer here, not an error.
struct FormOfCase {
    const char* name;
    const char* trinomial;
    const char* species;
    std::optional<std::int64_t> want;
};

TEST_F(FormDetailTest, FormIdOfAndMembership) {
    // Both names must lead to the same species. "Parus oldus" is resolved to its current name
    // first, which is why a form of Parus major is found under it; a wolf form that exists still
    // gives nothing when asked for under the eagle.
    const std::vector<FormOfCase> cases = {
        {"exact", kWashington, "Haliaeetus leucocephalus", 2},
        {"case and blanks of the trinomial", "  haliaeetus LEUCOCEPHALUS Washingtoniensis ",
         "Haliaeetus leucocephalus", 2},
        {"author citation after the species", kWashington, " Haliaeetus leucocephalus (Linnaeus, 1766)", 2},
        {"species reached from its former name", "Parus major newtoni", "Parus oldus", 4},
        {"form of another species", "Canis lupus italicus", "Haliaeetus leucocephalus", std::nullopt},
        {"unknown form", "Haliaeetus leucocephalus nowhere", "Haliaeetus leucocephalus", std::nullopt},
        {"unknown species", kWashington, "Haliaeetus nowhere", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = tax->form_id_of(c.trinomial, c.species);
        ASSERT_TRUE(id) << id.error().to_string();
        EXPECT_EQ(*id, c.want);
        // Membership must agree with the id lookup in each case: true exactly when an id was
        // found.
        EXPECT_EQ(tax->is_form_of(c.trinomial, c.species), c.want.has_value());
    }
}

TEST_F(FormDetailTest, DetailOfOneForm) {
    // The language list picks the display names of the form and the species; it does not filter
    // the full list of names, which holds other languages too.
    auto d = tax->form_detail(" haliaeetus LEUCOCEPHALUS washingtoniensis ", V{"fr"});
    ASSERT_TRUE(d) << d.error().to_string();
    ASSERT_TRUE(*d);
    EXPECT_EQ((*d)->form.trinomial, kWashington);
    // The display name has its entity decoded to "&", while the same name in the full list below
    // keeps "&amp;" as stored.
    EXPECT_EQ((*d)->form.name, "Pygargue du Nord & de l'Ouest");
    EXPECT_EQ((*d)->form.observations, 18);
    EXPECT_EQ((*d)->species_id, 7);
    EXPECT_EQ((*d)->species, "Haliaeetus leucocephalus");
    EXPECT_EQ((*d)->species_common, "Pygargue à tête blanche");
    // Every name as stored: language codes kept, entities not decoded; by
    // language, the preferred first, then by source ordinal.
    EXPECT_EQ((*d)->names, (std::vector<FormName>{{"EN", "northern bald eagle", false, "avibase"},
                                                   {"en", "Washington Eagle", true, "ebird"},
                                                   {"en", "Northern Bald Eagle", false, "inat"},
                                                   {"fr", "Pygargue du Nord &amp; de l'Ouest", false, "inat"},
                                                   {"pt", "Águia-do-norte", false, "inat"}}));
    auto j = to_json(**d);
    EXPECT_EQ(j["speciesId"], 7);
    EXPECT_EQ(j["form"]["trinomial"], kWashington);
    // Index 1, because the row with the capital "EN" sorts before those with "en", and the
    // preferred name then leads its language. Comparing parsed JSON makes key order and spacing
    // irrelevant.
    EXPECT_EQ(j["names"][1], nlohmann::json::parse(R"({"language":"en","name":"Washington Eagle","preferred":true,"source":"ebird"})"));

    // A wolf form follows its own species; unknown trinomials give nothing.
    d = tax->form_detail("Canis lupus italicus", V{"en"});
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->species_id, 13);
    // The species has no common name for the requested language, so the field stays empty; the
    // detail is returned all the same.
    EXPECT_EQ((*d)->species_common, std::nullopt);
    d = tax->form_detail("Canis lupus nowhere", V{"en"});
    ASSERT_TRUE(d);
    EXPECT_FALSE(*d);
}

TEST_F(FormDetailTest, SubspeciesCount) {
    // The three forms are alascanus, leucocephalus and washingtoniensis, which the search test
    // below also returns. A species without forms gives a plain 0.
    EXPECT_EQ(tax->subspecies_count(7), 3u);
    EXPECT_EQ(tax->subspecies_count(12), 0u);
}

// The expected hits are in ranking order. The form name is the one chosen for display, the matched
// name the one that answered the query, and they can differ: "italian wolf" finds a form shown as
// "Apennine Wolf" through its other name "Italian Wolf".
struct SearchCase {
    const char* name;
    const char* query;
    std::int64_t limit;
    // (species id, trinomial, form name, matched name)
    std::vector<std::tuple<std::int64_t, std::string, std::optional<std::string>, std::optional<std::string>>> want;
};

TEST_F(FormDetailTest, SpeciesBySubspecies) {
    const std::string newton = "Newton’s Tit";
    // A form matches when all words are found in its trinomial together with one of its names. A
    // matched name is reported only if that name holds all the words by itself: for "leucocephalus
    // eagle" the first word comes from the trinomial, so it stays empty.
    const std::vector<SearchCase> cases = {
        {"plain apostrophe finds the typographic one", "newton's", 10,
         {{20, "Parus major newtoni", newton, newton}}},
        {"accents, capitals and the typographic apostrophe", "  NÉWTON’S  tit ", 10,
         {{20, "Parus major newtoni", newton, newton}}},
        {"through the trinomial only: no matching name", "washingtoniensis", 10,
         {{7, kWashington, "Washington Eagle", std::nullopt}}},
        // One word in the trinomial, the other in a name of the same form.
        {"words in trinomial and name", "leucocephalus eagle", 10,
         {{7, "Haliaeetus leucocephalus leucocephalus", "Southern Bald Eagle", std::nullopt},
          {7, kWashington, "Washington Eagle", std::nullopt}}},
        // Two words in two different names of one form do not match.
        {"words in two names", "italian apennine", 10, {}},
        // An exact name ranks first, before a name that starts with the
        // query, whatever the trinomials.
        {"exact before prefix", "italian wolf", 10,
         {{13, "Canis lupus italicus", "Apennine Wolf", "Italian Wolf"},
          {13, "Canis lupus albus", "Italian Wolf of the Alps", "Italian Wolf of the Alps"}}},
        {"the limit counts forms", "haliaeetus", 2,
         {{7, "Haliaeetus leucocephalus alascanus", std::nullopt, std::nullopt},
          {7, "Haliaeetus leucocephalus leucocephalus", "Southern Bald Eagle", std::nullopt}}},
        {"blank query", "  \t ", 10, {}},
        {"a mark that normalises to nothing", "\u0301", 10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit applies to forms, not species: "haliaeetus" with limit 2 returns two forms of
        // species 7 and leaves out the third.
        auto hits = tax->species_by_subspecies(c.query, V{"en"}, c.limit);
        ASSERT_TRUE(hits) << hits.error().to_string();
        std::vector<std::tuple<std::int64_t, std::string, std::optional<std::string>, std::optional<std::string>>> got;
        for (const auto& h : *hits) got.emplace_back(h.species.id, h.trinomial, h.form_name, h.matched_name);
        // Comparing whole vectors checks the order and number of hits as well as their content.
        EXPECT_EQ(got, c.want);
    }
    auto hits = tax->species_by_subspecies("newtoni", V{"en"}, 10);
    // The size is asserted before the first hit is read; a failed assertion ends the test there.
    ASSERT_TRUE(hits && hits->size() == 1);
    EXPECT_EQ((*hits)[0].species, (Taxon{20, "species", "Parus major", "Great Tit", 17}));
}

// Built without the forms fixture, and therefore a plain test with its own directory and handle.
TEST(FormDetailWithoutTables, FormIdOfFailsAndMembershipIsFalse) {
    TempDir dir;
    quillo_test::make_taxonomy_fixture(dir.path(), "fix-1");
    auto tax = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(tax);
    // Here the result itself is an error, unlike an unknown form, which succeeds with an empty id.
    // The membership test returns a plain bool and so can only answer false.
    EXPECT_FALSE(tax->form_id_of(kWashington, "Haliaeetus leucocephalus"));
    EXPECT_FALSE(tax->is_form_of(kWashington, "Haliaeetus leucocephalus"));
    EXPECT_EQ(tax->subspecies_count(7), 0u);
    auto d = tax->form_detail(kWashington, V{"en"});
    // Detail and search treat the absence of form data as nothing found: both succeed, with an
    // empty optional and an empty list, so a caller needs no special case.
    ASSERT_TRUE(d);
    EXPECT_FALSE(*d);
    auto hits = tax->species_by_subspecies("washingtoniensis", V{"en"}, 10);
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());
}

}  // namespace
