// Deletion and revert planning over a photo's detections: what comes off,
// and what the other detections keep on the photo.
#include "core/keywords/removal_planning.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "core/keywords/planning_fixture.h"
#include "core/keywords/siblings.h"
#include "core/keywords/written_lineages.h"

namespace {

using namespace quillo_core::keywords;
using V = std::vector<std::string>;
using Paths = std::vector<ThesaurusPath>;

bool has(const V& names, const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); }
std::set<std::string> as_set(const V& names) { return {names.begin(), names.end()}; }
std::set<ThesaurusPath> as_set(const Paths& paths) { return {paths.begin(), paths.end()}; }

constexpr const char* kBlackbird = "state = 'validated', validated_species = 'Turdus merula', keywords_written = TRUE";

class RemovalPlanning : public quillo_test::PlanningDb {
protected:
    std::optional<KwAction> plan_delete(std::int64_t id, const char* spec = "en",
                                        KeywordDetail detail = KeywordDetail::Full) {
        auto r = plan_delete_detail(m.c, id, &*tax, spec, detail);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : std::nullopt;
    }
    std::optional<KwAction> plan_revert(std::vector<std::int64_t> ids) {
        auto r = plan_revert_boxes(m.c, ids, &*tax, "en", KeywordDetail::Full);
        EXPECT_TRUE(r) << r.error().to_string();
        if (!r) return std::nullopt;
        EXPECT_FALSE(r->second);
        return r->first;
    }
    // Every name detection `id` could have written as `species`.
    V old_names(std::int64_t id, const char* species, const char* spec = "en",
                KeywordDetail detail = KeywordDetail::Full) {
        auto prior = prior_detection(m.c, id);
        EXPECT_TRUE(prior);
        return lineage_in_written_langs(m.c, id, prior ? prior->candidates : "[]", species, &*tax, spec, detail);
    }
    // Makes one box of the photo unreadable: a read that reaches its row fails.
    void break_row(std::int64_t id) {
        auto database = m.c.query_str("SELECT current_database()");
        ASSERT_TRUE(database && *database);
        auto r = m.c.exec(fmt::format("CREATE TEMP VIEW detections AS SELECT * REPLACE (CASE WHEN id = {} THEN "
                                      "error('unreadable row ' || id) ELSE candidates END AS candidates) FROM "
                                      "{}.main.detections",
                                      id, quillo_core::db::quote_ident(**database)));
        ASSERT_TRUE(r) << r.error().to_string();
    }
};

TEST_F(RemovalPlanning, DeletingTheOnlyDetectionTakesOffAllItCouldHaveWritten) {
    auto img = photo("p1");
    auto d = detection(img, "state = 'validated', validated_species = 'Cygnus columbianus', keywords_written = TRUE, "
                            "validated_form = 'Cygnus columbianus bewickii', candidates = " +
                                candidates("Cygnus columbianus"));
    thesaurus({{"Birds|Swans", "Cygnus columbianus"},
               {"Birds|Swans|Bewick's Swan", "Cygnus columbianus", "cygnus columbianus bewickii"},
               {"Birds|Swans|Whistling Swan", "Cygnus columbianus", "Cygnus columbianus columbianus"},
               {"Birds|Tits", "Parus major"}});
    for (auto detail : {KeywordDetail::Full, KeywordDetail::Simple}) {
        SCOPED_TRACE(detail == KeywordDetail::Full ? "full" : "simple");
        auto a = plan_delete(d, "en", detail);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->lr_id, "p1");
        EXPECT_TRUE(a->add_lineage.empty());
        EXPECT_TRUE(a->add_paths.empty());
        EXPECT_FALSE(a->marks_written);
        EXPECT_EQ(a->remove_names, old_names(d, "Cygnus columbianus", "en", detail));
        // Lower-case leaves, the form's leaves in every language and the
        // species' own leaf are all among them.
        for (const std::string n : {"Tundra Swan", "tundra swan", "Cygne siffleur", "Bewick's Swan", "Zwergschwan"})
            EXPECT_TRUE(has(a->remove_names, n)) << n;
        EXPECT_EQ(has(a->remove_names, "columbianus"), detail == KeywordDetail::Full);  // the old epithet
        EXPECT_EQ(as_set(a->remove_paths), as_set(Paths{{"Birds", "Swans"}, {"Birds", "Swans", "Bewick's Swan"}}));
    }
    // Keywords never written: nothing to take off.
    auto unwritten = detection(img, "state = 'validated', validated_species = 'Parus major'");
    EXPECT_EQ(plan_delete(unwritten), std::nullopt);
    EXPECT_EQ(plan_delete(unwritten + 100), std::nullopt);
}

