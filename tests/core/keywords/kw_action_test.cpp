/*
 * Checks the rules that decide which species a box stands for and which keywords or thesaurus
 * paths may be removed or added, then the database reads that supply them. The rule tests work on
 * plain values. The reader tests build photos and detections through the planning fixture and feed
 * what they read back into the species rule. Both reader tests end by hiding tables behind
 * temporary views, so the checks that need real rows have to come first. The two kinds of read
 * differ on failure: the single-row readers return nothing, while the read of a photo's boxes
 * returns an error.
 */
#include "core/keywords/kw_action.h"

#include <gtest/gtest.h>

#include "core/keywords/planning_fixture.h"
#include "core/store/detections.h"

namespace {

using namespace quillo_core::keywords;
using quillo_core::store::KeywordBoxes;
using V = std::vector<std::string>;
using Paths = std::vector<ThesaurusPath>;

TEST(KeywordAction, EffectiveSpecies) {
    struct Case {
        const char* name;
        const char* candidates;
        std::optional<std::string> validated;
        const char* state;
        std::optional<std::string> species;
    };
    // Two different labels show where a result came from: "Parus major" can only be the first
    // candidate, "Canis lupus" the validated text.
    const char* two = R"([{"label": "Parus major"}, {"label": "Canis lupus"}])";
    // The validated text counts only in the exact states "validated" and "overridden", and only
    // when it is not empty. Otherwise the first candidate decides alone: if it has no usable label
    // the answer is nothing, even when the second one has "Parus major". Unreadable candidates do
    // no harm to a box whose validated text counts.
    const Case cases[] = {
        {"validated", two, "Canis lupus", "validated", "Canis lupus"},
        {"overridden", two, "Felis catus", "overridden", "Felis catus"},
        {"validated without a species", two, "", "validated", "Parus major"},
        {"validated with no species text", two, std::nullopt, "validated", "Parus major"},
        {"rejected keeps its first candidate", two, "Canis lupus", "rejected", "Parus major"},
        {"to review", two, "Canis lupus", "to_review", "Parus major"},
        {"state compared exactly", two, "Canis lupus", "Validated", "Parus major"},
        {"empty label is a species", R"([{"label": ""}])", std::nullopt, "to_review", ""},
        {"first candidate without a label", R"([{"name": "x"}, {"label": "Parus major"}])", std::nullopt,
         "to_review", std::nullopt},
        {"label not a string", R"([{"label": 3}])", std::nullopt, "to_review", std::nullopt},
        {"no candidates", "[]", std::nullopt, "to_review", std::nullopt},
        {"not an array", R"({"label": "Parus major"})", std::nullopt, "to_review", std::nullopt},
        {"not JSON", "[{label", std::nullopt, "rejected", std::nullopt},
        {"not JSON but validated", "[{label", "Parus major", "validated", "Parus major"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(effective_species(c.candidates, c.validated, c.state), c.species);
    }
}

TEST(KeywordAction, KeptRuleFoldsFullUnicodeCase) {
    KeepSet keep;
    keep.insert_all(V{"Épervier d'Europe", "Aves", "STRASSE"});
    struct Case {
        const char* name;
        bool kept;
    };
    // Both sides are lower-cased and then compared whole, without trimming. "STRASSE" becomes
    // "strasse", while "straße" stays as it is and so does not match.
    const Case cases[] = {
        {"Aves", true},
        {"aves", true},
        {"AVES", true},
        {"épervier d'europe", true},  // É and é differ beyond ASCII
        {"ÉPERVIER D'EUROPE", true},
        {"strasse", true},
        {"straße", false},  // lower-casing is not case folding
        {"Ave", false},
        {"Aves ", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kept(keep, c.name), c.kept);
    }
    // Order is preserved, and both spellings of the kept name drop out.
    EXPECT_EQ(not_kept(V{"Canis", "aves", "Parus", "AVES"}, keep), (V{"Canis", "Parus"}));
    EXPECT_FALSE(kept(KeepSet{}, "Aves"));
}

TEST(KeywordAction, SamePathRule) {
    struct Case {
        const char* name;
        ThesaurusPath a, b;
        bool same;
    };
    // Paths match level by level and must have equal length, so a parent is not the same as its
    // child. Only ASCII letters ignore case here, unlike the kept rule, which also matches "É"
    // with "é".
    const Case cases[] = {
        {"equal", {"Birds", "Tits"}, {"Birds", "Tits"}, true},
        {"ASCII case", {"BIRDS", "tits"}, {"Birds", "Tits"}, true},
        {"non-ASCII case differs", {"Oiseaux", "Mésange"}, {"Oiseaux", "MÉSANGE"}, false},
        {"prefix", {"Birds"}, {"Birds", "Tits"}, false},
        {"longer", {"Birds", "Tits", "Great Tit"}, {"Birds", "Tits"}, false},
        {"order", {"Tits", "Birds"}, {"Birds", "Tits"}, false},
        {"both empty", {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(same_path(c.a, c.b), c.same);
        // The rule has to be symmetric, so each pair is also tried the other way round.
        EXPECT_EQ(same_path(c.b, c.a), c.same);
    }
    // Of these four, only the first equals a path to spare. {"Mammals"} does not protect
    // {"Mammals", "Dogs"}, and the deeper {"Birds", "tits", "x"} stays in the list as well.
    const Paths remove = {{"Birds", "Tits"}, {"Birds", "Eagles"}, {"Mammals", "Dogs"}, {"Birds", "tits", "x"}};
    EXPECT_EQ(without_same_paths(remove, Paths{{"birds", "TITS"}, {"Mammals"}}),
              (Paths{{"Birds", "Eagles"}, {"Mammals", "Dogs"}, {"Birds", "tits", "x"}}));
    EXPECT_EQ(without_same_paths(remove, Paths{}), remove);

    Paths into = {{"A", "B"}};
    // Appending compares exactly, not by the same-path rule: {"a", "b"} is added beside {"A",
    // "B"}. The second {"C"} is skipped because the first is already in the list by then.
    append_new_paths(into, Paths{{"a", "b"}, {"A", "B"}, {"C"}, {"C"}});
    EXPECT_EQ(into, (Paths{{"A", "B"}, {"a", "b"}, {"C"}}));
}

class KeywordReaders : public quillo_test::PlanningDb {};

TEST_F(KeywordReaders, PriorDetectionAndPhotoIdentifier) {
    auto img = photo("p1");
    // Without the extra SQL assignments the box keeps its column defaults, which is how the NULL
    // cases below arise.
    auto bare = detection(img);
    auto full = detection(img, "state = 'validated', validated_species = 'Parus major', keywords_written = TRUE, "
                               "candidates = " + candidates("Parus major"));
    auto p = prior_detection(m.c, bare);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->image_id, img);
    EXPECT_EQ(p->candidates, "[]");  // NULL candidates
    EXPECT_EQ(p->validated_species, std::nullopt);
    EXPECT_EQ(p->state, "to_review");
    EXPECT_FALSE(p->keywords_written);  // NULL
    p = prior_detection(m.c, full);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->validated_species, "Parus major");
    EXPECT_TRUE(p->keywords_written);
    EXPECT_EQ(p->state, "validated");
    EXPECT_EQ(effective_species(p->candidates, p->validated_species, p->state), "Parus major");

    EXPECT_EQ(prior_detection(m.c, full + 100), std::nullopt);
    EXPECT_EQ(lr_id_for_image(m.c, img), "p1");
    EXPECT_EQ(lr_id_for_image(m.c, photo("")), std::nullopt);  // NULL lr_id
    EXPECT_EQ(lr_id_for_image(m.c, img + 100), std::nullopt);

    // A failed read reads as nothing: the planners then plan nothing.
    ASSERT_TRUE(m.c.exec("CREATE TEMP VIEW detections AS SELECT 1 AS nothing"));
    // A temporary view hides the table of the same name and lacks its columns, so the queries fail
    // although the rows for full and img still exist.
    ASSERT_TRUE(m.c.exec("CREATE TEMP VIEW images AS SELECT 1 AS nothing"));
    EXPECT_EQ(prior_detection(m.c, full), std::nullopt);
    EXPECT_EQ(lr_id_for_image(m.c, img), std::nullopt);
}

TEST_F(KeywordReaders, DecisionsOfAPhotoBySelection) {
    auto img = photo("p1");
    auto other = photo("p2");
    auto review = detection(img);
    // Rejected yet written: this box shows that the written selections go by the flag, whatever
    // the state.
    auto written = detection(img, "keywords_written = TRUE, state = 'rejected'");
    auto validated = detection(img, "state = 'validated'");
    auto overridden = detection(img, "state = 'overridden', keywords_written = FALSE");
    auto rejected = detection(img, "state = 'rejected'");
    // Fits each of the selections but belongs to another photo, so it must not turn up in any
    // result.
    detection(other, "state = 'validated', keywords_written = TRUE");
    // EXPECT_TRUE does not stop the test, so the result is checked again before it is
    // dereferenced. The ids keep the order of the read, which the comparisons below rely on.
    auto ids = [&](KeywordBoxes which, std::vector<std::int64_t> leave_out) {
        auto r = quillo_core::store::keyword_decisions_of_image(m.c, img, which, leave_out);
        EXPECT_TRUE(r) << r.error().to_string();
        std::vector<std::int64_t> out;
        if (r)
            for (const auto& d : *r) out.push_back(d.id);
        return out;
    };
    using I = std::vector<std::int64_t>;
    EXPECT_EQ(ids(KeywordBoxes::all, {}), (I{review, written, validated, overridden, rejected}));
    // An id to leave out that matches no box, such as 999, has no effect.
    EXPECT_EQ(ids(KeywordBoxes::all, {written, rejected, 999}), (I{review, validated, overridden}));
    EXPECT_EQ(ids(KeywordBoxes::written, {}), (I{written}));
    // Overridden counts as validated here, even with keywords_written = FALSE. The untouched box
    // and the one that is rejected but unwritten stay out.
    EXPECT_EQ(ids(KeywordBoxes::written_or_validated, {}), (I{written, validated, overridden}));
    EXPECT_EQ(ids(KeywordBoxes::written_or_validated, {validated}), (I{written, overridden}));

    // Unlike the single-row readers, a failed read of a photo's boxes is an
    // error: its callers protect those boxes' keywords.
    ASSERT_TRUE(m.c.exec("CREATE TEMP VIEW detections AS SELECT 1 AS nothing"));
    EXPECT_FALSE(quillo_core::store::keyword_decisions_of_image(m.c, img, KeywordBoxes::all));
}

}  // namespace
