// Planning many boxes from facts read in one statement must decide exactly
// what planning each box from its own reads decides: same action, same
// keywords-written value, for every shape of stored box a batch meets.
#include "core/keywords/plan_validate.h"

#include <gtest/gtest.h>

#include <map>

#include "core/keywords/review_planning_fixture.h"
#include "core/store/detections.h"

namespace {

using namespace quillo_core::keywords;
namespace store = quillo_core::store;

using quillo_test::kBewick;
using quillo_test::kSwan;
// Serves as both the stored label and the decided species. FactsAreTheStoredColumns spells the
// same text out in its SQL, so the two must change together.
constexpr const char* kDog = "Canis lupus (domestic dog)";

class PlanValidateKnown : public quillo_test::ReviewPlanning {};

TEST_F(PlanValidateKnown, FactsReadTogetherPlanAsBoxByBox) {
    // An SQL assignment spliced into several rows below. It stands for a swan whose regional form
    // has been confirmed.
    const std::string bewick = fmt::format("validated_form = '{}'", kBewick);
    struct Case {
        const char* name;
        const char* lr_id;  // "" for a photo without one
        const char* label;
        std::string assignments;
        // The species being decided now, which may differ from both the label and the stored
        // validated_species.
        const char* species;
        bool write;
    };
    // The map below keeps pointers into this array, so it has to outlive the comparison loop.
    const Case cases[] = {
        {"first validation, written now", "fp:a", "Parus major", "", "Parus major", true},
        {"first validation, not written", "fp:b", "Parus major", "", "Parus major", false},
        {"same species, written before", "fp:c", "Parus major",
         "state = 'validated', validated_species = 'Parus major', keywords_written = TRUE", "Parus major", true},
        {"new species over written keywords", "fp:d", "Parus major",
         "state = 'validated', validated_species = 'Parus major', keywords_written = TRUE", "Felis catus", false},
        {"swan with its confirmed form", "fp:e", kSwan,
         fmt::format("state = 'validated', validated_species = '{}', {}", kSwan, bewick), kSwan, true},
        {"swan with a blank form", "fp:f", kSwan,
         fmt::format("state = 'validated', validated_species = '{}', validated_form = '  '", kSwan), kSwan, true},
        {"form dropped by a new species", "fp:g", kSwan,
         fmt::format("state = 'validated', validated_species = '{}', {}, keywords_written = TRUE", kSwan, bewick),
         "Parus major", true},
        {"dog with a probable breed", "fp:h", kDog, "breed = 'beagle', breed_prob = 0.9", kDog, true},
        {"dog with an unlikely breed", "fp:i", kDog, "breed = 'beagle', breed_prob = 0.1", kDog, true},
        {"dog the breed classifier saw as a wolf", "fp:j", kDog, "breed = 'wolf', breed_prob = 0.9", kDog, true},
        {"breed kept on a box that is no dog", "fp:k", "Parus major", "breed = 'beagle', breed_prob = 0.9",
         "Parus major", true},
        {"photo without an identifier", "", "Parus major", "", "Parus major", true},
    };
    // Finds the case again from a box's id, because the loop over the facts assumes nothing about
    // the order they come back in.
    std::map<std::int64_t, const Case*> of_box;
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) {
        // Each case gets a photo of its own, so the only sibling that can hold back a removal is
        // the great tit added below. In fp:d, for example, the great tit becomes a cat while that
        // sibling still needs the great tit's names.
        const auto image = photo(c.lr_id);
        const auto id = box(image, c.label, c.assignments);
        // A second box on the photo, validated and written, whose keywords
        // a change of species must keep.
        box(image, "Parus major", "state = 'validated', validated_species = 'Parus major', keywords_written = TRUE");
        of_box[id] = &c;
        ids.push_back(id);
    }
    ids.push_back(999999);  // no such box: absent from the facts

