/*
 * Tests the steps that lead from the detections of a photo stack to shared species tracks. Pure
 * helpers come first: labels, mean embeddings, link scores and the matching of boxes to tracks,
 * which is checked against an exhaustive search. plan_tracks is then run on small hand-made
 * scenes, where scores, gaps, labels and crowding decide the outcome. The last tests average
 * confidences over several views and read detections with their stored embeddings from a migrated
 * database.
 */
#include "core/stacks/stack_species/stack_species.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/stacks/stack_species/embeddings.h"
#include "tests/support/migrated_db.h"

using namespace quillo_core;
using namespace quillo_core::stack_species;
using Kind = TrackPlan::Kind;

namespace {

// Builds a detection with one candidate label. Embedded ones share the vector {1, 0}, so
// differences between tracking scenes come from boxes, frames, labels and flags, not from the
// embeddings.
MemberDet det(std::int64_t id, std::int64_t image, Corners box, std::string label = "Ardea alba",
              bool manual = false, bool embedded = true) {
    MemberDet d;
    d.id = id;
    d.image_id = image;
    d.bbox = box;
    d.manual = manual;
    d.candidates = nlohmann::json::array({{{"label", label}, {"confidence", 0.5}}}).dump();
    if (embedded) d.embedding = std::vector<float>{1, 0};
    return d;
}

// Corners holds left, top, right, bottom, not a width and height: sq(1, 0) is {1, 0, 2, 1}.
Corners sq(float x, float y, float side = 1) { return {x, y, x + side, y + side}; }

// Every matching as choices per box (-1 first, then the columns in order),
// keeping the first one of the greatest sum.
std::pair<float, std::vector<int>> brute(const std::vector<std::vector<float>>& s, std::size_t k) {
    const std::size_t n = s.size();
    std::vector<int> cur(n, -1), best_pick;
    // Starts below zero so that the matching that picks nothing, with sum 0, is recorded as well.
    float best = -1;
    std::function<void(std::size_t, std::size_t, float)> go = [&](std::size_t i, std::size_t used, float sum) {
        if (i == n) {
            // The strict comparison keeps the earliest of equal sums. With two boxes and one
            // column scoring 0.5 for both, {-1, 0} is reached before {0, -1}, so the later box
            // gets the column.
            if (sum > best) best = sum, best_pick = cur;
            return;
        }
        cur[i] = -1;
        go(i + 1, used, sum);
        // Bit j of used marks column j as taken, so no two boxes share one. A score of zero is no
        // link and is never picked.
        for (std::size_t j = 0; j < k; ++j)
            if (!(used & (1u << j)) && s[i][j] > 0) {
                cur[i] = int(j);
                go(i + 1, used | (1u << j), sum + s[i][j]);
            }
        cur[i] = -1;
    };
    go(0, 0, 0);
    return {best, best_pick};
}

}  // namespace

TEST(StackSpecies, SmallHelpers) {
    // In SQL, IN (NULL) holds for no row, so an empty list can still be placed in such a
    // condition.
    EXPECT_EQ(id_list(std::vector<std::int64_t>{}), "NULL");
    EXPECT_EQ(id_list(std::vector<std::int64_t>{7, 12}), "7,12");
    EXPECT_EQ(top_label(R"([{"label":"Ardea alba"},{"label":"x"}])"), "Ardea alba");
    // No candidates, a label that is not a string and text that is not JSON give no label instead
    // of an exception.
    EXPECT_EQ(top_label("[]"), std::nullopt);
    EXPECT_EQ(top_label(R"([{"label":5}])"), std::nullopt);
    EXPECT_EQ(top_label("not json"), std::nullopt);

    // The plain mean is (0.5, 0.5); scaled to length 1 it becomes (0.707, 0.707).
    const auto m = mean_embedding(std::vector<std::vector<float>>{{1, 0}, {0, 1}});
    ASSERT_TRUE(m);
    EXPECT_NEAR((*m)[0], std::sqrt(0.5), 1e-6);
    EXPECT_NEAR((*m)[1], std::sqrt(0.5), 1e-6);
    // Opposite vectors average to zero, which has no direction to scale. Unequal lengths, an empty
    // list and vectors without values give no mean either.
    EXPECT_EQ(mean_embedding(std::vector<std::vector<float>>{{1, 0}, {-1, 0}}), std::nullopt);
    EXPECT_EQ(mean_embedding(std::vector<std::vector<float>>{{1, 0}, {1}}), std::nullopt);
    EXPECT_EQ(mean_embedding(std::vector<std::vector<float>>{}), std::nullopt);
    EXPECT_EQ(mean_embedding(std::vector<std::vector<float>>{{}}), std::nullopt);
}

