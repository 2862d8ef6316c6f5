#include "core/keywords/plan_validate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/keywords/review_planning_fixture.h"

namespace {

using namespace quillo_core::keywords;
using quillo_core::Result;
using V = std::vector<std::string>;
using Paths = std::vector<ThesaurusPath>;

const V kGreatTit = {"Animalia", "Chordata", "Aves", "Passeriformes", "Paridae", "Parus", "Parus major", "Great Tit"};
const V kCat = {"Animalia", "Chordata", "Mammalia", "Carnivora", "Felidae", "Felis", "Felis catus", "Domestic Cat"};

bool holds(const V& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class PlanValidate : public quillo_test::ReviewPlanning {
protected:
    Result<std::pair<std::optional<KwAction>, bool>> plan(std::int64_t id, std::optional<std::string> species,
                                                          bool write, std::string_view spec = "en",
                                                          KeywordDetail detail = KeywordDetail::Full) {
        return plan_validate_detail(m.c, id, species, write, &*tax, spec, detail);
    }
};

// The decision table of a box alone on its photo: when an action comes, what
// it writes and what the box's keywords-written value becomes.
TEST_F(PlanValidate, WhenAValidationActs) {
    struct Case {
        const char* name;
        const char* assignments;  // the box as stored
        std::optional<std::string> species;
        bool write;
        bool action;
        bool adds;
        bool removes;
        bool written_after;
    };
    const Case cases[] = {
        {"first validation, written now", "", "Parus major", true, true, true, false, true},
        {"first validation, not written", "", "Parus major", false, false, false, false, false},
        {"new species, never written, not written now", "state = 'validated', validated_species = 'Parus major'",
         "Felis catus", false, false, false, false, false},
        // The old keywords must follow the new species.
        {"new species over written keywords, write off",
         "state = 'validated', validated_species = 'Parus major', keywords_written = TRUE", "Felis catus", false,
         true, true, true, true},
        {"same species again, written", "state = 'validated', validated_species = 'Parus major', "
                                        "keywords_written = TRUE",
         "Parus major", true, true, true, false, true},
        {"same species, write off, stays written",
         "state = 'validated', validated_species = 'Parus major', keywords_written = TRUE", "Parus major", false,
         false, false, false, true},
        // A box never validated was never written under another species.
        {"to review with written keywords, new species", "keywords_written = TRUE", "Felis catus", true, true,
         true, false, true},
        {"rejection of written keywords",
         "state = 'validated', validated_species = 'Parus major', keywords_written = TRUE", std::nullopt, false,
         true, false, true, false},
        {"rejection, write on, of written keywords",
         "state = 'validated', validated_species = 'Parus major', keywords_written = TRUE", std::nullopt, true,
         true, false, true, false},
        {"rejection of unwritten keywords", "state = 'validated', validated_species = 'Parus major'", std::nullopt,
         true, false, false, false, false},
        {"rejection of a box written without a validated species", "keywords_written = TRUE", std::nullopt, true,
         false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = photo(fmt::format("fp:{}", c.name));
        const auto id = box(image, "Parus major", c.assignments);
        auto r = plan(id, c.species, c.write);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->first.has_value(), c.action);
        EXPECT_EQ(r->second, c.written_after);
        if (!r->first) continue;
        const KwAction& a = *r->first;
        EXPECT_EQ(a.lr_id, fmt::format("fp:{}", c.name));
        EXPECT_EQ(!a.add_lineage.empty(), c.adds);
        if (c.adds) {
            EXPECT_EQ(a.add_lineage, c.species == "Parus major" ? kGreatTit : kCat);
        }
        EXPECT_EQ(!a.remove_names.empty(), c.removes);
        EXPECT_EQ(a.marks_written, c.adds);
    }
}

TEST_F(PlanValidate, MissingRowsGiveNoAction) {
    auto r = plan(424242, "Parus major", true);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->first);
    EXPECT_FALSE(r->second);
    // Without an lr_id there is nowhere to deliver; written stays as it was.
    const auto nameless = photo("");
    for (bool was : {false, true}) {
        const auto id = box(nameless, "Parus major", was ? "keywords_written = TRUE" : "");
        r = plan(id, "Felis catus", true);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->first);
        EXPECT_EQ(r->second, was);
    }
}

