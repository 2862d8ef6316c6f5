// Context verdicts over the fixture taxonomy with a few more birds.
#include "core/taxonomy/context.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/prior_fixture.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::taxonomy;
using nlohmann::json;

// Opens a fresh taxonomy for each test. A failed assertion in SetUp() keeps the test body from
// running, so the tests can use tax without checking that it holds a value.
class Context : public ::testing::Test {
protected:
    void SetUp() override {
        quillo_test::make_taxonomy_fixture(dir.path(), "fix-1");
        // The extra birds are added to the folder before the database in it is opened.
        quillo_test::add_prior_birds(dir.path());
        auto t = TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        ASSERT_TRUE(t->geo_attached());
        tax.emplace(std::move(*t));
    }

    // Makes a bird box that spans x to x + 0.2. The tests place boxes at 0.0, 0.3 and 0.6, which
    // leaves a gap of 0.1 between neighbours.
    static ContextZoneInput box(std::string candidates, float x, float det = 0.9f) {
        ContextZoneInput in;
        in.class_ = "bird";
        in.candidates = std::move(candidates);
        in.bbox = {x, 0.1f, x + 0.2f, 0.3f};
        in.det_conf = det;
        return in;
    }

    // Declared before tax and so destroyed after it: the folder object outlives the database
    // opened from it.
    quillo_test::TempDir dir;
    std::optional<TaxonomyDb> tax;
};

const char* kDuck = quillo_test::kDuckCandidates;
const char* kHeron = quillo_test::kHeronCandidates;

TEST_F(Context, VerdictText) {
    auto crow = box("[]", 0.3f, 0.2f);  // validated: no detector or margin test
    crow.validated = "Corvus beta (Beta Crow)";
    std::vector<ContextZoneInput> in = {box(kDuck, 0.0f), crow, box(kHeron, 0.6f)};
    auto a = tax->context_verdicts(in);
    ASSERT_TRUE(a) << a.error().to_string();
    ASSERT_EQ(a->verdicts.size(), 3u);
    EXPECT_FALSE(a->verdicts[0]);  // anchor
    EXPECT_FALSE(a->verdicts[1]);  // validated
    ASSERT_TRUE(a->verdicts[2]);
    // Compared as exact text, so key order and float digits count. Near Heron now leads with 0.615
    // against 0.385, a ratio of 1.6 to 1 with a sum of 1, while was and wasConfidence keep the
    // former choice, Egretta far at 0.5. The crow was validated with its common name, yet anchors
    // lists only the binomial.
    EXPECT_EQ(*a->verdicts[2],
              R"J([{"catalogId":204,"commonName":"Near Heron","confidence":0.6153846383094788,)J"
              R"J("context":{"anchors":["Anas alpha","Corvus beta"],"strength":1.0,"was":"Egretta far","wasConfidence":0.5},)J"
              R"J("label":"Ardea near (Near Heron)","taxonomy":{"class":"Aves","family":"Ardeidae","genus":"Ardea",)J"
              R"J("kingdom":"Animalia","order":"Pelecaniformes","phylum":"Chordata","species":"near"}},)J"
              R"J({"catalogId":203,"commonName":null,"confidence":0.38461539149284363,"label":"Egretta far",)J"
              R"J("taxonomy":{"class":"Aves","family":"Ardeidae","genus":"Egretta","kingdom":"Animalia",)J"
              R"J("order":"Pelecaniformes","phylum":"Chordata","species":"far"}}])J");
}

TEST_F(Context, WhoMayAnchorAndWhoMayReceive) {
    auto crow = box("[]", 0.3f);
    crow.validated = "Corvus beta";

    // A box that already holds a verdict neither anchors nor gets a new one.
    auto held = box(kHeron, 0.6f);
    // Duck and crow can still anchor in this call, so the flag on the heron is what keeps a new
    // verdict away.
    held.has_verdict = true;
    auto b = tax->context_verdicts(std::vector<ContextZoneInput>{box(kDuck, 0.0f), crow, held});
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->verdicts[2]);
    auto duck_held = box(kDuck, 0.0f);
    duck_held.has_verdict = true;
    b = tax->context_verdicts(std::vector<ContextZoneInput>{duck_held, crow, box(kHeron, 0.6f)});
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->verdicts[2]);  // one anchor left: no context

    // The dog-prototype rescue cannot anchor.
    std::string rescued = kDuck;
    // Puts the flag in front of the first confidence key, inside the object that holds it. The key
    // must be present: insert() throws when find() returns npos.
    rescued.insert(rescued.find("\"confidence\""), "\"viaDogPrototype\":true,");
    b = tax->context_verdicts(std::vector<ContextZoneInput>{box(rescued, 0.0f), crow, box(kHeron, 0.6f)});
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->verdicts[2]);

    // A single box, or no distribution, gives nothing without a query.
    auto one = tax->context_verdicts(std::vector<ContextZoneInput>{box(kHeron, 0)});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->verdicts.size(), 1u);
    EXPECT_FALSE(one->verdicts[0]);

    // Unreadable candidates count as none.
    b = tax->context_verdicts(std::vector<ContextZoneInput>{box("{oops", 0.0f), box("7", 0.3f)});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->verdicts, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

// The name ends at the first space followed by an opening bracket, and outer spaces are dropped.
// So "Corvus (x) (y)" gives "Corvus" and not "Corvus (x)", while "Corvus corax(Raven)" has no such
// space and stays whole. With nothing before the bracket the name is empty.
TEST(ContextBinomial, Table) {
    for (auto [label, want] : std::initializer_list<std::pair<const char*, const char*>>{
             {"Corvus corax (Common Raven)", "Corvus corax"},
             {"  Corvus corax  ", "Corvus corax"},
             {"Corvus corax(Raven)", "Corvus corax(Raven)"},
             {"Corvus (x) (y)", "Corvus"},
             {" (Raven)", ""},
             {"", ""}}) {
        EXPECT_EQ(species_binomial(label), want) << label;
    }
}

}  // namespace
