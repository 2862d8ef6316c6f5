// The context prior's decisions on small in-memory photos.
#include "core/places/context_prior.h"

#include <map>

#include <gtest/gtest.h>

namespace {

using namespace quillo_core::context_prior;

// Each latitude from -90 has a row of 361 longitudes, so -180 to 180 map to columns 0 to 360.
// key(10, 10) is 100 × 361 + 190 = 36290.
std::int32_t key(int lat, int lon) { return (lat + 90) * 361 + (lon + 180); }

// Ranges by name, built from (cell, count) pairs.
struct Ranges {
    std::map<std::string, Range> by_name;
    void add(const std::string& name, std::vector<std::pair<std::int32_t, std::uint32_t>> cells) {
        by_name[name] = Range::from_counts(std::move(cells));
    }
    // The returned function holds this object by pointer, so it must not outlive the Ranges. It
    // searches the map on each call and therefore sees ranges added after it was made; a name
    // without a range gives null.
    RangeLookup lookup() const {
        return [this](const std::string& n) -> const Range* {
            auto it = by_name.find(n);
            return it == by_name.end() ? nullptr : &it->second;
        };
    }
};

// A confident bird box by default.
Zone zone(std::vector<Cand> cands, std::string family = "", std::array<float, 4> bbox = {0, 0, 0.1f, 0.1f}) {
    Zone z;
    z.class_ = "bird";
    z.cands = std::move(cands);
    z.tax_class = "Aves";
    if (!family.empty()) z.family = family;
    z.bbox = bbox;
    z.det_conf = 0.9f;
    z.margin = 0.5f;
    return z;
}

// Boxes are left, top, right, bottom. Each is 0.1 wide, so the offsets 0, 0.3 and 0.6 used below
// keep boxes made here apart and the coverage rule out of play.
std::array<float, 4> at(float x) { return {x, 0.5f, x + 0.1f, 0.6f}; }

// Alpha and Beta occupy neighbouring cells, so their ranges meet once widened by one cell. The
// near species shares Alpha's cell, the far one is nowhere close, and the second Anas serves the
// genus conflict.
class ContextPrior : public ::testing::Test {
protected:
    void SetUp() override {
        ranges.add("Anas alpha", {{key(10, 10), 100}});
        ranges.add("Corvus beta", {{key(10, 11), 50}});
        ranges.add("Egretta far", {{key(-30, 140), 10}});
        ranges.add("Ardea near", {{key(10, 10), 3}});
        ranges.add("Anas other", {{key(10, 10), 3}});
    }
    Ranges ranges;
};

TEST(ContextRange, CoreHoldsNinetyFivePercent) {
    // Sorted by count, then key: 70 + 20 = 90 % < 95 %, + 6 = 96 % stops.
    auto r = Range::from_counts({{5, 6}, {1, 20}, {9, 70}, {3, 2}, {2, 2}});
    EXPECT_EQ(r.all.size(), 5u);
    EXPECT_EQ(r.core, (std::unordered_set<std::int32_t>{9, 1, 5}));
    // Exactly 95 % is enough.
    auto exact = Range::from_counts({{1, 95}, {2, 5}});
    EXPECT_EQ(exact.core, (std::unordered_set<std::int32_t>{1}));
    // Equal counts: the smaller key first.
    auto ties = Range::from_counts({{7, 1}, {-3, 1}, {4, 1}});
    // Two of three equal cells hold 67 %, short of 95 %, so the third is needed as well.
    EXPECT_EQ(ties.core.size(), 3u);
    auto none = Range::from_counts({});
    EXPECT_TRUE(none.all.empty() && none.core.empty());
    // All counts 0: the total counts as 1, so only everything reaches 95 %.
    EXPECT_EQ(Range::from_counts({{1, 0}, {2, 0}}).core.size(), 2u);
}

TEST_F(ContextPrior, ThirdBirdIsReRankedIntoTheRegion) {
    std::vector<Zone> zones = {zone({{"Anas alpha", 0.95f}}, "Anatidae", at(0.0f)),
                               zone({{"Corvus beta", 0.92f}}, "Corvidae", at(0.3f)),
                               zone({{"Egretta far", 0.5f}, {"Ardea near", 0.4f}}, "Ardeidae", at(0.6f))};
    zones[2].margin = 0.0f;  // unsure: cannot anchor
    // judge returns the shared context and one optional verdict per box, in box order. The
    // verdicts at 0 and 1 stay empty because anchors are skipped, not judged against the region
    // they define themselves.
    auto [ctx, verdicts] = judge(zones, ranges.lookup());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->anchors, (std::vector<std::string>{"Anas alpha", "Corvus beta"}));
    EXPECT_EQ(ctx->strength, 1.0f);  // margin 0.5 is far above the bird margin
    EXPECT_EQ(ctx->skip, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(ctx->cells.contains(key(10, 10)));
    EXPECT_TRUE(ctx->cells.contains(key(10, 11)));
    // Alpha's widened core spans longitudes 9 to 11 and Beta's 10 to 12, and the region is what
    // they share. Column 9 touches Alpha alone and drops out.
    EXPECT_FALSE(ctx->cells.contains(key(10, 9)));  // outside the second anchor's dilated core
    ASSERT_EQ(verdicts.size(), 3u);
    EXPECT_FALSE(verdicts[0]);
    EXPECT_FALSE(verdicts[1]);
    ASSERT_TRUE(verdicts[2]);
    // The order lists original candidate indexes, best first: the candidate inside the region
    // overtakes the classifier's first choice, and the scores below follow this new order.
    EXPECT_EQ(verdicts[2]->order, (std::vector<std::size_t>{1, 0}));
    // k = 2: weights 0.4 × 1 and 0.5 × 1/2.
    double w_near = static_cast<double>(0.4f), w_far = static_cast<double>(0.5f) * static_cast<double>(0.5f);
    // 0.4 and 0.25 divided by their sum 0.65 give about 0.615 and 0.385. The weights are widened
    // from float before multiplying because the comparison is exact.
    EXPECT_EQ(verdicts[2]->scores,
              (std::vector<float>{static_cast<float>(w_near / (w_near + w_far)),
                                  static_cast<float>(w_far / (w_near + w_far))}));

    // Scores more than three times apart: the classifier's choice holds.
    zones[2].cands = {{"Egretta far", 0.8f}, {"Ardea near", 0.2f}};
    EXPECT_FALSE(judge(zones, ranges.lookup()).second[2]);
}

TEST_F(ContextPrior, AnchorsAndConflicts) {
    // Two boxes of one species: one anchor name, still a context.
    std::vector<Zone> same = {zone({{"Anas alpha", 0.95f}}, "Anatidae", at(0.0f)),
                              zone({{"Anas alpha", 0.97f}}, "Anatidae", at(0.3f))};
    auto c = context_of(same, ranges.lookup());
    ASSERT_TRUE(c);
    // A context needs two anchoring boxes, not two species, and a repeated name is listed once.
    EXPECT_EQ(c->anchors, (std::vector<std::string>{"Anas alpha"}));

    // Same genus, different species: both lose; a third confident box of
    // another family alone makes no context.
    std::vector<Zone> genus = {zone({{"Anas alpha", 0.95f}}, "Anatidae", at(0.0f)),
                               zone({{"Anas other", 0.95f}}, "Anatidae", at(0.3f)),
                               zone({{"Corvus beta", 0.95f}}, "Corvidae", at(0.6f))};
    EXPECT_FALSE(context_of(genus, ranges.lookup()));

    // A box that could never anchor still takes the standing of a confident
    // box of the same family.
    std::vector<Zone> family = {zone({{"Anas alpha", 0.95f}}, "Anatidae", at(0.0f)),
                                zone({{"Corvus beta", 0.95f}}, "Corvidae", at(0.3f)),
                                zone({{"Corvus gamma", 0.2f}}, "Corvidae", at(0.6f))};
    // Corvus gamma has no range and a confidence of 0.2, yet as a second species of the family it
    // disqualifies Corvus beta, leaving Alpha alone.
    EXPECT_FALSE(context_of(family, ranges.lookup()));

    // A box lying 80 % inside a qualifying box of another species neither
    // anchors nor is judged.
    std::vector<Zone> covered = {zone({{"Anas alpha", 0.95f}}, "Anatidae", {0, 0, 0.5f, 0.5f}),
                                 zone({{"Corvus beta", 0.95f}}, "Corvidae", at(0.6f)),
                                 zone({{"Egretta far", 0.5f}, {"Ardea near", 0.4f}}, "Ardeidae", {0.1f, 0.1f, 0.5f, 0.5f}),
                                 zone({{"Egretta far", 0.5f}, {"Ardea near", 0.4f}}, "Ardeidae", {0.3f, 0.3f, 0.7f, 0.7f})};
    // Box 2 spans 0.1 to 0.5 both ways, entirely within Alpha's 0 to 0.5. Box 3 shares a 0.2 × 0.2
    // corner with Alpha, 0.04 of its own 0.16, or 25 %. The Corvus box lies inside box 3 but keeps
    // its standing, since box 3 does not qualify.
    covered[2].margin = covered[3].margin = 0;
    auto [ctx, verdicts] = judge(covered, ranges.lookup());
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(ctx->skip[2]);
    EXPECT_FALSE(verdicts[2]);
    EXPECT_FALSE(ctx->skip[3]);  // only 25 % inside
    EXPECT_TRUE(verdicts[3]);
}

TEST_F(ContextPrior, ValidatedBoxAnchorsWithFullStrength) {
    Zone v = zone({{"Corvus beta", 1.0f}}, "Corvidae", at(0.3f));
    v.validated = true;
    // Zero margin and a detector confidence of 0.1 would each rule out an ordinary box; the
    // validated flag overrides both.
    v.margin = 0;
    v.det_conf = 0.1f;
    Zone a = zone({{"Anas alpha", 0.95f}}, "Anatidae", at(0.0f));
    a.margin = 0.0834275484f * 2;  // strength 0.625 on its own
    auto c = context_of({a, v}, ranges.lookup());
    ASSERT_TRUE(c);
    // One full-strength anchor lifts the context to 1.0, while two at 0.625 below stay at 0.625,
    // so strengths are not added up.
    EXPECT_EQ(c->strength, 1.0f);
    EXPECT_EQ(c->skip, (std::vector<bool>{true, true}));

    Zone b = zone({{"Corvus beta", 0.95f}}, "Corvidae", at(0.3f));
    b.margin = a.margin;
    auto weak = context_of({a, b}, ranges.lookup());
    ASSERT_TRUE(weak);
    EXPECT_FLOAT_EQ(weak->strength, 0.625f);
}

TEST_F(ContextPrior, QualifyingThresholds) {
    auto lookup = ranges.lookup();
    struct Case {
        const char* name;
        void (*edit)(Zone&);
        bool qualifies;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"confident bird", [](Zone&) {}, true},
             {"confidence 0.9", [](Zone& z) { z.cands[0].conf = 0.9f; }, true},
             {"confidence 0.89", [](Zone& z) { z.cands[0].conf = 0.89f; }, false},
             {"detector 0.7", [](Zone& z) { z.det_conf = 0.7f; }, true},
             {"detector 0.69", [](Zone& z) { z.det_conf = 0.69f; }, false},
             {"margin at the bird margin", [](Zone& z) { z.margin = 0.0834275484f; }, true},
             {"margin below it", [](Zone& z) { z.margin = 0.083f; }, false},
             {"weak", [](Zone& z) { z.weak = true; }, false},
             {"no candidates", [](Zone& z) { z.cands.clear(); }, false},
             {"domestic species", [](Zone& z) { z.cands[0].name = "Felis catus"; }, false},
             {"unknown class", [](Zone& z) { z.class_ = "fish"; }, false},
             {"unknown class, validated", [](Zone& z) { z.class_ = "fish"; z.validated = true; z.margin = 0; }, true},
             {"bird named a mammal", [](Zone& z) { z.tax_class = "Mammalia"; }, false},
             {"bird of unknown class", [](Zone& z) { z.tax_class.reset(); }, true},
             {"insect: no class check", [](Zone& z) { z.class_ = "insect"; z.tax_class = "Aves"; }, true},
             {"no range", [](Zone& z) { z.cands[0].name = "Nullus nullus"; }, false},
         }) {
        Zone z = zone({{"Anas alpha", 0.95f}}, "Anatidae");
        c.edit(z);
        EXPECT_EQ(qualifies(z, lookup), c.qualifies) << c.name;
    }

    // 6,000 range cells can anchor, 6,001 cannot.
    std::vector<std::pair<std::int32_t, std::uint32_t>> cells;
    // add() takes its list by value, so the same vector can grow by one cell and be registered
    // again. The limit counts the whole range: with 6,001 equal cells the core alone would be
    // 5,701, still under 6,000.
    for (int i = 0; i < 6000; ++i) cells.emplace_back(i, 1);
    ranges.add("Wide spread", cells);
    cells.emplace_back(6000, 1);
    ranges.add("Wider spread", cells);
    EXPECT_TRUE(qualifies(zone({{"Wide spread", 0.95f}}), lookup));
    EXPECT_FALSE(qualifies(zone({{"Wider spread", 0.95f}}), lookup));
}