    // Read once, before any planning. The loop stores no decision, so these facts keep matching
    // the rows that plan_validate_detail reads for itself.
    auto facts = store::box_plan_facts(m.c, ids);
    ASSERT_TRUE(facts) << facts.error().to_string();
    // Thirteen ids go in and twelve facts must come out. The loop visits only what came back, so
    // without this check a box missing from the facts would go unnoticed.
    ASSERT_EQ(facts->size(), std::size(cases));
    // Shared by all boxes and both detail levels on purpose: an entry left by one box must not
    // change the plan of the next. The swan with its confirmed form and the swan with a blank one
    // put this to the test.
    ThesaurusPathMemo memo;
    for (const auto& f : *facts) {
        // The sibling boxes were not asked for, so at() throws if one of them, or any other
        // unexpected id, turns up.
        const Case& c = *of_box.at(f.decision.id);
        SCOPED_TRACE(c.name);
        for (const auto detail : {KeywordDetail::Full, KeywordDetail::Simple}) {
            auto one = plan_validate_detail(m.c, f.decision.id, std::string(c.species), c.write, &*tax, "en", detail);
            auto known = plan_validate_known(m.c, f, c.species, c.write, &*tax, "en", detail, memo);
            ASSERT_TRUE(one) << one.error().to_string();
            ASSERT_TRUE(known) << known.error().to_string();
            // Compared before the early continue, since the keywords-written value counts even
            // when there is no action.
            EXPECT_EQ(known->second, one->second);
            ASSERT_EQ(known->first.has_value(), one->first.has_value());
            if (!one->first) continue;
            // The lists are compared one by one so that a failure names the part that differs; the
            // comparison of whole actions follows.
            EXPECT_EQ(known->first->add_lineage, one->first->add_lineage);
            EXPECT_EQ(known->first->remove_names, one->first->remove_names);
            EXPECT_EQ(known->first->add_paths, one->first->add_paths);
            EXPECT_EQ(known->first->remove_paths, one->first->remove_paths);
            EXPECT_EQ(*known->first, *one->first);
        }
        // One box planned from its facts, as a single decision plans it,
        // with the species and without (taking the species back).
        for (const auto detail : {KeywordDetail::Full, KeywordDetail::Simple})
            for (const std::optional<std::string>& species : {std::optional<std::string>(c.species),
                                                               std::optional<std::string>()}) {
                SCOPED_TRACE(species ? "with the species" : "without a species");
                auto one = plan_validate_detail(m.c, f.decision.id, species, c.write, &*tax, "en", detail);
                // Takes the species as an optional and needs no memo. Without a species, only
                // boxes with a validated species and written keywords can act, here fp:c, fp:d and
                // fp:g; for the others both planners must agree on no action.
                auto stored = plan_validate_facts(m.c, f, species, c.write, &*tax, "en", detail);
                ASSERT_TRUE(one) << one.error().to_string();
                ASSERT_TRUE(stored) << stored.error().to_string();
                EXPECT_EQ(stored->second, one->second);
                ASSERT_EQ(stored->first.has_value(), one->first.has_value());
                if (one->first) EXPECT_EQ(*stored->first, *one->first);
            }
    }
}

// The facts are the columns as DuckDB holds them: NULLs stay NULLs, the
// photo's identifier comes from its own row, the breed's probability is the
// single-precision value stored.
TEST_F(PlanValidateKnown, FactsAreTheStoredColumns) {
    const auto named = photo("fp:named");
    const auto unnamed = photo("");
    // The form 'x' belongs to no species: the facts must carry the stored text as it is, without
    // judging it.
    const auto dog = box(named, kDog,
                         "state = 'validated', validated_species = 'Canis lupus (domestic dog)', "
                         "keywords_written = TRUE, breed = 'beagle', breed_prob = 0.7, validated_form = 'x'");
    const auto bare = box(unnamed, "Parus major", "candidates = NULL, state = NULL");
    // Listed in the reverse of their creation; the lookups below accept either order.
    const std::int64_t ids[] = {bare, dog};
    auto facts = store::box_plan_facts(m.c, ids);
    ASSERT_TRUE(facts) << facts.error().to_string();
    ASSERT_EQ(facts->size(), 2u);
    const auto& d = (*facts)[0].decision.id == dog ? (*facts)[0] : (*facts)[1];
    const auto& b = (*facts)[0].decision.id == bare ? (*facts)[0] : (*facts)[1];
    EXPECT_EQ(d.decision.image_id, named);
    EXPECT_EQ(d.decision.validated_species, std::optional<std::string>(kDog));
    EXPECT_EQ(d.decision.state, "validated");
    EXPECT_TRUE(d.decision.keywords_written);
    EXPECT_EQ(d.lr_id, std::optional<std::string>("fp:named"));
    EXPECT_EQ(d.validated_form, std::optional<std::string>("x"));
    EXPECT_EQ(d.breed.breed, std::optional<std::string>("beagle"));
    // An exact comparison works because both sides are 0.7 rounded to a float, about 0.69999999;
    // the double 0.7 would not equal it.
    EXPECT_EQ(d.breed.breed_prob, std::optional<float>(0.7f));
    // Candidates and state are the exceptions among the NULLs: they read as an empty JSON list and
    // an empty string, while the optional columns below stay without a value.
    EXPECT_EQ(b.decision.candidates, "[]");
    EXPECT_EQ(b.decision.state, "");
    EXPECT_FALSE(b.decision.validated_species);
    EXPECT_FALSE(b.decision.keywords_written);
    // The photo made with an empty identifier must show none at all; an optional holding an empty
    // string would fail here.
    EXPECT_FALSE(b.lr_id);
    EXPECT_FALSE(b.validated_form);
    EXPECT_FALSE(b.breed.breed);
    EXPECT_FALSE(b.breed.breed_prob);

    // No ids is a valid request that succeeds with no facts, not an error.
    auto none = store::box_plan_facts(m.c, std::span<const std::int64_t>{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