TEST_F(RemovalPlanning, TwoDetectionsOfOneSpecies) {
    thesaurus({{"Birds|Thrushes", "Turdus merula"},
               {"Birds|Thrushes|Azores Blackbird", "Turdus merula", "Turdus merula azorensis"}});
    auto img = photo("p1");
    auto first = detection(img, kBlackbird);
    auto second = detection(img, kBlackbird);
    // Same species, same paths: nothing may come off.
    EXPECT_EQ(plan_delete(first), std::nullopt);
    EXPECT_EQ(plan_revert({second}), std::nullopt);

    // The second has a form the first lacks: only the form's own name and
    // path come off.
    ASSERT_TRUE(m.c.execute("UPDATE detections SET validated_form = 'Turdus merula azorensis' WHERE id = ?",
                            quillo_core::db::params(second)));
    auto a = plan_delete(second);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->remove_names, V{"Turdus merula azorensis"});
    EXPECT_EQ(a->remove_paths, (Paths{{"Birds", "Thrushes", "Azores Blackbird"}}));
    // The first keeps nothing the second's form would need.
    a = plan_delete(first);
    EXPECT_EQ(a, std::nullopt);

    // Reverting both together: every name and path once.
    a = plan_revert({first, second, first});
    ASSERT_TRUE(a);
    EXPECT_EQ(as_set(a->remove_names).size(), a->remove_names.size());
    EXPECT_EQ(as_set(a->remove_names), as_set(old_names(second, "Turdus merula")));
    EXPECT_EQ(a->remove_paths.size(), 2u);
    EXPECT_EQ(as_set(a->remove_paths), as_set(Paths{{"Birds", "Thrushes"}, {"Birds", "Thrushes", "Azores Blackbird"}}));
}

TEST_F(RemovalPlanning, WhichOtherDetectionsProtectTheirNames) {
    struct Case {
        const char* name;
        std::string sibling;
        bool protects;
    };
    const std::string blackbird_first = "candidates = " + candidates("Turdus merula");
    const Case cases[] = {
        {"validated and written", kBlackbird, true},
        {"validated, never written", "state = 'validated', validated_species = 'Turdus merula'", true},
        {"overridden, never written", "state = 'overridden', validated_species = 'Turdus merula'", true},
        {"under review, never written", "state = 'to_review', " + blackbird_first, false},
        // Rejected with keywords on the photo: its first candidate stands.
        {"rejected, written", "state = 'rejected', keywords_written = TRUE, validated_species = 'Parus major', " +
                                  blackbird_first,
         true},
        {"rejected, never written", "state = 'rejected', " + blackbird_first, false},
        {"written, candidates not JSON",
         "state = 'to_review', keywords_written = TRUE, candidates = '[{\"label\": \"Turdus merula\"'", false},
        {"validated with a blank species, no candidates",
         "state = 'validated', validated_species = '', keywords_written = TRUE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m.c.exec("DELETE FROM detections; DELETE FROM images"));
        auto img = photo("p1");
        auto target = detection(img, kBlackbird);
        auto sibling = detection(img, c.sibling);
        auto a = plan_delete(target);
        auto reverted = plan_revert({target});
        EXPECT_EQ(a, reverted);
        if (c.protects) {
            EXPECT_EQ(a, std::nullopt);
        } else {
            ASSERT_TRUE(a);
            EXPECT_EQ(a->remove_names, old_names(target, "Turdus merula"));
        }
        // Either way the photo's keep set is that of its counted detections.
        auto keep = other_lineages_written_langs(m.c, img, target, &*tax, "en", KeywordDetail::Full);
        ASSERT_TRUE(keep);
        EXPECT_EQ(kept(*keep, "merle noir"), c.protects);
        EXPECT_EQ(kept(*keep, "Eurasian Blackbird"), c.protects);
        (void)sibling;
    }
}

TEST_F(RemovalPlanning, AnotherSpeciesKeepsOnlyWhatItShares) {
    thesaurus({{"Birds|Thrushes", "Turdus merula"}, {"Garden birds", "Turdus merula"}, {"Birds|Tits", "Parus major"}});
    auto img = photo("p1");
    auto blackbird = detection(img, kBlackbird);
    auto tit = detection(img, "state = 'validated', validated_species = 'Parus major'");
    auto a = plan_delete(blackbird);
    ASSERT_TRUE(a);
    // The ranks both lineages hold stay, in every language they were written in.
    for (const std::string n : {"Animalia", "Aves", "Passeriformes"}) EXPECT_FALSE(has(a->remove_names, n)) << n;
    for (const std::string n : {"Turdidae", "Turdus", "Turdus merula", "Eurasian Blackbird", "merle noir", "merula"})
        EXPECT_TRUE(has(a->remove_names, n)) << n;
    EXPECT_EQ(as_set(a->remove_paths), as_set(Paths{{"Birds", "Thrushes"}, {"Garden birds"}}));
    EXPECT_EQ(plan_revert({blackbird}), a);

    // Reverting the tit, whose keywords were never written: nothing.
    EXPECT_EQ(plan_revert({tit}), std::nullopt);
    // Reverting both: nothing else on the photo, so everything of both goes,
    // but only the blackbird's were written.
    auto both = plan_revert({tit, blackbird});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->remove_names, old_names(blackbird, "Turdus merula"));
    EXPECT_EQ(both->remove_paths, a->remove_paths);
}