TEST_F(ContextPrior, RegionWrapsAtTheDateLine) {
    // Longitudes 179 and -180 are neighbours on the globe but sit in columns 359 and 0 of a row,
    // so widening a range has to wrap instead of adding 1 to the key.
    ranges.add("Anas east", {{key(-17, 179), 10}});
    ranges.add("Corvus west", {{key(-17, -180), 10}});
    ranges.add("Ardea west", {{key(-18, -180), 1}});
    auto c = context_of({zone({{"Anas east", 0.95f}}, "Anatidae", at(0)), zone({{"Corvus west", 0.95f}}, "Corvidae", at(0.3f))},
                        ranges.lookup());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->cells.contains(key(-17, 179)));
    EXPECT_TRUE(c->cells.contains(key(-17, -180)));
    // Diagonal neighbours count too: (-18, -180) touches the eastern cell at a corner and the
    // western one along an edge.
    EXPECT_TRUE(c->cells.contains(key(-18, -180)));

    // Disjoint ranges make no region.
    EXPECT_FALSE(context_of({zone({{"Anas alpha", 0.95f}}, "Anatidae", at(0)),
                             zone({{"Egretta far", 0.95f}}, "Ardeidae", at(0.3f))},
                            ranges.lookup()));
    EXPECT_FALSE(context_of({zone({{"Anas alpha", 0.95f}}, "Anatidae", at(0))}, ranges.lookup()));
}

}  // namespace
