/*
 * Checks the planners that turn a new form or breed of one detection box into a keyword action:
 * what to add, what to take off, and that the box then counts as written. A plan ends as an error,
 * as an empty optional when no keyword has to change, or as an action. The other boxes of the same
 * photo take part, because a name they still carry must stay. Several tests therefore break a
 * database read on purpose, plan, mend the read and only then check that the plan failed.
 */
#include "core/keywords/plan_form_breed.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/keywords/review_planning_fixture.h"
#include "core/keywords/written_lineages.h"

namespace {

using namespace quillo_core::keywords;
using quillo_core::Result;
using V = std::vector<std::string>;
using Paths = std::vector<ThesaurusPath>;

using quillo_test::kSwan;
// Shares the binomial "Canis lupus" with the wolf; the bracketed part is what leads to the leaf
// "Domestic Dog".
constexpr const char* kDog = "Canis lupus (domestic dog)";

// Matches a whole name exactly, case included.
bool holds(const V& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class PlanForm : public quillo_test::ReviewPlanning {
protected:
    // Holds the taxonomy, the language and the detail fixed, so the tests vary only the form and
    // whether keywords are written now. The Result carries a failed read, and the optional inside
    // it is empty when nothing has to change.
    Result<std::optional<KwAction>> plan(std::int64_t id, std::optional<std::string> form, bool write) {
        return plan_form_detail(m.c, id, form, write, &*tax, "en", KeywordDetail::Full);
    }
    // Builds the SQL assignments of a validated swan. `more` is added behind a comma, so it must
    // not start with one: "keywords_written = TRUE" becomes the third assignment.
    std::string swan(std::string_view more = "") {
        std::string a = fmt::format("state = 'validated', validated_species = '{}'", kSwan);
        if (!more.empty()) a += ", " + std::string(more);
        return a;
    }
};

TEST_F(PlanForm, WhenAFormChangeActs) {
    const std::string northern = fmt::format("validated_form = '{}'", quillo_test::kBewick);
    struct Case {
        const char* name;
        std::string assignments;
        std::optional<std::string> form;
        bool write;
        bool action;
    };
    // Two conditions must both hold for an action. The form, once trimmed, has to differ from the
    // stored one, with blanks counting as no form; and the keywords must be written already or be
    // written now. A new form with neither gives no action, while the same form over written
    // keywords acts even with `write` false.
    const Case cases[] = {
        {"the stored form again", swan(northern + ", keywords_written = TRUE"), quillo_test::kBewick, true,
         false},
        {"the stored form again, padded", swan(northern + ", keywords_written = TRUE"),
         fmt::format("  {} ", quillo_test::kBewick), true, false},
        {"a new form, never written, not written now", swan(), quillo_test::kBewick, false, false},
        {"a new form written now", swan(), quillo_test::kBewick, true, true},
        {"a new form over written keywords", swan("keywords_written = TRUE"), quillo_test::kBewick, false,
         true},
        {"clearing, nothing stored", swan("keywords_written = TRUE"), std::nullopt, true, false},
        {"blanks clear the stored form", swan(northern + ", keywords_written = TRUE"), std::string("   "), false,
         true},
        {"clearing, never written, not written now", swan(northern), std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name is part of the photo's key, so no case finds the box of another on its
        // photo.
        const auto id = box(photo(fmt::format("fp:{}", c.name)), kSwan, c.assignments);
        auto r = plan(id, c.form, c.write);
        ASSERT_TRUE(r) << r.error().to_string();
        // Checked after the ASSERT on `r`, so a failed plan is not mistaken for one with nothing
        // to do.
        EXPECT_EQ(r->has_value(), c.action);
        if (*r) {
            // Also holds for the rows with `write` false, since their keywords were on the photo
            // before.
            EXPECT_TRUE((*r)->marks_written);
        }
    }
}

TEST_F(PlanForm, ANewFormTakesThePlaceOfTheSpeciesLevel) {
    const auto id = box(photo("fp:n"), kSwan, swan());
    auto r = plan(id, quillo_test::kBewick, true);
    ASSERT_TRUE(r && *r);
    const KwAction& a = **r;
    ASSERT_GE(a.add_lineage.size(), 2u);
    // The last name is the leaf, so the form stands directly above it, in the place the species
    // would have had.
    EXPECT_EQ(a.add_lineage[a.add_lineage.size() - 2], quillo_test::kBewick);
    EXPECT_FALSE(holds(a.add_lineage, kSwan));
    EXPECT_TRUE(a.remove_names.empty());  // nothing was written
    EXPECT_TRUE(a.remove_paths.empty());
    // The species is gone from the lineage but not from the thesaurus paths: the form's path comes
    // first, then the path of the species.
    EXPECT_EQ(a.add_paths, (Paths{quillo_test::kBewickPath, quillo_test::kSwanPath}));
}

// Clearing a written form takes off the form's own names and path, unless
// another counted box of the photo carries the same form.
TEST_F(PlanForm, ClearingAWrittenFormRemovesWhatOnlyItNeeded) {
    const std::string form = fmt::format("validated_form = '{}', keywords_written = TRUE", quillo_test::kBewick);
    // Runs the same plan twice, and only the second box makes the difference to what may be
    // removed.
    for (const bool twin : {false, true}) {
        SCOPED_TRACE(twin ? "another box with the form" : "alone");
        const auto image = photo(twin ? "fp:twin" : "fp:alone");
        const auto id = box(image, kSwan, swan(form));
        if (twin) box(image, kSwan, swan(form));
        auto r = plan(id, std::nullopt, false);
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(*r);
        const KwAction& a = **r;
        EXPECT_TRUE(holds(a.add_lineage, kSwan));
        EXPECT_FALSE(holds(a.add_lineage, quillo_test::kBewick));
        // With the form cleared, only the path of the species is left to add, whether or not the
        // other box keeps the form.
        EXPECT_EQ(a.add_paths, Paths{quillo_test::kSwanPath});
        // Names of the new lineage never go, whatever their case.
        for (const auto& n : a.add_lineage) EXPECT_FALSE(holds(a.remove_names, n)) << n;
        // Alone, the form's name goes. With the twin it stays, because the other box still carries
        // it, and the path follows the same rule in the next check.
        EXPECT_EQ(holds(a.remove_names, quillo_test::kBewick), !twin);
        EXPECT_EQ(a.remove_paths, twin ? Paths{} : Paths{quillo_test::kBewickPath});
        EXPECT_TRUE(a.marks_written);
    }
}

TEST_F(PlanForm, AFailedReadOfTheOtherBoxesIsAnError) {
    const auto image = photo("fp:f");
    const auto id = box(image, kSwan, swan("keywords_written = TRUE"));
    box(image, kSwan, swan("keywords_written = TRUE"));
    // The planned box stays readable, so the failure can only come from reading what the other box
    // keeps. Without that answer the planner cannot tell which names may go.
    break_reads_of_others(id);
    auto r = plan(id, quillo_test::kBewick, true);
    // Mended before the check; the outcome is already held in `r`.
    mend_reads();
    EXPECT_FALSE(r);
}

// A box whose own row cannot be read fails the form's plan rather than
// planning no keyword change.
TEST_F(PlanForm, AFailedReadOfTheBoxItselfIsAnError) {
    const auto id = box(photo("fp:own"), kSwan, swan("keywords_written = TRUE"));
    // No box has the id -1, so every box counts as another one and the planned box itself becomes
    // unreadable.
    break_reads_of_others(-1);
    auto r = plan(id, quillo_test::kBewick, true);
    mend_reads();
    EXPECT_FALSE(r);
    // The same call succeeds once the reads work, which ties the failure above to the broken read
    // and not to the box.
    r = plan(id, quillo_test::kBewick, true);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(*r);
}

class PlanBreed : public quillo_test::ReviewPlanning {
protected:
    // The score defaults to 1.0, so a test that does not pass one gets a breed well above the
    // threshold.
    Result<std::optional<KwAction>> plan(std::int64_t id, std::optional<std::string> breed, bool write,
                                         float score = 1.0f) {
        return plan_breed_detail(m.c, id, breed, true, write, &*tax, "en", score, KeywordDetail::Full);
    }
};

TEST_F(PlanBreed, OnlyWolvesAndDogsGetBreeds) {
    struct Case {
        const char* label;
        const char* state;
        bool written;
        bool write;
        bool action;
    };
    // The binomial has to be "Canis lupus" as a whole: "Canis latrans" shares only the genus, and
    // "Canis lupusx" shows that a common prefix is not enough. Beyond that, a box needs either
    // keywords already written or a decided state together with `write`.
    const Case cases[] = {
        {kDog, "validated", false, true, true},
        {"Canis lupus", "overridden", false, true, true},
        {kDog, "validated", false, false, false},
        {kDog, "to_review", false, true, false},  // never written, not decided
        {kDog, "to_review", true, false, true},   // written keywords follow the breed
        {"Canis latrans", "validated", true, true, false},
        {"Canis lupusx", "validated", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} written {} write {}", c.label, c.state, c.written, c.write));
        // All four values go into the key, because the dog's label is used by four rows and two of
        // them differ only in `write`.
        const auto id = box(photo(fmt::format("fp:{}-{}-{}-{}", c.label, c.state, c.written, c.write)), c.label,
                            fmt::format("state = '{}', validated_species = '{}', keywords_written = {}", c.state,
                                        c.label, c.written));
        auto r = plan(id, "labrador retriever", c.write);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->has_value(), c.action);
    }
}

TEST_F(PlanBreed, AFailedReadOfTheBoxItselfIsAnError) {
    const auto id = box(photo("fp:own-dog"), kDog,
                        fmt::format("state = 'validated', validated_species = '{}', keywords_written = TRUE", kDog));
    // As in the form's test, -1 spares no box, so the read of the planned one fails.
    break_reads_of_others(-1);
    auto r = plan(id, "labrador retriever", true);
    mend_reads();
    EXPECT_FALSE(r);
    r = plan(id, "labrador retriever", true);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(*r);
}

TEST_F(PlanBreed, TheBreedKeywordEndsTheDogsLineage) {
    struct Case {
        const char* name;
        std::optional<std::string> breed;
        float score;
        std::optional<std::string> last;  // the breed keyword, when one is added
    };
    // The threshold is inclusive: a score of 0.3 still adds the breed and 0.29 does not. Without a
    // breed keyword the box still gets its lineage, so these rows expect an action too.
    const Case cases[] = {
        {"chosen breed", "labrador retriever", 1.0f, "Labrador Retriever"},
        {"at the threshold", "labrador retriever", 0.3f, "Labrador Retriever"},
        {"below it", "labrador retriever", 0.29f, std::nullopt},
        {"the wolf", "wolf", 1.0f, std::nullopt},
        {"no breed", std::nullopt, 0.0f, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = box(photo(fmt::format("fp:{}", c.name)), kDog,
                            fmt::format("state = 'validated', validated_species = '{}'", kDog));
        auto r = plan(id, c.breed, true, c.score);
        // Both levels are needed: the Result must hold no error and the optional must hold an
        // action before it is dereferenced twice.
        ASSERT_TRUE(r && *r);
        const V& l = (**r).add_lineage;
        ASSERT_FALSE(l.empty());
        EXPECT_TRUE((**r).marks_written);
        if (c.last) {
            EXPECT_EQ(l.back(), *c.last);
            // The breed goes below the dog's own leaf and does not replace it.
            EXPECT_EQ(l[l.size() - 2], "Domestic Dog");
        } else {
            // A breed "wolf" keeps the wolf's own leaf.
            EXPECT_EQ(l.back() == "Domestic Dog", c.breed != "wolf");
        }
    }
}

// A new breed over written keywords takes the old breed's keyword off, and
// keeps what the new lineage and another dog of the photo carry.
TEST_F(PlanBreed, ANewBreedReplacesTheOldOne) {
    const auto image = photo("fp:dogs");
    // Shared by both dogs, so that they differ only in the breed added to it.
    const std::string dog =
        fmt::format("state = 'validated', validated_species = '{}', keywords_written = TRUE", kDog);
    const auto id = box(image, kDog, dog + ", breed = 'beagle', breed_prob = 0.9");
    box(image, kDog, dog + ", breed = 'border collie', breed_prob = 0.9");
    auto r = plan(id, "labrador retriever", false);
    ASSERT_TRUE(r && *r);
    const KwAction& a = **r;
    EXPECT_EQ(a.add_lineage.back(), "Labrador Retriever");
    // Only the planned box carried the beagle, so nothing holds its name on the photo.
    EXPECT_TRUE(holds(a.remove_names, "Beagle"));
    // These stay for different reasons: the species levels and the new breed are in the lineage
    // being added, and "Border Collie" belongs to the other dog.
    for (const char* stays : {"Domestic Dog", "Canis lupus", "Canis", "Border Collie", "Labrador Retriever"})
        EXPECT_FALSE(holds(a.remove_names, stays)) << stays;
    // Changing the breed takes keyword names off but no thesaurus path.
    EXPECT_TRUE(a.remove_paths.empty());

    // The same plan fails when the other dog cannot be read, because "Border Collie" could then no
    // longer be recognised as a name to keep.
    break_reads_of_others(id);
    r = plan(id, "labrador retriever", false);
    mend_reads();
    EXPECT_FALSE(r);
}


// Each row breaks one read behind what the photo's other box keeps there: its
// stored form, its breed, or the taxonomy's lineage of its species. A planner
// that met such a failure and went on would take off names the other box
// wrote; it fails instead. Read again, the same plan keeps those names.
class KeepSetReads : public quillo_test::ReviewPlanning {};

TEST_F(KeepSetReads, AFailedReadOfWhatAnotherBoxKeepsFailsThePlanner) {
    const std::string bewick = fmt::format("validated_form = '{}'", quillo_test::kBewick);
    const std::string dog = fmt::format("state = 'validated', validated_species = '{}', keywords_written = TRUE", kDog);
    const std::string blue_tit =
        "state = 'validated', validated_species = 'Cyanistes caeruleus', keywords_written = TRUE";
    // The loop calls the functions of a row in a fixed order: boxes, break_read, plan, mend, and
    // plan once more. The lambdas capture the strings above and the fixture by reference, which
    // holds because they run only inside this test.
    struct Case {
        const char* name;
        // Adds the photo's boxes; the box planned comes back.
        std::function<std::int64_t(std::int64_t image)> boxes;
        // Receives the planned box so that a row can spare it and break only the reads of the
        // others.
        std::function<void(std::int64_t planned)> break_read;
        std::function<void()> mend;
        std::function<Result<std::optional<KwAction>>(std::int64_t planned)> plan;
        // Names only the other box keeps on the photo.
        V kept;
        // Has a default, so the rows that keep no path can leave it out.
        Paths kept_paths{};
    };
    const Case cases[] = {
        {"the other box's form",
         [&](std::int64_t image) {
             // The other box goes in first with the same form as the planned one. Each name of the
             // form is thus one the plan would remove if this box did not hold it.
             box(image, kSwan, fmt::format("state = 'validated', validated_species = '{}', {}, keywords_written = TRUE",
                                           kSwan, bewick));
             return box(image, kSwan,
                        fmt::format("state = 'validated', validated_species = '{}', {}, keywords_written = TRUE", kSwan,
                                    bewick));
         },
         [&](std::int64_t id) { break_reads_of_others(id, "validated_form"); }, [&] { mend_reads(); },
         [&](std::int64_t id) {
             // Clears the form, which is what puts its name and its path up for removal.
             return plan_form_detail(m.c, id, std::nullopt, true, &*tax, "en", KeywordDetail::Full);
         },
         {quillo_test::kBewick, "Bewick's Swan"},
         {quillo_test::kBewickPath}},
        {"the other box's breed",
         [&](std::int64_t image) {
             box(image, kDog, dog + ", breed = 'beagle', breed_prob = 0.9");
             return box(image, kDog, dog + ", breed = 'beagle', breed_prob = 0.9");
         },
         [&](std::int64_t id) { break_reads_of_others(id, "breed"); }, [&] { mend_reads(); },
         [&](std::int64_t id) {
             // Moves from the beagle to another breed, so "Beagle" would go if the other dog did
             // not carry it too.
             return plan_breed_detail(m.c, id, "labrador retriever", true, true, &*tax, "en", 1.0f,
                                      KeywordDetail::Full);
         },
         {"Beagle"}},
        // The other box names the blue tit by its older binomial, which the
        // taxonomy takes to the same species. The planned box's lineages are
        // named before the break (and kept by the taxonomy's memo); the other
        // box's are named through the broken read of the common names.
        {"the taxonomy's lineage of the other box",
         [&](std::int64_t image) {
             box(image, "Parus caeruleus",
                 "state = 'validated', validated_species = 'Parus caeruleus', keywords_written = TRUE");
             const auto id = box(image, "Cyanistes caeruleus", blue_tit);
             const auto prior = prior_detection(m.c, id);
             EXPECT_TRUE(prior);
             // A plain check instead of an ASSERT, because a fatal one returns without a value and
             // cannot be used in a lambda that returns the id.
             if (prior) {
                 // Called mainly for its effect on the taxonomy's memo; the check makes sure that
                 // there was a lineage to remember.
                 EXPECT_FALSE(lineage_in_written_langs(m.c, id, prior->candidates, "Cyanistes caeruleus", &*tax, "en",
                                                       KeywordDetail::Full)
                                  .empty());
             }
             return id;
         },
         [&](std::int64_t) { break_taxonomy_rows("vernacular_names", "name", "node_id = 55"); },
         [&] { mend_taxonomy("vernacular_names"); },
         [&](std::int64_t id) {
             // Moves from the species to one of its forms, so the species' own names would leave
             // the photo if the other box did not carry them.
             return plan_form_detail(m.c, id, "Cyanistes caeruleus ogliastrae", true, &*tax, "en",
                                     KeywordDetail::Full);
         },
         {"Cyanistes caeruleus", "Eurasian Blue Tit", "Mésange bleue"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = c.boxes(photo(fmt::format("ks:{}", c.name)));
        c.break_read(id);
        auto broken = c.plan(id);
        // Mended before any check, so the second plan below runs with every read working.
        c.mend();
        // The message first tests both the Result and the optional, then lists the names that a
        // wrongly successful plan would have taken off.
        EXPECT_FALSE(broken) << "planned while the other box was unreadable, removing "
                             << testing::PrintToString(broken && *broken ? (*broken)->remove_names : V{});

        auto r = c.plan(id);
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(*r);
        const KwAction& a = **r;
        // The planned box could have written every kept name too, so only
        // the other box's lineage keeps it on the photo.
        const auto prior = prior_detection(m.c, id);
        ASSERT_TRUE(prior);
        // Works out the species the planned box stands for, from its candidates, its validated
        // species and its state, as input for the lineage below.
        const auto species = effective_species(prior->candidates, prior->validated_species, prior->state);
        ASSERT_TRUE(species);
        // The names the planned box may have written in the languages used so far, which makes
        // them candidates for removal.
        const V written = lineage_in_written_langs(m.c, id, prior->candidates, *species, &*tax, "en",
                                                   KeywordDetail::Full);
        for (const auto& n : c.kept) {
            // Without this check the next one would also pass for a name that the planned box
            // never had, and would then say nothing about the other box.
            EXPECT_TRUE(holds(written, n)) << n;
            EXPECT_FALSE(holds(a.remove_names, n)) << n;
        }
        for (const auto& p : c.kept_paths)
            EXPECT_TRUE(std::find(a.remove_paths.begin(), a.remove_paths.end(), p) == a.remove_paths.end());
    }
}

}  // namespace
