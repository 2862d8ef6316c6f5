// The forms of a species with their names, regions, counts, countries and
// links, the decision of which form a photo shows, and the list's order.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/taxonomy/forms_fixture.h"
#include "core/taxonomy/taxonomy_db.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
using quillo_core::geo_prior::Place;
using quillo_test::TempDir;
using V = std::vector<std::string>;
using nlohmann::json;

constexpr const char* kEagle = "Haliaeetus leucocephalus";
constexpr const char* kAlascanus = "Haliaeetus leucocephalus alascanus";
constexpr const char* kNominate = "Haliaeetus leucocephalus leucocephalus";
constexpr const char* kWashington = "Haliaeetus leucocephalus washingtoniensis";

// Sets the three fields the decision cases vary; name, countries and links keep their defaults, so
// decide() is shown to need none of them.
RegionalForm form(std::string trinomial, std::vector<FormRegion> regions, std::int64_t nearby = 0) {
    RegionalForm f;
    f.trinomial = std::move(trinomial);
    f.regions = std::move(regions);
    f.nearby = nearby;
    return f;
}

// cc and located are independent inputs. A case can carry both, which is how the table shows that
// a located photo is settled without its country.
struct DecideCase {
    const char* name;
    std::vector<RegionalForm> forms;
    bool located;
    std::optional<std::string> cc;
    FormDecision want;
};