// The overlapping pairs score 1 + IoU: 2 for identical boxes, 1.5 for an IoU of 0.5. Boxes that do
// not overlap can still link by nearness, with 0.5 for touching squares and 0 once they are two
// sides apart.
TEST(StackSpecies, LinkScores) {
    EXPECT_FLOAT_EQ(link_score(sq(0, 0), sq(0, 0)), 2.0f);
    // Squares of side 1 shifted by 1/3: intersection 2/3, union 4/3.
    EXPECT_NEAR(link_score(sq(0, 0), sq(1.0f / 3, 0)), 1.5f, 1e-6);
    // IoU 0.2: intersection 1/3 of a side... a shift of 2/3 gives 1/3 ÷ 5/3.
    EXPECT_NEAR(link_score(sq(0, 0), sq(2.0f / 3, 0)), 1.2f, 1e-5);
    EXPECT_FLOAT_EQ(link_score(sq(0, 0), sq(1, 0)), 0.5f);
    EXPECT_FLOAT_EQ(link_score(sq(0, 0), sq(2, 0)), 0.0f);
    // Boxes without area have an empty union, so the score must come out as 0 and not as NaN.
    EXPECT_FLOAT_EQ(link_score({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0f);
    // A box six times as large two frames on is no continuation.
    EXPECT_GT(gap_inconsistency(std::nullopt, {0, sq(0, 0)}, sq(0, 0, 2.5f), 2), 1.8f);
    // Without an earlier position the box is expected to stay where it was. With one, the motion
    // is extended: from x = 0 at frame 0 and x = 1 at frame 1, frame 3 is predicted at 1 + 2 · 1 =
    // 3.
    EXPECT_NEAR(gap_inconsistency(std::nullopt, {0, sq(0, 0)}, sq(0, 0), 2), 0.0f, 1e-6);
    // Moving one unit per frame: predicted two frames on.
    EXPECT_NEAR(gap_inconsistency(std::pair<std::size_t, Corners>{0, sq(0, 0)}, {1, sq(1, 0)}, sq(3, 0), 3), 0.0f,
                1e-5);
}

// Compares the picks as well as the sums, because equal sums are frequent with so few score levels
// and the tie rule decides which box continues a track. The fixed seed makes a failing round
// repeatable.
TEST(StackSpecies, TheMatchingIsTheBestOneWithItsTieRules) {
    std::mt19937 rng(110);
    for (int round = 0; round < 3000; ++round) {
        // k may be 0, in which case the boxes all stay unmatched with -1.
        const std::size_t n = 1 + rng() % 6, k = rng() % 7;
        std::vector<std::vector<float>> s(n, std::vector<float>(k));
        // Quarter steps keep sums exact, so ties are true ties.
        for (auto& row : s)
            for (auto& v : row) v = 0.25f * static_cast<float>(rng() % 5);
        const auto picks = best_matching(s, k);
        const auto [want_sum, want] = brute(s, k);
        float sum = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (picks[i] >= 0) sum += s[i][picks[i]];
        ASSERT_EQ(sum, want_sum) << round;
        ASSERT_EQ(picks, want) << round;
    }
}

TEST(StackSpecies, TracksFollowBoxesAcrossFrames) {
    // Image ids in frame order. Gaps are counted in this list, so images 10 and 13 are three
    // frames apart.
    const std::vector<std::int64_t> frames{10, 11, 12, 13, 14};
    // The numbers in want are indexes into boxes, not detection ids: {0, 3} means the first and
    // fourth box listed.
    struct Case {
        const char* name;
        std::vector<MemberDet> boxes;
        std::vector<TrackPlan> want;
    };
    // A box alone gives Single, several linked boxes give Mean, and one box whose label counts as
    // a dog makes the whole track Held. The label may have spaces around it or a bracket right
    // after the name, but "Canis lupus-x" does not count. In the equal-score case both boxes have
    // IoU 1/3 with the first and score 1.33; in the next one 1.82 beats 1.25.
    const std::vector<Case> cases = {
        {"one bird, one dog-like wolf label that does not hold",
         {det(1, 10, sq(0, 0)), det(2, 11, sq(0.1f, 0), "Canis lupus-x"), det(3, 12, sq(0.2f, 0))},
         {{Kind::Mean, {0, 1, 2}}}},
        {"a dog holds the track",
         {det(1, 10, sq(0, 0)), det(2, 11, sq(0, 0), " Canis lupus familiaris ")},
         {{Kind::Held, {0, 1}}}},
        {"Canis lupus(wolf) holds", {det(1, 10, sq(0, 0)), det(2, 11, sq(0, 0), "Canis lupus(wolf)")},
         {{Kind::Held, {0, 1}}}},
        {"two birds apart",
         {det(1, 10, sq(0, 0)), det(2, 10, sq(10, 0)), det(3, 11, sq(10.1f, 0)), det(4, 11, sq(0.1f, 0))},
         {{Kind::Mean, {0, 3}}, {Kind::Mean, {1, 2}}}},
        {"manual and unembedded boxes take no part",
         {det(1, 10, sq(0, 0)), det(2, 11, sq(0, 0), "Ardea alba", true), det(3, 12, sq(0, 0), "Ardea alba", false, false)},
         {{Kind::Single, {0}}}},
        {"four frames back is too far",
         {det(1, 10, sq(0, 0)), det(2, 14, sq(0, 0))},
         {{Kind::Single, {0}}, {Kind::Single, {1}}}},
        {"three frames back still links", {det(1, 10, sq(0, 0)), det(2, 13, sq(0, 0))}, {{Kind::Mean, {0, 1}}}},
        {"a much larger box after a gap does not link",
         {det(1, 10, sq(0, 0)), det(2, 12, sq(0, 0, 2.5f))},
         {{Kind::Single, {0}}, {Kind::Single, {1}}}},
        {"a much larger box on the next frame links",
         {det(1, 10, sq(0, 0)), det(2, 11, sq(0, 0, 2.5f))},
         {{Kind::Mean, {0, 1}}}},
        {"equal scores: the later box takes the track",
         {det(1, 10, sq(1, 0)), det(2, 11, sq(0.5f, 0)), det(3, 11, sq(1.5f, 0))},
         {{Kind::Mean, {0, 2}}, {Kind::Single, {1}}}},
        {"the higher score wins",
         {det(1, 10, sq(1, 0)), det(2, 11, sq(1.1f, 0)), det(3, 11, sq(1.6f, 0))},
         {{Kind::Mean, {0, 1}}, {Kind::Single, {2}}}},
    };
    for (const auto& c : cases) {
        const auto got = plan_tracks(frames, c.boxes);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

// Two separate limits give no plan at all: too many boxes in one frame, even if they lie far
// apart, and too large a share of frames with overlapping boxes.
TEST(StackSpecies, CrowdedStacksAreNotTracked) {
    const std::vector<std::int64_t> frames{1, 2, 3, 4, 5};
    std::vector<MemberDet> thirteen;
    for (int i = 0; i < 13; ++i) thirteen.push_back(det(i, 3, sq(float(i) * 5, 0)));
    EXPECT_EQ(plan_tracks(frames, thirteen), std::nullopt);
    // Four overlapping boxes crowd a frame; three such frames of five.
    auto flock = [](std::int64_t frame, std::int64_t base) {
        std::vector<MemberDet> out;
        // Steps of 0.5 with side 1 make neighbours overlap by half, an IoU of 1/3.
        for (int i = 0; i < 4; ++i) out.push_back(det(base + i, frame, sq(float(i) * 0.5f, 0)));
        return out;
    };
    std::vector<MemberDet> boxes;
    // Twelve boxes in total but only four per frame, so the refusal comes from the crowded frames
    // and not from the limit tested above.
    for (std::int64_t f : {1, 2, 3}) {
        auto fl = flock(f, f * 10);
        boxes.insert(boxes.end(), fl.begin(), fl.end());
    }
    EXPECT_EQ(plan_tracks(frames, boxes), std::nullopt);
    // Keeps the flocks of frames 1 and 2, four boxes each.
    boxes.resize(8);  // two crowded frames of five
    EXPECT_TRUE(plan_tracks(frames, boxes));
}

TEST(StackSpecies, ConfidenceIsTheMeanOverTheViews) {
    std::vector<bioclip::SpeciesResult> results(2);
    results[0].label = "Ardea alba";
    results[0].catalogId = 4;
    results[1].label = "Ardea cinerea";
    results[1].catalogId = 9;
    const std::vector<std::string> views = {
        R"([{"label":"Ardea alba","confidence":0.9,"catalogId":4},{"label":"Ardea cinerea","confidence":0.3}])",
        R"([{"label":"Ardea alba","confidence":0.6},{"label":"Ardea cinerea","catalogId":3,"confidence":0.8}])",
        R"([{"label":"Egretta garzetta","confidence":0.9}])",
    };
    confidence_from_views(results, views);
    // (0.9 + 0.6 + 0) / 3 = 0.5. A view that does not list the species still counts in the
    // divisor, and a candidate without a catalog id matches by label alone.
    EXPECT_FLOAT_EQ(results[0].confidence, 0.5f);
    // Only the 0.3 of the first view counts: 0.3 / 3 = 0.1.
    EXPECT_FLOAT_EQ(results[1].confidence, 0.1f);  // the catalog id 3 is another species
    results[0].confidence = 0.7f;
    // With no views there is nothing to average, so the earlier confidence stays. An unreadable
    // view does count as one view and brings it down to 0.
    confidence_from_views(results, std::vector<std::string>{});
    EXPECT_FLOAT_EQ(results[0].confidence, 0.7f);
    confidence_from_views(results, std::vector<std::string>{"not json"});
    EXPECT_FLOAT_EQ(results[0].confidence, 0.0f);
}

TEST(StackSpecies, MemberDetsReadBoxesAndTheirStoredEmbeddings) {
    quillo_test::MigratedDb m;
    ASSERT_TRUE(m.c.exec(
        "INSERT INTO detections (id, image_id, candidates, manual, bbox_x, bbox_y, bbox_w, bbox_h) VALUES "
        "(5, 2, NULL, NULL, 0.1, 0.2, 0.3, 0.4), (3, 2, '[{\"label\":\"a\"}]', TRUE, NULL, NULL, NULL, NULL), "
        "(1, 1, '[]', FALSE, 0, 0, 1, 1), (9, 7, '[]', FALSE, 0, 0, 1, 1)"));
    // These values are exact in half precision, so the vectors read back can be compared for
    // equality.
    const std::vector<std::pair<std::int64_t, std::vector<float>>> rows = {{5, {0.5f, -1.0f}}, {1, {2.0f}}};
    ASSERT_TRUE(store_embeddings(m.c, kEmbeddingModel, rows));
    // Detection 3 has an embedding only under a different model name, so it must be read as having
    // none.
    ASSERT_TRUE(store_embeddings(m.c, "another-model", std::vector<std::pair<std::int64_t, std::vector<float>>>{
                                                            {3, {1.0f}}}));
    // The result runs 1, 3, 5, in neither the order of the request nor that of the insert.
    // Detection 9 is left out because its image 7 was not asked for.
    const auto dets = member_dets(m.c, std::vector<std::int64_t>{2, 1});
    ASSERT_TRUE(dets) << dets.error().to_string();
    ASSERT_EQ(dets->size(), 3u);
    EXPECT_EQ((*dets)[0].id, 1);
    EXPECT_EQ((*dets)[0].embedding, (std::vector<float>{2.0f}));
    EXPECT_EQ((*dets)[1].id, 3);
    EXPECT_TRUE((*dets)[1].manual);
    EXPECT_EQ((*dets)[1].embedding, std::nullopt);
    // NULL box columns read as a box of zeros, which link_score rates 0 against another such box.
    EXPECT_EQ((*dets)[1].bbox, (Corners{0, 0, 0, 0}));
    EXPECT_EQ((*dets)[2].id, 5);
    // NULL candidates read as an empty JSON array, so the text can still be parsed.
    EXPECT_EQ((*dets)[2].candidates, "[]");
    EXPECT_EQ((*dets)[2].embedding, (std::vector<float>{0.5f, -1.0f}));
    // The table stores x, y, width and height, while bbox holds corners: 0.1 + 0.3 = 0.4 and 0.2 +
    // 0.4 = 0.6.
    EXPECT_NEAR((*dets)[2].bbox[2], 0.4f, 1e-6);
    EXPECT_NEAR((*dets)[2].bbox[3], 0.6f, 1e-6);
    // An empty list of images is a success with no detections, not an error.
    EXPECT_TRUE(member_dets(m.c, std::vector<std::int64_t>{})->empty());
}