// An override removes every name the old species could have written in any
// written language and shape, except the names of the new lineage and those
// the photo's other counted boxes need.
TEST_F(PlanValidate, OverrideRemovesOnlyWhatNoOtherBoxNeeds) {
    const auto image = photo("fp:a");
    const auto a = written(image, "Parus major");
    written(image, quillo_test::kSwan);
    auto r = plan(a, "Felis catus", false);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->first);
    const auto& names = r->first->remove_names;
    for (const char* gone : {"Great Tit", "great tit", "Mésange charbonnière", "Parus major",
                             "Parus", "Paridae", "Passeriformes", "major"})
        EXPECT_TRUE(holds(names, gone)) << gone;
    // Aves is the swan's; Animalia and Chordata are the cat's and the swan's.
    for (const char* stays : {"Aves", "Animalia", "Chordata"}) EXPECT_FALSE(holds(names, stays)) << stays;
    EXPECT_EQ(r->first->add_lineage, kCat);
    EXPECT_TRUE(r->first->marks_written);
    EXPECT_TRUE(r->second);
}

// The worked case: A, validated as the swan, becomes a cat; C is a swan too,
// B a great tit. Everything the swan wrote stays, its thesaurus path
// included; had C been of another species, the swan's names and path go.
TEST_F(PlanValidate, AnotherBoxOfTheOldSpeciesKeepsItsKeywords) {
    for (const bool c_is_swan : {true, false}) {
        SCOPED_TRACE(c_is_swan ? "C a swan" : "C a cat");
        const auto image = photo(c_is_swan ? "fp:swans" : "fp:one-swan");
        const auto a = written(image, quillo_test::kSwan);
        written(image, "Parus major");
        written(image, c_is_swan ? quillo_test::kSwan : "Felis catus");
        auto r = plan(a, "Felis catus", false);
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(r->first);
        const KwAction& act = *r->first;
        EXPECT_EQ(act.add_lineage, kCat);
        EXPECT_TRUE(act.add_paths.empty());  // the cat has no thesaurus path
        if (c_is_swan) {
            EXPECT_TRUE(act.remove_names.empty()) << ::testing::PrintToString(act.remove_names);
            EXPECT_TRUE(act.remove_paths.empty());
        } else {
            for (const char* gone : {"Tundra Swan", "tundra swan", "Cygnus", "Anatidae", "Cygne siffleur"})
                EXPECT_TRUE(holds(act.remove_names, gone)) << gone;
            EXPECT_FALSE(holds(act.remove_names, "Aves"));  // the great tit's
            EXPECT_EQ(act.remove_paths, Paths{quillo_test::kSwanPath});
        }
        EXPECT_TRUE(r->second);
    }
}

// Validating as a mapped species adds the user's path; the form-specific
// path comes only with the stored form of the same species.
TEST_F(PlanValidate, ThesaurusPathsOfTheNewSpecies) {
    const auto image = photo("fp:p");
    const auto same = box(image, quillo_test::kSwan,
                          fmt::format("state = 'validated', validated_species = '{}', validated_form = '{}'",
                                      quillo_test::kSwan, quillo_test::kBewick));
    auto r = plan(same, quillo_test::kSwan, true);
    ASSERT_TRUE(r && r->first);
    EXPECT_EQ(r->first->add_paths, (Paths{quillo_test::kBewickPath, quillo_test::kSwanPath}));
    const auto other = box(image, "Parus major",
                           fmt::format("state = 'validated', validated_species = 'Parus major', validated_form = '{}'",
                                       quillo_test::kBewick));
    r = plan(other, quillo_test::kSwan, true);
    ASSERT_TRUE(r && r->first);
    EXPECT_EQ(r->first->add_paths, Paths{quillo_test::kSwanPath});
}

