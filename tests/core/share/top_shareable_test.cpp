/*
 * Checks how top_shareable picks one detection box per photo, scores it and returns the photos
 * best first. The test asks an empty database, then calls library() to insert five photos with six
 * boxes, and compares ids, names and scores in order. Two further calls on the same rows cover the
 * limit and the session filter, so a change to the inserted data touches those checks too.
 */
#include "core/share/top_shareable.h"

#include "support/migrated_db.h"

namespace share = quillo_core::share;

namespace {

class TopShareableTest : public ::testing::Test, public quillo_test::MigratedDb {
protected:
    // ASSERT_TRUE needs a void function, and a failure leaves exec alone, not its caller; the
    // printed SQL tells which statement broke.
    void exec(const std::string& sql) { ASSERT_TRUE(c.exec(sql)) << sql; }
    void library() {
        const std::string fox =
            R"([{"label":"Vulpes vulpes","commonName":"Red fox","taxonomy":{"genus":"Vulpes","species":"vulpes"}}])";
        const std::string owl =
            R"([{"label":"Strix aluco","commonName":"Tawny owl","taxonomy":{"genus":"Strix","species":"aluco"}}])";
        exec("INSERT INTO images (id, lr_id, shot_type, country, captured_at) VALUES "
             "(1, 'p_a', 'full', 'France', '2024-01-02 03:04:05'), (2, 'p_b', 'closeup', NULL, NULL), "
             "(3, 'p_c', NULL, NULL, NULL), (4, 'p_d', 'FULL', NULL, NULL), (5, 'p_e', 'Closeup', NULL, NULL)");
        // Focus counts in hundredths. Box 2 scores 0.45 * 0.8 + 0.25 * 0.5 + 0.3 = 0.785 and beats
        // box 3 of the same photo, whose focus of 100 gives 0.45 and whose rarity gives nothing.
        exec(fmt::format(
            "INSERT INTO detections (id, image_id, session_id, state, validated_species, candidates, focus_score, "
            "iucn_rarity_score) VALUES "
            "(1, 1, 1, 'rejected', NULL, '{0}', 60, 0.4),"             // rejected boxes compete too
            "(2, 2, 1, 'validated', 'Strix aluco (Chouette hulotte)', '{1}', 80, 0.5),"
            "(3, 2, 1, NULL, NULL, '{0}', 100, 0.0),"                  // the weaker box of p_b
            "(4, 3, 1, NULL, NULL, NULL, NULL, NULL),"
            "(5, 4, 7, NULL, NULL, '{0}', 60, 0.4),"
            "(6, 5, 1, 'validated', '(Owl)', NULL, 0, 0)",
            fox, owl));
    }
};

TEST_F(TopShareableTest, BestBoxPerPhotoRankedThenCut) {
    auto empty = share::top_shareable(c, std::nullopt, 12);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    library();
    auto got = share::top_shareable(c, std::nullopt, 12);
    ASSERT_TRUE(got) << got.error().to_string();
    struct Want {
        const char* id;
        std::optional<std::string> species, sci;
        float score;
    };
    // The text '(Owl)' has nothing before its parentheses, so p_e gets a common name but no
    // scientific one.
    const std::vector<Want> want = {
        {"p_b", "Chouette hulotte", "Strix aluco", 0.45f * 0.8f + 0.25f * 0.5f + 0.2f + 0.1f},
        {"p_a", "Red fox", "Vulpes vulpes", 0.45f * 0.6f + 0.25f * 0.4f + 0.14f},
        {"p_d", "Red fox", "Vulpes vulpes", 0.45f * 0.6f + 0.25f * 0.4f + 0.14f},  // equal score: by id
        {"p_e", "Owl", std::nullopt, 0.2f + 0.1f},
        {"p_c", std::nullopt, std::nullopt, 0.06f},
    };
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].id);
        const auto& s = (*got)[i];
        EXPECT_EQ(s.photo_id, want[i].id);
        EXPECT_EQ(s.species, want[i].species);
        EXPECT_EQ(s.sci, want[i].sci);
        EXPECT_FLOAT_EQ(s.share_score, want[i].score);
    }
    EXPECT_EQ((*got)[1].country, "France");
    EXPECT_EQ((*got)[1].captured_at, "2024-01-02 03:04:05");

    auto two = share::top_shareable(c, std::nullopt, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    // Box 5 alone belongs to session 7, which leaves p_d as the sole photo.
    auto session = share::top_shareable(c, 7, 12);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->size(), 1u);
    EXPECT_EQ(session->front().photo_id, "p_d");
}

}  // namespace