// A located photo is matched against the regions that hold it: one form is decided, several are
// choices. If none holds it, the forms observed nearby are offered, and without those the answer
// is undecided. An unlocated photo goes by the country of the forms' regions, where even a single
// match stays a choice, because a country is weaker evidence than a region.
TEST(FormDecide, Cases) {
    // r1 and r3 share a country, so a form can match DE through either region. r9 is left out on
    // purpose: a region without a country matches no code.
    const std::map<std::string, std::string> region_cc = {{"r1", "DE"}, {"r2", "FR"}, {"r3", "DE"}};
    // The in and out values are the same region with and without the photo in it. The ids must
    // agree with the keys of region_cc, since the country is looked up by id.
    const FormRegion in1{"r1", "One", true}, out1{"r1", "One", false}, in2{"r2", "Two", true}, out2{"r2", "Two", false},
        out3{"r3", "Three", false}, unmapped{"r9", "Nine", false};
    // In the nearby case the counts are c 5, b 12, a 5 and d 0. The list becomes b, then a before
    // c because the tie goes to the lower trinomial, and d drops out for want of observations. The
    // next case has a form in DE and the code "de", yet stays undecided: once a photo is located,
    // the country is not consulted.
    const std::vector<DecideCase> cases = {
        {"one form holds the point", {form("A a x", {out1}), form("A a y", {in2, out3})}, true, "fr",
         FormDecided{"A a y", "region"}},
        {"two forms hold it: both, in list order", {form("A a z", {in1}), form("A a b", {in2})}, true, std::nullopt,
         FormChoices{{"A a z", "A a b"}}},
        {"in no region: observed nearby, most first, then by trinomial",
         {form("A a c", {out1}, 5), form("A a b", {out1}, 12), form("A a a", {out2}, 5), form("A a d", {}, 0)}, true,
         "de", FormChoices{{"A a b", "A a a", "A a c"}}},
        {"in no region, nothing nearby", {form("A a a", {out1}), form("A a b", {out2})}, true, "de", FormUndecided{}},
        {"country narrows but never decides", {form("A a a", {out1}), form("A a b", {out2})}, false, "de",
         FormChoices{{"A a a"}}},
        {"country matched without case, all its forms", {form("A a a", {out3}), form("A a b", {out2, out1})}, false,
         "De", FormChoices{{"A a a", "A a b"}}},
        {"no country", {form("A a a", {out1})}, false, std::nullopt, FormUndecided{}},
        {"empty country", {form("A a a", {out1})}, false, "", FormUndecided{}},
        {"region missing from the map", {form("A a a", {unmapped})}, false, "de", FormUndecided{}},
        {"no form in the country", {form("A a a", {out2})}, false, "de", FormUndecided{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are compared as JSON. The trinomials form an array there, so a right set in
        // the wrong order still fails.
        EXPECT_EQ(to_json(decide(c.forms, c.located, c.cc, region_cc)), to_json(c.want));
    }
}

TEST(FormDecide, Json) {
    EXPECT_EQ(to_json(FormDecision{FormDecided{"A a b", "region"}}),
              json::parse(R"({"kind":"decided","trinomial":"A a b","by":"region"})"));
    EXPECT_EQ(to_json(FormDecision{FormChoices{{"A a b", "A a c"}}}),
              json::parse(R"({"kind":"choices","trinomials":["A a b","A a c"]})"));
    // A default-built FormDecision is the undecided one; later tests rely on this when they
    // compare with FormDecision{}.
    EXPECT_EQ(to_json(FormDecision{}), json::parse(R"({"kind":"none"})"));
}

// Both members are optional so that a test can call open() again and get a new directory and
// database with other contents.
class RegionalFormsTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void open(const std::string& extra = "", bool with_geo = true) {
        // dir.emplace() destroys the previous TempDir, so the database opened inside it has to be
        // closed first.
        tax.reset();
        dir.emplace();
        quillo_test::make_forms_fixture(dir->path(), extra);
        // The file must be gone before TaxonomyDb::open runs, because that is when the
        // distribution beside the taxonomy is picked up.
        if (!with_geo) std::filesystem::remove(dir->path() / "geo.duckdb");
        auto t = TaxonomyDb::open(dir->path() / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed read
    // is reported and yields an empty SpeciesForms, so the caller never dereferences an error.
    SpeciesForms forms(const std::string& species, std::optional<Place> place, std::optional<std::string> cc = {},
                       const V& languages = {"en"}) {
        auto r = tax->regional_forms(species, languages, place, cc);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? std::move(*r) : SpeciesForms{};
    }
    static V order(const SpeciesForms& s) {
        V out;
        for (const auto& f : s.forms) out.push_back(f.trinomial);
        return out;
    }
    // Members are destroyed in reverse order: with tax declared after dir, the database closes
    // before its directory goes away.
    std::optional<TempDir> dir;
    std::optional<TaxonomyDb> tax;
};

// Place lists the accuracy first, while callers here write the coordinates first. A position
// without an accuracy still counts as located, as the first place case shows.
Place at(double lat, double lon, std::optional<std::int64_t> accuracy = std::nullopt) {
    return Place{accuracy, lat, lon};
}

// want holds the forms offered, order the complete list. The list keeps all three eagle forms even
// when the decision names one of them.
struct PlaceCase {
    const char* name;
    std::optional<Place> place;
    std::optional<std::string> cc;
    FormDecision want;
    V order;
};

// The accuracy limit is inclusive. At 25,000 m with "us" both forms are still offered, although
// the country alone would leave just the nominate one; at 25,001 m the position is ignored and
// "ca" picks the form of British Columbia. The two points south of Washington differ by 0.1° of
// latitude, about 11 km, which is enough to cross the 25 km buffer. The farther one stays
// undecided despite "us", since a located photo does not fall back to its country.
TEST_F(RegionalFormsTest, DecisionAndOrderByPlace) {
    const std::vector<PlaceCase> cases = {
        // British Columbia and Washington overlap along 48-49° N.
        {"in two forms' regions: choices in epithet order", at(48.5, -123.5), std::nullopt,
         FormChoices{{kNominate, kWashington}}, {kNominate, kWashington, kAlascanus}},
        {"25,000 m still located", at(48.5, -123.5, 25'000), "us", FormChoices{{kNominate, kWashington}},
         {kNominate, kWashington, kAlascanus}},
        {"25,001 m falls back to the country", at(48.5, -123.5, 25'001), "ca", FormChoices{{kWashington}},
         {kWashington, kNominate, kAlascanus}},
        {"in Vancouver: decided by British Columbia", at(49.25, -123.12), "us", FormDecided{kWashington, "region"},
         {kWashington, kNominate, kAlascanus}},
        {"22 km south of Washington: inside its 25 km buffer", at(45.3, -120.0), std::nullopt,
         FormDecided{kNominate, "region"}, {kNominate, kWashington, kAlascanus}},
        {"33 km south of Washington, nothing observed there", at(45.2, -120.0), "us", FormUndecided{},
         {kWashington, kNominate, kAlascanus}},
        // The lake cut out of Florida has no buffer: the form observed
        // beside it is offered instead.
        {"in Florida's lake: observed nearby", at(27.5, -81.5), std::nullopt, FormChoices{{kNominate}},
         {kNominate, kWashington, kAlascanus}},
        {"country code only", std::nullopt, "US", FormChoices{{kNominate}}, {kNominate, kWashington, kAlascanus}},
        // Named forms first, then the most observed: the unnamed form comes
        // last although it has the most observations.
        {"nothing known", std::nullopt, std::nullopt, FormUndecided{}, {kWashington, kNominate, kAlascanus}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = forms(kEagle, c.place, c.cc);
        EXPECT_EQ(s.species, kEagle);
        EXPECT_EQ(to_json(s.decision), to_json(c.want));
        EXPECT_EQ(order(s), c.order);
    }
}

// With pt-BR the cascade is applied to each text on its own: Florida has a Portuguese name while
// the nominate form has to take its English one.
TEST_F(RegionalFormsTest, OneFormInFull) {
    // Tampa: in Florida, among its observations.
    auto s = forms(kEagle, at(27.95, -82.46, 30), std::nullopt, {"pt-BR"});
    ASSERT_EQ(s.forms.size(), 3u);
    // The object is compared whole, so a member added to or renamed in the JSON form has to be
    // changed here as well.
    EXPECT_EQ(to_json(s.forms[0]), json::parse(R"({
        "trinomial": "Haliaeetus leucocephalus leucocephalus", "epithet": "leucocephalus", "isNominate": true,
        "name": "Southern Bald Eagle",
        "regions": [{"id": "US-FL", "name": "Flórida", "holdsPhoto": true},
                    {"id": "US-WA", "name": "Washington", "holdsPhoto": false}],
        "observations": 10, "nearby": 10, "countries": [{"cc": "US", "observations": 10}],
        "links": {"inat": "https://www.inaturalist.org/taxa/1001", "gbif": "https://www.gbif.org/species/2001",
                  "wikidata": "https://www.wikidata.org/wiki/Q1001"}})"));
    // Every cell counts among the observations, the null cell too; only the
    // ring of cells around the photo is nearby (none here).
    EXPECT_EQ(s.forms[1].trinomial, kWashington);
    EXPECT_EQ(s.forms[1].name, "Águia-do-norte");
    EXPECT_EQ(s.forms[1].observations, 18);
    EXPECT_EQ(s.forms[1].nearby, 0);
    // Of the 18 observations 5 are listed under CA; the other 13 appear under no country, so the
    // country counts need not add up to the total.
    EXPECT_EQ(s.forms[1].countries, (std::vector<FormCountry>{{"CA", 5}}));
    EXPECT_EQ(s.forms[1].links, FormLinks{});
    EXPECT_EQ(s.forms[2].name, std::nullopt);
}

// Subtracting the longitudes gives 358.9°, but 179° E is also 181° W, just 1.1° from the photo.
// Without the wrap nearby would be 0 and the form would not be offered.
TEST_F(RegionalFormsTest, NearbyCellsWrapAroundTheAntimeridian) {
    // Taveuni lies at 179.9° W; the form's cell at 179° E is its neighbour.
    auto s = forms("Parus major", at(-16.8, -179.9));
    ASSERT_EQ(s.forms.size(), 1u);
    EXPECT_EQ(s.forms[0].nearby, 3);
    // A single form observed nearby is still a choice: observations suggest a form, and only a
    // region holding the photo decides one.
    EXPECT_EQ(to_json(s.decision), to_json(FormDecision{FormChoices{{"Parus major newtoni"}}}));
}

TEST_F(RegionalFormsTest, RegionNamesFallBackToEnglishThenTheId) {
    auto s = forms(kEagle, std::nullopt, std::nullopt, {"fr"});
    ASSERT_EQ(s.forms.size(), 3u);
    // With neither place nor country the named forms come by observations, 18 before 10, so index
    // 0 is the form of British Columbia and index 1 the one of Florida.
    EXPECT_EQ(s.forms[0].regions, (std::vector<FormRegion>{{"CA-BC", "Colombie-Britannique", false}}));
    EXPECT_EQ(s.forms[1].regions[0].name, "Florida");
    // Builds a new fixture with this SQL applied, leaving neither a French nor an English region
    // name to fall back on.
    open("DELETE FROM region_names;");
    s = forms(kEagle, std::nullopt, std::nullopt, {"fr"});
    EXPECT_EQ(s.forms[0].regions, (std::vector<FormRegion>{{"CA-BC", "CA-BC", false}}));
}

TEST_F(RegionalFormsTest, SpeciesNames) {
    // An author citation is ignored; a former name reaches today's species.
    auto cited = forms("Haliaeetus leucocephalus (Linnaeus, 1766)", at(48.5, -123.5));
    auto bare = forms(kEagle, at(48.5, -123.5));
    EXPECT_EQ(cited.species, kEagle);
    EXPECT_EQ(order(cited), order(bare));
    EXPECT_EQ(to_json(cited.decision), to_json(bare.decision));
    // The answer carries the current name, not the one asked for, so a caller can tell that the
    // name was replaced.
    EXPECT_EQ(forms("Parus oldus", std::nullopt).species, "Parus major");
    EXPECT_EQ(order(forms("Parus oldus", std::nullopt)), V{"Parus major newtoni"});
    // Unknown species, and a species without forms.
    auto unknown = forms("  Nothing here (Someone) ", at(48.5, -123.5), "us");
    // A name that leads nowhere comes back trimmed and without its citation. Place and country
    // were given, but with no forms there is nothing to decide between.
    EXPECT_EQ(unknown.species, "Nothing here");
    EXPECT_TRUE(unknown.forms.empty());
    EXPECT_EQ(to_json(unknown.decision), to_json(FormDecision{}));
    EXPECT_TRUE(forms("Canis familiaris", at(48.5, -123.5)).forms.empty());
}

TEST_F(RegionalFormsTest, WithoutTheDistributionFile) {
    open("", /*with_geo=*/false);
    EXPECT_FALSE(tax->has_form_cells());
    // Regions still decide; nothing is counted.
    auto s = forms(kEagle, at(49.25, -123.12));
    // The region shapes live in the taxonomy file, so this is the same decision as with the
    // distribution present.
    EXPECT_EQ(to_json(s.decision), to_json(FormDecision{FormDecided{kWashington, "region"}}));
    for (const auto& f : s.forms) {
        EXPECT_EQ(f.observations, 0);
        EXPECT_TRUE(f.countries.empty());
    }
    // A missing distribution is a successful empty range and not an error, so callers need no
    // special case for it.
    auto range = tax->form_range("Canis lupus italicus");
    ASSERT_TRUE(range);
    EXPECT_TRUE(range->empty());
}

// The point and country would decide a form with the other fixture. Here the tables of forms are
// absent, and each query has to answer empty instead of failing; the citation is still taken off
// the species name, which needs no such table.
TEST(RegionalFormsWithoutTables, EmptyAnswers) {
    TempDir dir;
    quillo_test::make_taxonomy_fixture(dir.path(), "fix-1");
    auto tax = TaxonomyDb::open(dir / "taxonomy.duckdb");
    ASSERT_TRUE(tax);
    EXPECT_FALSE(tax->has_regional_forms());
    auto s = tax->regional_forms("Haliaeetus leucocephalus (Linnaeus)", V{"en"}, Place{{}, 49.25, -123.12}, "CA");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->species, kEagle);
    EXPECT_TRUE(s->forms.empty());
    EXPECT_TRUE(tax->region_shapes()->empty());
    EXPECT_TRUE(tax->regions_at(49.25, -123.12).empty());
}

}  // namespace
