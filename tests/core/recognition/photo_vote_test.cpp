#include "core/recognition/photo_vote.h"

#include <cmath>

#include <gtest/gtest.h>

using namespace quillo_core::photo_vote;

namespace {

// A 4-value embedding at `angle` radians from the first axis: two animals
// are at cosine cos(a1 - a2).
std::vector<float> at_angle(double angle) {
    return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)), 0, 0};
}

Animal animal(std::string cls, double angle, std::vector<std::pair<std::string, float>> cands, float margin,
              bool dog = false) {
    return Animal{std::move(cls), at_angle(angle), std::move(cands), margin, dog};
}

// Three sure harriers and one unsure box whose second candidate is theirs.
std::vector<Animal> harriers(float unsure_own, float unsure_second, std::string unsure_class = "bird") {
    std::vector<Animal> a;
    for (double ang : {0.0, 0.1, 0.2})
        a.push_back(animal("bird", ang, {{"Circus cyaneus", 0.9f}, {"Circus hudsonius", 0.1f}}, 0.2f));
    a.push_back(animal(unsure_class, 0.15, {{"Circus hudsonius", unsure_own}, {"Circus cyaneus", unsure_second}}, 0.02f));
    return a;
}

}  // namespace

TEST(PhotoVote, UnsureBoxFollowsItsNeighbours) {
    // 0.1 + 3 x 0.9 = 2.8 >= 3 x 0.5: the unsure box switches to its second candidate.
    auto d = decide(harriers(0.5f, 0.1f));
    ASSERT_EQ(d.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d[i], VoteDecision::Keep()) << i;
    EXPECT_EQ(d[3], VoteDecision::Switch(1, 3, 3));

    // 0.1 + 2.7 = 2.8 < 3 x 0.95: not enough.
    auto none = decide(harriers(0.95f, 0.1f));
    for (const auto& x : none) EXPECT_TRUE(x.keep);
}

TEST(PhotoVote, WhoMayVoteAndListen) {
    struct Case {
        const char* name;
        std::vector<Animal> animals;
    };
    auto other_class = harriers(0.5f, 0.1f, "mammal");
    auto far = harriers(0.5f, 0.1f);
    far[3].embedding = at_angle(1.2);  // cosine to the others below 0.8
    auto wide = harriers(0.5f, 0.1f);
    wide[3].margin = 0.05f;
    auto dog = harriers(0.5f, 0.1f);
    dog[3].via_dog_prototype = true;
    auto two = harriers(0.5f, 0.1f);
    two.erase(two.begin(), two.begin() + 2);
    auto one_neighbour = harriers(0.5f, 0.1f);
    one_neighbour[0].class_ = "fish";
    one_neighbour[1].class_ = "fish";
    for (const auto& c : std::vector<Case>{{"other class", other_class},
                                           {"no similar box", far},
                                           {"margin too wide", wide},
                                           {"dog prototype", dog},
                                           {"two boxes", two},
                                           {"group of two", one_neighbour}}) {
        for (const auto& x : decide(c.animals)) EXPECT_TRUE(x.keep) << c.name;
    }
}

TEST(PhotoVote, NamesAndPasses) {
    EXPECT_EQ(vote_name("Canis lupus (Wolf)"), "Canis lupus");
    EXPECT_EQ(vote_name("  Canis lupus  (Dog)"), "Canis lupus");
    EXPECT_EQ(vote_name("Canis lupus(Dog)"), "Canis lupus(Dog)");
    EXPECT_EQ(vote_name("Parus major"), "Parus major");

    // Box 0 sees only boxes 1 and 2; they also see two sure boxes 3 and 4.
    // First pass: box 0 follows 1 and 2 onto B while they move to A; the
    // second pass takes box 0 back to A. Every animal reads only the choices
    // of the previous pass.
    std::vector<Animal> a{animal("bird", -0.6, {{"A", 0.1f}, {"B", 0.05f}}, 0.0f),
                          animal("bird", 0.0, {{"B", 0.2f}, {"A", 0.15f}}, 0.01f),
                          animal("bird", 0.0, {{"B", 0.2f}, {"A", 0.15f}}, 0.01f),
                          animal("bird", 0.6, {{"A", 0.9f}, {"B", 0.05f}}, 0.5f),
                          animal("bird", 0.6, {{"A", 0.9f}, {"B", 0.05f}}, 0.5f)};
    auto d = decide(a);
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[0], VoteDecision::Keep());
    EXPECT_EQ(d[1], VoteDecision::Switch(1, 4, 4));
    EXPECT_EQ(d[2], VoteDecision::Switch(1, 4, 4));
    EXPECT_TRUE(d[3].keep && d[4].keep);
    VoteParams one;
    one.passes = 0;  // counts as one pass
    auto d1 = decide(a, one);
    EXPECT_EQ(d1[0], VoteDecision::Switch(1, 0, 2));
    EXPECT_EQ(d1[1], VoteDecision::Switch(1, 3, 4));
}
