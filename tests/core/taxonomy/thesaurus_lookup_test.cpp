// The taxonomy's answers to the keyword thesaurus: species of texts matched
// by the name key, genus swaps, higher ranks, near misses in one order,
// regional forms, species of node ids; and the epithet rule.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/taxonomy/names_fixture.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/thesaurus/name_lookup.h"
#include "support/test_support.h"

namespace quillo_core::thesaurus {
void PrintTo(const ThesaurusCandidate& c, std::ostream* os) {
    *os << "{" << c.scientific << ", " << c.order << ", " << c.form.value_or("-") << ", " << c.node_id << ", "
        << (c.exact ? "exact" : "near") << "}";
}
}  // namespace quillo_core::thesaurus
namespace quillo_core::taxonomy {
void PrintTo(const CurrentNode& c, std::ostream* os) {
    *os << "{" << c.scientific_name << ", via " << c.via_synonym.value_or("-") << ", " << c.id << "}";
}
}  // namespace quillo_core::taxonomy

namespace {

using namespace quillo_core::taxonomy;
using quillo_core::thesaurus::NameLookup;
using quillo_core::thesaurus::ThesaurusCandidate;
using quillo_test::TempDir;
using V = std::vector<std::string>;

constexpr const char* kEagle = "Haliaeetus leucocephalus";
constexpr const char* kWashington = "Haliaeetus leucocephalus washingtoniensis";

ThesaurusCandidate cand(std::string sci, std::string order, std::int64_t id, bool exact,
                        std::optional<std::string> form = std::nullopt) {
    return {std::move(sci), std::move(order), std::move(form), id, exact};
}

class Thesaurus : public ::testing::Test {
protected:
    void SetUp() override {
        quillo_test::make_names_fixture(dir.path());
        auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
    }
    TempDir dir;
    std::optional<TaxonomyDb> tax;
};

struct SpeciesCase {
    const char* text;
    std::vector<ThesaurusCandidate> want;  // empty: the text is absent
};

TEST_F(Thesaurus, SpeciesOfTexts) {
    const std::string acc = "Accipitriformes", pas = "Passeriformes";
    const std::vector<SpeciesCase> cases = {
        {"Haliaeetus leucocephalus", {cand(kEagle, acc, 7, true)}},
        // Case and surrounding blanks keep the match exact.
        {"  haliaeetus LEUCOCEPHALUS ", {cand(kEagle, acc, 7, true)}},
        // Punctuation, accents and ß still match, but not exactly.
        {"Haliaeetus-leucocephalus", {cand(kEagle, acc, 7, false)}},
        {"Pygargue a tete blanche", {cand(kEagle, acc, 7, false)}},
        {"Weisskopfseeadler", {cand(kEagle, acc, 7, false)}},
        {"Eurasian Blue-Tit", {cand("Cyanistes caeruleus", pas, 101, false)}},
        // Two nodes whose names now mean one species give one candidate.
        {"Kohlmeise", {cand("Parus major", pas, 20, true)}},
        // A common name of one species and a former name of another: only
        // the direct match counts.
        {"Blaumeise", {cand("Cyanistes caeruleus", pas, 101, true)}},
        {"Parus major", {cand("Parus major", pas, 20, true)}},
        // A former name that matches nothing else gives the current species.
        {"Parus veterus", {cand("Parus major", pas, 20, true)}},
        {"Parus caeruleus", {cand("Cyanistes caeruleus", pas, 101, true)}},
        // Swapped to two species: both, by scientific name.
        {"Parus ater", {cand("Pardaliparus ater", pas, 104, true), cand("Periparus ater", pas, 103, true)}},
        // Regional forms: a form name, a short name (genus and epithet), a
        // trinomial, and a form of a node that is no longer current.
        {"Northern Bald Eagle", {cand(kEagle, acc, 7, true, kWashington)}},
        {"haliaeetus washingtoniensis", {cand(kEagle, acc, 7, true, kWashington)}},
        {"Haliaeetus leucocephalus leucocephalus",
         {cand(kEagle, acc, 7, true, "Haliaeetus leucocephalus leucocephalus")}},
        {"Old Tit", {cand("Parus major", pas, 20, true, "Parus oldus oldus")}},
        // A form name that is also a species' name yields the species only.
        {"Great Tit", {cand("Parus major", pas, 20, true)}},
        // A name in another script matches only itself, not every other
        // name in which no Latin letter survives.
        {"シジュウカラ", {cand("Parus major", pas, 20, true)}},
        {"!!!", {}},
        {"", {}},
        {"Unknown bird", {}},
    };
    V texts;
    for (const auto& c : cases) texts.emplace_back(c.text);
    auto got = tax->thesaurus_species(texts);
    ASSERT_TRUE(got) << got.error().to_string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto it = got->find(c.text);
        if (c.want.empty()) {
            EXPECT_EQ(it, got->end());
            continue;
        }
        ASSERT_NE(it, got->end());
        EXPECT_EQ(it->second, c.want);
    }
    // Order and repeats of the asked texts change nothing; through the
    // interface the answer is the same.
    V again(texts.rbegin(), texts.rend());
    again.insert(again.end(), texts.begin(), texts.end());
    NameLookup& lookup = *tax;
    auto twice = lookup.species(again);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, *got);
    auto none = tax->thesaurus_species(V{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(Thesaurus, CurrentFollowsOnlyUniqueSwapsThatKeepTheEpithet) {
    struct Case {
        const char* name;
        std::optional<CurrentNode> want;
    };
    const std::vector<Case> cases = {
        {"Parus caeruleus", CurrentNode{"Cyanistes caeruleus", "Parus caeruleus", 101}},
        {"Parus cyanus", std::nullopt},                          // epithet changed
        {"Parus major", CurrentNode{"Parus major", std::nullopt, 20}},  // old name still accepted
        {"Parus ater", std::nullopt},                            // swapped to two species
        {"Parus montanus", std::nullopt},                        // ambiguous swap
        // A non-accepted node that resolves to itself is redirected.
        {"Parus palustris", CurrentNode{"Poecile palustris", "Parus palustris", 106}},
        {"Parus oldus", CurrentNode{"Parus major", "Parus oldus", 20}},
    };
    V names;
    for (const auto& c : cases) names.emplace_back(c.name);
    auto got = tax->thesaurus_current(names);
    ASSERT_TRUE(got) << got.error().to_string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = got->find(c.name);
        if (!c.want) {
            EXPECT_EQ(it, got->end());
            continue;
        }
        ASSERT_NE(it, got->end());
        EXPECT_EQ(it->second, *c.want);
    }
    // Answers are kept for the handle: asked again, alone, twice, or in
    // another order among the others, each name has the same answer, a
    // name without one included.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} alone, round {}", c.name, round));
            const V one{c.name};
            auto alone = tax->thesaurus_current(one);
            ASSERT_TRUE(alone) << alone.error().to_string();
            auto it = alone->find(c.name);
            if (!c.want) {
                EXPECT_EQ(it, alone->end());
                continue;
            }
            ASSERT_NE(it, alone->end());
            EXPECT_EQ(it->second, *c.want);
        }
    const V reversed(names.rbegin(), names.rend());
    auto again = tax->thesaurus_current(reversed);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, *got);
}

