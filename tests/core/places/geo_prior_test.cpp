// The geographic prior's pure rules: place, ring, factors, domestic test,
// re-weighting and the constrained order.
#include "core/places/geo_prior.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace quillo_core::geo_prior;
using S = StatusKm;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(GeoPriorPlace, ValidityAndRing) {
    struct Case {
        const char* name;
        std::optional<double> lat, lon;
        bool valid;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Both coordinates have to be near zero for a point to be refused as null island, so 0, 0.5 is
    // a place. The tolerance covers at least the 0.0000002 used here.
    for (const Case& c : std::initializer_list<Case>{
             {"null island is no place", 0.0000001, -0.0000002, false},
             {"on the equator", 0.0, 0.5, true},
             {"on the meridian", 0.5, 0.0, true},
             {"poles and date line", -90.0, 180.0, true},
             {"latitude beyond the pole", 90.0001, 10.0, false},
             {"longitude beyond the date line", 10.0, -180.0001, false},
             {"missing longitude", 10.0, std::nullopt, false},
             {"missing latitude", std::nullopt, 10.0, false},
             {"not a number", std::nan(""), 10.0, false},
             {"infinite", 10.0, inf, false},
         }) {
        EXPECT_EQ(Place::make(c.lat, c.lon, std::nullopt).has_value(), c.valid) << c.name;
    }

    struct Ring {
        std::optional<std::int64_t> accuracy;
        std::int32_t ring;
    };
    // Accuracy is in metres and one cell counts as 111 km, rounded up: 500,000 / 111,000 is 4.5,
    // giving 5. The result stays between 1 and 12, so missing, zero and negative accuracies give 1
    // and 10,000 km, which would be 91, gives 12.
    for (const Ring& r : std::initializer_list<Ring>{{std::nullopt, 1},
                                                     {0, 1},
                                                     {-5000, 1},
                                                     {1, 1},
                                                     {111'000, 1},
                                                     {111'001, 2},
                                                     {500'000, 5},
                                                     {10'000'000, 12}}) {
        Place p{r.accuracy, 10, 10};
        EXPECT_EQ(p.ring(), r.ring) << (r.accuracy ? *r.accuracy : -1);
    }
    EXPECT_EQ(cell_key(0.5, 0.5), kNullCell);
    // Coordinates are floored, not truncated: -0.5 belongs to cell -1, one row (361) and one
    // column (1) below the null cell. Truncation would merge the cells on both sides of zero.
    EXPECT_EQ(cell_key(-0.5, -0.5), kNullCell - 362);
    EXPECT_EQ(cell_key(49.3, -123.1), (49 + 90) * 361 + (-124 + 180));
}

TEST(GeoPriorStatus, FactorsAndBadges) {
    // Single-precision factors widened to double, as stored verdicts were
    // always computed.
    EXPECT_EQ(status_factor(GeoStatus::present), 1.0);
    EXPECT_EQ(status_factor(GeoStatus::domestic), 1.0);
    EXPECT_EQ(status_factor(GeoStatus::distant), 0.3333333432674408);
    EXPECT_EQ(status_factor(GeoStatus::unlikely), 0.3333333432674408);
    // The square root of one third: two such dampings amount to one distant factor.
    EXPECT_EQ(status_factor(GeoStatus::unbadged_damped), 0.5773502588272095);
    EXPECT_EQ(status_badge(GeoStatus::unbadged_damped), std::nullopt);
    EXPECT_EQ(status_badge(GeoStatus::domestic), "domestic");
    EXPECT_FALSE(status_keeps_km(GeoStatus::domestic));
    EXPECT_TRUE(status_keeps_km(GeoStatus::present));
}

// The species is trimmed and compared as a whole without regard to case, so the subspecies name
// does not match by its prefix. Canis lupus counts as domestic unless the breed is wolf; that
// exception trims both strings but is case-sensitive, which is why "Wolf" still gives a domestic
// animal.
TEST(GeoPriorDomestic, Names) {
    struct Case {
        const char* name;
        std::optional<std::string> breed;
        bool domestic;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"Felis catus", std::nullopt, true},
             {"  felis CATUS\t", std::nullopt, true},
             {"Vicugna pacos", std::nullopt, true},
             {"Canis lupus", std::nullopt, true},
             {"Canis lupus", "husky", true},
             {"Canis lupus", " wolf ", false},
             {" Canis lupus ", "wolf", false},
             // The wolf exception holds only for the name written exactly so.
             {"canis lupus", "wolf", true},
             {"Canis lupus", "Wolf", true},
             {"Canis lupus familiaris", std::nullopt, false},
             {"Haliaeetus leucocephalus", std::nullopt, false},
             {"", std::nullopt, false},
         }) {
        std::optional<std::string_view> b;
        if (c.breed) b = *c.breed;
        EXPECT_EQ(is_domestic(c.name, b), c.domestic) << c.name << " / " << c.breed.value_or("-");
    }
}

TEST(GeoPriorReweight, Table) {
    using W = std::vector<std::tuple<float, GeoStatus, double>>;
    // Present and distant at equal scores: 1 : 1/3.
    W w = {{0.5f, GeoStatus::present, 0}, {0.5f, GeoStatus::distant, 500}};
    // The weights are 0.5 and about 0.167, so after division by their sum the scores are about
    // 0.75 and 0.25. The 500 km has no part in it.
    reweight(w);
    EXPECT_EQ(std::get<0>(w[0]), static_cast<float>(0.5 / (0.5 + 0.5 * 0.3333333432674408)));
    EXPECT_EQ(std::get<0>(w[1]), static_cast<float>(0.5 * 0.3333333432674408 / (0.5 + 0.5 * 0.3333333432674408)));

    // A negative or NaN score weighs nothing; the rest still sums to 1.
    W neg = {{-0.2f, GeoStatus::present, 0}, {kNaN, GeoStatus::present, 0}, {0.4f, GeoStatus::unbadged_damped, 0}};
    reweight(neg);
    EXPECT_EQ(std::get<0>(neg[0]), 0.0f);
    EXPECT_EQ(std::get<0>(neg[1]), 0.0f);
    // Dividing by the sum cancels the damping when a single candidate has weight, so 0.4 becomes 1
    // despite its factor of 0.577.
    EXPECT_EQ(std::get<0>(neg[2]), 1.0f);

    // Degenerate sums leave the scores alone.
    for (W keep : {W{{0.f, GeoStatus::present, 0}, {0.f, GeoStatus::distant, 0}},
                   W{{-1.f, GeoStatus::present, 0}},
                   W{{std::numeric_limits<float>::infinity(), GeoStatus::present, 0}, {0.5f, GeoStatus::present, 0}}}) {
        W before = keep;
        // A zero sum would divide by zero and an infinite one would turn the infinite score into
        // NaN; in both cases the input has to come back unchanged.
        reweight(keep);
        EXPECT_EQ(keep, before);
    }
    W empty;
    reweight(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(GeoPriorOrder, Table) {
    // Statuses decide who may rise: present and domestic candidates can, the other three cannot.
    // The distance is 0 throughout, so the cases turn on status and scores alone.
    const S P{GeoStatus::present, 0}, D{GeoStatus::distant, 0}, U{GeoStatus::unlikely, 0},
        N{GeoStatus::unbadged_damped, 0}, H{GeoStatus::domestic, 0};
    struct Case {
        const char* name;
        std::vector<float> base, next;
        std::vector<S> st;
        std::vector<std::size_t> order;
    };
    for (const Case& c : std::vector<Case>{
             {"empty", {}, {}, {}, {}},
             {"one", {0.3f}, {0.9f}, {U}, {0}},
             {"ratio 2: a present second rises", {0.6f, 0.3f}, {0.4f, 0.6f}, {U, P}, {1, 0}},
             {"ratio 3.5: the first stays", {0.7f, 0.2f}, {0.1f, 0.9f}, {U, P}, {0, 1}},
             {"ratio exactly 3 is still one run", {0.75f, 0.25f}, {0.1f, 0.9f}, {U, P}, {1, 0}},
             {"a distant candidate never rises", {0.5f, 0.4f}, {0.2f, 0.8f}, {P, D}, {0, 1}},
             {"unbadged never rises", {0.5f, 0.4f}, {0.2f, 0.8f}, {P, N}, {0, 1}},
             {"domestic rises", {0.5f, 0.4f}, {0.2f, 0.8f}, {U, H}, {1, 0}},
             {"an equal score does not rise", {0.5f, 0.4f}, {0.5f, 0.5f}, {U, P}, {0, 1}},
             {"classifier order first, stable on ties", {0.2f, 0.5f, 0.2f}, {0.2f, 0.5f, 0.2f}, {U, U, U}, {1, 0, 2}},
             {"rises through several", {0.4f, 0.3f, 0.2f}, {0.1f, 0.2f, 0.7f}, {D, P, P}, {2, 1, 0}},
             {"a rise stops at the run's start", {0.9f, 0.2f, 0.15f}, {0.01f, 0.2f, 0.79f}, {U, U, P}, {0, 2, 1}},
             {"a zero score starts its own run", {0.5f, 0.0f}, {0.0f, 1.0f}, {U, P}, {0, 1}},
             {"NaN stays where it stands", {kNaN, 0.5f}, {0.5f, 0.5f}, {U, U}, {0, 1}},
         }) {
        // Candidates are first sorted by base score, then split into runs where the ratio exceeds
        // 3; inside a run an eligible one climbs past lower next scores. With base 0.9, 0.2, 0.15
        // the first ratio is 4.5, so candidate 2 with 0.79 passes candidate 1 but not candidate 0,
        // giving 0, 2, 1.
        EXPECT_EQ(constrained_order(c.base, c.next, c.st), c.order) << c.name;
    }
}

TEST(GeoPriorCandidates, StoredListIsRead) {
    auto r = candidate_pairs(R"([{"catalogId":7,"confidence":0.85,"commonName":"A"},
        {"catalogId":7,"commonName":"B"},{"catalogId":8,"confidence":0.1,"commonName":""},
        {"catalogId":1.5},{"catalogId":"9"},{"catalogId":18446744073709551615},{"confidence":1},3,
        {"catalogId":-4,"confidence":0.2}])");
    ASSERT_TRUE(r);
    using Pairs = std::vector<std::pair<std::int64_t, float>>;
    // Entries keep their order and duplicates, and a missing confidence reads as 0. An id that is
    // fractional, a string, too large for a signed 64-bit integer or absent drops its entry, as
    // does the bare 3; a negative id is accepted.
    EXPECT_EQ(r->pairs, (Pairs{{7, 0.85f}, {7, 0.f}, {8, 0.1f}, {-4, 0.2f}}));
    // The first common name for an id wins, and an empty one is not recorded.
    EXPECT_EQ(r->common_names, (std::map<std::int64_t, std::string>{{7, "A"}}));
    EXPECT_FALSE(candidate_pairs("{}"));
    EXPECT_FALSE(candidate_pairs("not json"));
    // An empty array is a valid list with no candidates, unlike an object or unparsable text,
    // which give no result at all.
    EXPECT_TRUE(candidate_pairs("[]")->pairs.empty());
}

}  // namespace