TEST_F(RemovalPlanning, RevertOfMissingOrUnwrittenDetections) {
    auto img = photo("p1");
    // A rejected box with written keywords but no species of its own choice
    // wrote none for itself.
    auto rejected = detection(img, "state = 'rejected', keywords_written = TRUE, candidates = " +
                                       candidates("Turdus merula"));
    auto r = plan_revert_boxes(m.c, std::vector<std::int64_t>{rejected + 50, rejected + 51}, &*tax, "en",
                               KeywordDetail::Full);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::pair<std::optional<KwAction>, bool>{std::nullopt, false}));
    EXPECT_EQ(plan_revert({}), std::nullopt);
    EXPECT_EQ(plan_revert({rejected}), std::nullopt);
    // But it stands for its first candidate when another box of the photo
    // goes: its names stay.
    auto blackbird = detection(img, kBlackbird);
    EXPECT_EQ(plan_revert({blackbird}), std::nullopt);
    EXPECT_EQ(plan_delete(blackbird), std::nullopt);
    // A photo without identifier gives no action.
    auto nameless = photo("");
    auto d = detection(nameless, kBlackbird);
    EXPECT_EQ(plan_delete(d), std::nullopt);
    EXPECT_EQ(plan_revert({d}), std::nullopt);
}

TEST_F(RemovalPlanning, AnUnreadableSiblingIsAnErrorNotARemoval) {
    thesaurus({{"Birds|Thrushes", "Turdus merula"}});
    auto img = photo("p1");
    auto target = detection(img, kBlackbird);
    auto sibling = detection(img, kBlackbird);
    auto unrelated = detection(photo("p2"), kBlackbird);
    // The other blackbird keeps every name and path on the photo...
    EXPECT_EQ(plan_delete(target), std::nullopt);
    // ...so when it cannot be read, nothing may be planned as if it were gone.
    break_row(sibling);
    // The box itself and its photo still read; only the other box does not.
    ASSERT_TRUE(prior_detection(m.c, target));
    EXPECT_FALSE(siblings_outside(m.c, img, std::vector<std::int64_t>{target}));

    EXPECT_FALSE(plan_delete_detail(m.c, target, &*tax, "en", KeywordDetail::Full));
    EXPECT_FALSE(plan_revert_boxes(m.c, std::vector<std::int64_t>{target}, &*tax, "en", KeywordDetail::Full));
    EXPECT_FALSE(other_lineages_written_langs(m.c, img, target, &*tax, "en", KeywordDetail::Full));
    // Another photo is not concerned.
    auto other = plan_delete_detail(m.c, unrelated, &*tax, "en", KeywordDetail::Full);
    ASSERT_TRUE(other);
    EXPECT_TRUE(*other);

    // An unreadable thesaurus is an error too: the other box's paths might be
    // among those removed.
    ASSERT_TRUE(m.c.exec("DROP VIEW temp.detections; CREATE TEMP VIEW thesaurus_leaves AS SELECT 1 AS nothing"));
    EXPECT_FALSE(plan_delete_detail(m.c, target, &*tax, "en", KeywordDetail::Full));
    EXPECT_FALSE(plan_revert_boxes(m.c, std::vector<std::int64_t>{target}, &*tax, "en", KeywordDetail::Full));
}

}  // namespace