TEST_F(Thesaurus, HigherRanksNeverSpecies) {
    V texts = {"tits and chickadees", "ACCIPITRIDAE", "Great Tit", "Arctic Wolf", "Canis lupus arctos",
               "Canidae", "Canidae", "Haliaeetus leucocephalus"};
    NameLookup& lookup = *tax;
    auto got = lookup.higher_ranks(texts);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (std::set<std::string>{"ACCIPITRIDAE", "Canidae", "tits and chickadees"}));
    auto none = tax->thesaurus_higher_ranks(V{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// A keyword tree of hundreds of thousands of names is asked in one call;
// the names that match are found wherever they fall among the others.
TEST_F(Thesaurus, ManyTextsInOneCall) {
    V texts;
    for (int i = 0; i < 20'000; ++i) texts.push_back(fmt::format("A {:05}", i));  // sort before every name
    for (const char* t : {"Parus major", "Northern Bald Eagle", "Canidae", "ACCIPITRIDAE"}) texts.emplace_back(t);
    NameLookup& lookup = *tax;
    auto species = lookup.species(texts);
    ASSERT_TRUE(species) << species.error().to_string();
    const std::map<std::string, std::vector<ThesaurusCandidate>> want = {
        {"Parus major", {cand("Parus major", "Passeriformes", 20, true)}},
        {"Northern Bald Eagle", {cand(kEagle, "Accipitriformes", 7, true, kWashington)}},
    };
    EXPECT_EQ(*species, want);
    auto higher = lookup.higher_ranks(texts);
    ASSERT_TRUE(higher) << higher.error().to_string();
    EXPECT_EQ(*higher, (std::set<std::string>{"ACCIPITRIDAE", "Canidae"}));
}

TEST_F(Thesaurus, NearSpeciesOneEditWithinTheOrder) {
    struct Case {
        const char* text;
        const char* order;
        V want;
    };
    const std::vector<Case> cases = {
        {"Haliaetus leucocephalus", "Accipitriformes", {kEagle}},
        {"Hliaetus leucocephalus", "Accipitriformes", {}},   // two edits
        {"Haliaetus leucocephalus", "Passeriformes", {}},     // another order
        {"haliaeetus-leucocephalus", "Accipitriformes", {kEagle}},
        // An old node one edit away is answered by its current species, once.
        {"Parus oldis", "Passeriformes", {"Parus major"}},
        {"Kohlmeisse", "Passeriformes", {"Parus major"}},
        // A one-letter text is not one edit from names in another script.
        {"x", "Passeriformes", {}},
        {"", "Passeriformes", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.order);
        NameLookup& lookup = *tax;
        auto got = lookup.near_species(c.text, c.order);
        ASSERT_TRUE(got) << got.error().to_string();
        V names;
        for (const auto& g : *got) {
            names.push_back(g.scientific);
            EXPECT_EQ(g.order, c.order);
            EXPECT_FALSE(g.exact);
            EXPECT_FALSE(g.form);
        }
        EXPECT_EQ(names, c.want);
    }
    auto old = tax->thesaurus_near_species("Parus oldis", "Passeriformes");
    ASSERT_TRUE(old && old->size() == 1);
    EXPECT_EQ(old->front().node_id, 20);
}

TEST_F(Thesaurus, FormsOfExactNames) {
    NameLookup& lookup = *tax;
    auto got = lookup.forms_of(V{kEagle, "haliaeetus leucocephalus", "Parus major", "Parus oldus"});
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (std::map<std::string, V>{
                        {kEagle, {"Haliaeetus leucocephalus leucocephalus", kWashington}},
                        {"Parus oldus", {"Parus oldus oldus"}},
                    }));
}

TEST_F(Thesaurus, SpeciesById) {
    std::vector<std::int64_t> ids = {20, 21, 6, 999, 101};
    auto got = tax->thesaurus_species_by_id(ids);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (std::map<std::int64_t, ThesaurusCandidate>{
                        {20, cand("Parus major", "Passeriformes", 20, true)},
                        {21, cand("Parus major", "Passeriformes", 20, true)},
                        {101, cand("Cyanistes caeruleus", "Passeriformes", 101, true)},
                    }));
}

TEST(ThesaurusWithoutForms, FormStepsAreSkipped) {
    TempDir dir;
    quillo_test::make_taxonomy_fixture(dir.path());
    auto tax = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(tax);
    EXPECT_FALSE(tax->has_regional_forms());
    auto forms = tax->thesaurus_forms_of(V{kEagle});
    ASSERT_TRUE(forms) << forms.error().to_string();
    EXPECT_TRUE(forms->empty());
    auto sp = tax->thesaurus_species(V{"Northern Bald Eagle", "Parus veterus"});
    ASSERT_TRUE(sp) << sp.error().to_string();
    EXPECT_EQ(sp->size(), 1u);
    EXPECT_TRUE(sp->contains("Parus veterus"));
}

TEST(ThesaurusFailure, AFailingQueryFailsTheCall) {
    TempDir dir;
    quillo_test::make_names_fixture(dir.path(), "DROP TABLE regional_form_names;");
    auto tax = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(tax);
    // The forms step reads a table this file lacks: no partial answer.
    EXPECT_FALSE(tax->thesaurus_species(V{"Northern Bald Eagle", "Parus major"}));
    // Texts found directly never reach the forms step.
    EXPECT_TRUE(tax->thesaurus_species(V{"Parus major"}));
}

TEST(SameEpithet, Table) {
    struct Case {
        const char* a;
        const char* b;
        bool want;
    };
    const Case cases[] = {
        {"Parus caeruleus", "Cyanistes caeruleus", true},
        {"Parus cyanus", "Cyanistes caeruleus", false},
        {"Parus ater", "Periparus atra", true},           // two edits
        {"Aus abcdefgh", "Bus abcdwxyz", true},           // same first four
        {"Aus abcdefgh", "Bus abcwwxyz", false},
        {"Aus Bus", "Cus bus", true},                     // compared lower-cased
        {"Aus abc", "Cus xyz", false},
        {"Aus éa", "Bus ab", true},                       // edits count characters, not bytes
        {"Aus", "Aus bus", false},                        // one word
        {"Aus bus", "", false},
        {"  Aus   bus var", "Cus bus", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quillo_core::thesaurus::same_epithet(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
