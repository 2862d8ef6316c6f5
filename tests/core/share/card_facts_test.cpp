#include "core/share/card_facts.h"

#include "support/migrated_db.h"

namespace share = quillo_core::share;
using nlohmann::json;
using quillo_tauri::server::CardScope;

namespace {

constexpr const char* kEagle = "Haliaeetus leucocephalus";
constexpr const char* kFox = "Vulpes vulpes";

std::string cands(std::string_view genus, std::string_view epithet) {
    return fmt::format(R"([{{"label":"{} {}","score":0.9,"taxonomy":{{"genus":"{}","species":"{}"}}}}])", genus, epithet,
                       genus, epithet);
}

// Eagles on a and b, foxes on a, c and d; d holds the first dated fox, a the
// first eagle. Country texts differ in case, spaces and accents.
class CardFactsTest : public ::testing::Test, public quillo_test::MigratedDb {
protected:
    void SetUp() override {
        exec("INSERT INTO images (id, lr_id, captured_at, country) VALUES "
             "(1, 'a', '2020-01-01 10:00:00', 'France'), (2, 'b', '2021-05-01 09:00:00', ' france '), "
             "(3, 'c', NULL, 'ÖSTERREICH'), (4, 'd', '2019-03-03 08:00:00', 'österreich'), "
             "(5, 'e', '2022-01-01 00:00:00', NULL), (6, 'f', '2018-01-01 00:00:00', 'France')");
        const std::string eagle = cands("Haliaeetus", "leucocephalus"), fox = cands("Vulpes", "vulpes");
        box(1, 1, eagle, 0.1, 0.1, "NULL", "'Unknown'", "'acceptable'");
        box(2, 1, fox, 0.2, 0.2, "NULL", "'net'", "NULL");
        box(3, 2, eagle, 0.2, 0.2, "0.0", "NULL", "NULL");
        box(4, 2, eagle, 0.2, 0.2, "1.0", "NULL", "NULL");
        box(5, 3, fox, 0.2, 0.2, "NULL", "'net'", "NULL");
        box(6, 4, fox, 0.2, 0.2, "NULL", "'net'", "NULL");
        // A confirmed box without any species.
        exec("INSERT INTO detections (id, image_id, state, bbox_w, bbox_h, aesthetics_score) VALUES (7, 5, 'validated', 0.3, 0.3, 0.5)");
        // f: rejected, below the floor, and without anything identifying it.
        exec(fmt::format("INSERT INTO detections (id, image_id, state, candidates, bbox_w, bbox_h) VALUES "
                         "(8, 6, 'rejected', '{}', 0.5, 0.5)", eagle));
        exec(fmt::format("INSERT INTO detections (id, image_id, candidates, rtdetr_confidence, bbox_w, bbox_h) VALUES "
                         "(9, 6, '{}', 0.1, 0.5, 0.5)", eagle));
        exec("INSERT INTO detections (id, image_id, candidates, bbox_w, bbox_h) VALUES (10, 6, '[]', 0.5, 0.5)");
    }
    void exec(const std::string& sql) { ASSERT_TRUE(c.exec(sql)) << sql; }
    void box(int id, int image, const std::string& candidates, double w, double h, const char* aesthetics,
             const char* label, const char* advanced) {
        exec(fmt::format("INSERT INTO detections (id, image_id, candidates, bbox_w, bbox_h, rtdetr_confidence, "
                         "aesthetics_score, focus_label, focus_label_advanced) VALUES ({}, {}, '{}', {}, {}, 0.9, {}, {}, {})",
                         id, image, candidates, w, h, aesthetics, label, advanced));
    }
    json facts(const std::vector<std::string>& ids, const std::vector<std::string>& hints = {}) {
        return share::card_facts_value(c, ids, hints, 0.5f)["facts"];
    }
};

std::vector<std::string> names(const json& j) { return j.get<std::vector<std::string>>(); }

TEST_F(CardFactsTest, ChoosesOneBoxPerPhotoAndScoresItAgainstTheLibrary) {
    struct Case {
        const char* name;
        std::string id;
        std::string hint;
        double library, country, quality, first;
        std::vector<std::string> missing;
    };
    // Eagles: 2 photos (library 1 − ln 2 / ln 500); foxes: 3. Counted photos
    // per country: france 2, österreich 2, none 1 (f counts nowhere).
    const std::vector<Case> cases = {
        {"largest box without a hint", "a", "", 0.823, 0.6, 0.4, 0.0, {"iucn"}},
        {"hinted species; unknown label falls back to the advanced one", "a", kEagle, 0.888, 0.6, 0.2, 1.0,
         {"iucn"}},
        {"hint matching no box", "a", "Nope nope", 0.823, 0.6, 0.4, 0.0, {"iucn"}},
        {"equal areas: the later box", "b", "", 0.888, 0.6, 0.6, 0.0, {"iucn"}},
        {"undated photo; country in capitals with an accent", "c", "", 0.823, 0.6, 0.4, 0.0, {"iucn", "first"}},
        {"the species' first dated photo", "d", "", 0.823, 0.6, 0.4, 1.0, {"iucn"}},
        {"no species, no country", "e", "", 0.0, 0.0, 0.3, 0.0, {"iucn", "library", "country", "first"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const json f = facts({k.id}, {k.hint});
        ASSERT_TRUE(f.contains(k.id)) << f.dump();
        const json& card = f[k.id];
        EXPECT_DOUBLE_EQ(card["factors"]["library"].get<double>(), k.library);
        EXPECT_DOUBLE_EQ(card["factors"]["country"].get<double>(), k.country);
        EXPECT_DOUBLE_EQ(card["factors"]["quality"].get<double>(), k.quality);
        EXPECT_DOUBLE_EQ(card["factors"]["first"].get<double>(), k.first);
        EXPECT_EQ(names(card["missing"]), k.missing);
    }
}

TEST_F(CardFactsTest, RequestsWithoutAnswers) {
    EXPECT_EQ(facts({}), json::object());
    EXPECT_EQ(facts({"", "  "}), json::object());
    // Every box of f is rejected, below the floor or unidentified.
    EXPECT_EQ(facts({"f", "zz"}), json::object());
    // The same id twice: the later occurrence (no hint) decides.
    const json twice = facts({"a", "a"}, {kEagle, " "});
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_DOUBLE_EQ(twice["a"]["factors"]["quality"].get<double>(), 0.4);
    // Blank ids take no hint position: the hint belongs to the retained id.
    const json blank_first = facts({" ", "a"}, {kEagle});
    EXPECT_DOUBLE_EQ(blank_first["a"]["factors"]["quality"].get<double>(), 0.2);
}

TEST_F(CardFactsTest, OnlyTheFirst120IdsAreScored) {
    std::string values;
    for (int i = 0; i < 130; ++i) values += fmt::format("{}({}, 'q{:03}')", i ? "," : "", 100 + i, i);
    exec("INSERT INTO images (id, lr_id) VALUES " + values);
    exec(fmt::format("INSERT INTO detections (id, image_id, candidates, bbox_w, bbox_h) SELECT id, id, '{}', 0.1, 0.1 "
                     "FROM images WHERE id >= 100", cands("Vulpes", "vulpes")));
    std::vector<std::string> ids;
    for (int i = 0; i < 130; ++i) ids.push_back(fmt::format("q{:03}", i));
    const json f = facts(ids);
    EXPECT_EQ(f.size(), 120u);
    EXPECT_TRUE(f.contains("q119"));
    EXPECT_FALSE(f.contains("q120"));
}

TEST_F(CardFactsTest, AMalformedCandidatesTextElsewhereLeavesEveryCardWhole) {
    // f counts nowhere (see above); a box of it whose text is not JSON is as
    // unidentified as its empty list, and must not fail the other cards.
    exec("INSERT INTO detections (id, image_id, candidates, bbox_w, bbox_h) VALUES (11, 6, '{bad', 0.5, 0.5)");
    const json f = facts({"a", "d"});
    ASSERT_TRUE(f.contains("a") && f.contains("d")) << f.dump();
    EXPECT_DOUBLE_EQ(f["a"]["factors"]["library"].get<double>(), 0.823);
    EXPECT_DOUBLE_EQ(f["d"]["factors"]["library"].get<double>(), 0.823);
    EXPECT_DOUBLE_EQ(f["d"]["factors"]["first"].get<double>(), 1.0);
    EXPECT_EQ(names(f["a"]["missing"]), std::vector<std::string>{"iucn"});
    CardScope scope;
    scope.species = {kEagle, kFox};
    EXPECT_EQ(share::first_seen_value(c, scope, 0.5f),
              (json{{"firstSeen", {{kEagle, "2020-01-01 10:00:00"}, {kFox, "2019-03-03 08:00:00"}}}}));
}

TEST_F(CardFactsTest, FirstSeenCoversAllTime) {
    CardScope scope;
    EXPECT_EQ(share::first_seen_value(c, scope, 0.5f), (json{{"firstSeen", json::object()}}));
    scope.species = {kEagle, kFox};
    scope.from = "2021-01-01";
    scope.to = "2021-12-31";
    EXPECT_EQ(share::first_seen_value(c, scope, 0.5f),
              (json{{"firstSeen", {{kEagle, "2020-01-01 10:00:00"}, {kFox, "2019-03-03 08:00:00"}}}}));
    // f's eagle of 2018 is rejected or below the floor; at a floor of 0 the
    // unrejected one counts.
    EXPECT_EQ(share::first_seen_value(c, scope, 0.0f)["firstSeen"][kEagle], "2018-01-01 00:00:00");
}

}  // namespace