// A stored form goes with its species when the decision is stored, so the
// new species is named without it, even where the form fits the new label
// too (the wolf's forms fit the dog): the form's names go, none come back.
TEST_F(PlanValidate, ANewSpeciesIsNamedWithoutTheOldOnesForm) {
    const auto id = box(photo("fp:w"), "Canis lupus",
                        "state = 'validated', validated_species = 'Canis lupus', "
                        "validated_form = 'Canis lupus arctos', keywords_written = TRUE");
    auto r = plan(id, "Canis lupus (domestic dog)", false);
    ASSERT_TRUE(r && r->first);
    const KwAction& a = *r->first;
    EXPECT_EQ(a.add_lineage.back(), "Domestic Dog");
    for (const char* gone : {"Canis lupus arctos", "Arctic Wolf"}) {
        EXPECT_FALSE(holds(a.add_lineage, gone)) << gone;
        EXPECT_TRUE(holds(a.remove_names, gone)) << gone;
    }
    EXPECT_TRUE(a.marks_written);
    // The same species again keeps its form.
    r = plan(id, "Canis lupus", true);
    ASSERT_TRUE(r && r->first);
    EXPECT_TRUE(holds(r->first->add_lineage, "Canis lupus arctos"));
}

// A simple lineage starts with the animal group's label: its other written
// forms go, the label itself stays.
TEST_F(PlanValidate, SimpleDetailRemovesTheGroupLabelInOtherLanguages) {
    const auto image = photo("fp:s");
    const auto id = box(image, "Parus major");
    auto r = plan(id, "Parus major", true, "en", KeywordDetail::Simple);
    ASSERT_TRUE(r && r->first);
    const KwAction& a = *r->first;
    ASSERT_FALSE(a.add_lineage.empty());
    EXPECT_EQ(a.add_lineage.front(), "Birds");
    EXPECT_TRUE(holds(a.remove_names, "Oiseaux"));
    EXPECT_TRUE(holds(a.remove_names, "Vögel"));
    EXPECT_FALSE(holds(a.remove_names, "Birds"));
    EXPECT_FALSE(holds(a.remove_names, "Great Tit"));
}

// A name differing only in case from one another box needs stays: the
// former name Parus oldus writes the great tit's names, as the other box does.
TEST_F(PlanValidate, NamesAnotherBoxNeedsInAnyCaseStay) {
    const auto image = photo("fp:c");
    const auto a = written(image, "Parus oldus");
    written(image, "Parus major");
    auto r = plan(a, std::nullopt, false);
    ASSERT_TRUE(r) << r.error().to_string();
    if (r->first) {
        for (const char* stays : {"Great Tit", "great tit", "Parus", "Paridae"})
            EXPECT_FALSE(holds(r->first->remove_names, stays)) << stays;
    }
    EXPECT_FALSE(r->second);
}

// When the photo's other boxes cannot be read, nothing is planned that could
// take off their keywords: the planner fails rather than plan without them.
// A box whose own row cannot be read is not a box that is not there: the
// plan fails, so the decision is not stored with its keywords unplanned.
TEST_F(PlanValidate, AFailedReadOfTheBoxItselfIsAnError) {
    const auto id = written(photo("fp:own"), "Parus major");
    for (const std::optional<std::string>& species : {std::optional<std::string>("Felis catus"),
                                                      std::optional<std::string>()}) {
        SCOPED_TRACE(species.value_or("rejection"));
        break_reads_of_others(-1);
        auto r = plan(id, species, true);
        mend_reads();
        EXPECT_FALSE(r);
        r = plan(id, species, true);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(r->first);
    }
}

TEST_F(PlanValidate, AFailedReadOfTheOtherBoxesIsAnError) {
    const auto image = photo("fp:f");
    const auto a = written(image, "Parus major");
    written(image, "Parus major");
    struct Case {
        const char* name;
        std::optional<std::string> species;
        bool write;
    };
    const Case cases[] = {
        {"override", "Felis catus", false},
        {"rejection", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        break_reads_of_others(a);
        auto r = plan(a, c.species, c.write);
        mend_reads();
        EXPECT_FALSE(r);
        // Read as they are, the twin keeps every great tit name.
        r = plan(a, c.species, c.write);
        ASSERT_TRUE(r) << r.error().to_string();
        if (r->first) {
            EXPECT_FALSE(holds(r->first->remove_names, "Great Tit"));
        }
    }
    // A validation that removes nothing does not read the other boxes.
    break_reads_of_others(a);
    auto r = plan(a, "Parus major", true);
    mend_reads();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->first && r->first->remove_names.empty());
}

}  // namespace
