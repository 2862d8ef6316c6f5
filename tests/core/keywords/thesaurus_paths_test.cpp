// The user's thesaurus paths of a species, found under its name or its
// current name, with or without a confirmed form.
#include "core/keywords/thesaurus_paths.h"

#include <gtest/gtest.h>

#include "core/store/thesaurus_leaves.h"
#include "core/keywords/forms_fixture.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace {

using namespace quillo_core::keywords;
namespace th = quillo_core::thesaurus;
namespace store = quillo_core::store;
using quillo_core::taxonomy::TaxonomyDb;
using Paths = std::vector<ThesaurusPath>;

th::MappedLeaf leaf(ThesaurusPath segments, const char* scientific, std::optional<std::string> form = {},
                    th::Status status = th::Status::resolved) {
    th::MappedLeaf l;
    l.segments = std::move(segments);
    l.path_key = th::path_key(l.segments);
    l.status = status;
    l.scientific = scientific;
    l.form = std::move(form);
    return l;
}

class ThesaurusPaths : public ::testing::Test, protected quillo_test::MigratedDb {
protected:
    void SetUp() override {
        tax = quillo_test::open_forms_taxonomy(dir.path());
        ASSERT_TRUE(tax);
        // The blue tit mapped under its former name and its current one; a
        // form of it; a path still waiting for review.
        const std::vector<th::MappedLeaf> leaves = {
            leaf({"Birds", "Tits", "Blue Tit"}, "Parus caeruleus"),
            leaf({"Vögel", "Blaumeise"}, "Cyanistes caeruleus"),
            leaf({"Birds", "Sardinian Blue Tit"}, "Cyanistes caeruleus", " cyanistes caeruleus OGLIASTRAE"),
            leaf({"Birds", "Maybe a tit"}, "Cyanistes caeruleus", std::nullopt, th::Status::unresolved),
            leaf({"Birds", "Great Tit"}, "Parus major", std::nullopt, th::Status::manual),
        };
        ASSERT_TRUE(store::save_thesaurus(c, leaves));
        // One path stored under both names (a table written before paths
        // were kept unique).
        ASSERT_TRUE(c.exec("INSERT INTO thesaurus_leaves (path_key, segments, status, scientific) "
                           "VALUES ('birds|tits|blue tit', '[\"Birds\",\"Tits\",\"Blue Tit\"]', 'resolved', "
                           "'Cyanistes caeruleus')"));
        auto r = c.execute("INSERT INTO detections (id, image_id, state, validated_form) VALUES "
                           "(1, 1, 'validated', 'Cyanistes caeruleus ogliastrae'), (2, 1, 'validated', NULL)");
        ASSERT_TRUE(r) << r.error().to_string();
    }
    quillo_test::TempDir dir;
    std::optional<TaxonomyDb> tax;
};

const ThesaurusPath kOld = {"Birds", "Tits", "Blue Tit"};
const ThesaurusPath kGerman = {"Vögel", "Blaumeise"};
const ThesaurusPath kForm = {"Birds", "Sardinian Blue Tit"};

TEST_F(ThesaurusPaths, UnderEitherNameAndForm) {
    struct Case {
        const char* name;
        const char* label;
        std::optional<std::string> form;
        bool with_db;
        Paths want;
    };
    const Case cases[] = {
        {"a former name finds the current name's paths, a shared one once", "Parus caeruleus (Blue Tit)",
         std::nullopt, true, {kOld, kGerman}},
        {"the current name", "Cyanistes caeruleus", std::nullopt, true, {kOld, kGerman}},
        {"a form adds its own paths", "Parus caeruleus", "Cyanistes caeruleus ogliastrae", true,
         {kForm, kOld, kGerman}},
        {"another form adds nothing", "Cyanistes caeruleus", "Cyanistes caeruleus caeruleus", true,
         {kOld, kGerman}},
        {"without the taxonomy only the label's own name", "Parus caeruleus", std::nullopt, false, {kOld}},
        {"manual mappings count", "Parus major", std::nullopt, true, {{"Birds", "Great Tit"}}},
        {"unmapped species", "Turdus merula", std::nullopt, true, {}},
        {"blank label", " (nothing)", std::nullopt, true, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TaxonomyDb* db = k.with_db ? &*tax : nullptr;
        EXPECT_EQ(thesaurus_paths(c, k.label, k.form, db), k.want);
        auto checked = thesaurus_paths_checked(c, k.label, k.form, db);
        ASSERT_TRUE(checked) << checked.error().to_string();
        EXPECT_EQ(*checked, k.want);
    }
    // The detection's stored form decides.
    EXPECT_EQ(detection_thesaurus_paths(c, 1, "Cyanistes caeruleus", &*tax), (Paths{kForm, kOld, kGerman}));
    EXPECT_EQ(detection_thesaurus_paths(c, 2, "Cyanistes caeruleus", &*tax), (Paths{kOld, kGerman}));
}

TEST_F(ThesaurusPaths, FailedReads) {
    // The current-name look-up fails (a shadowing view without the
    // columns): the paths of the label's own name still come back, but a
    // caller that keeps paths learns that some may be missing.
    ASSERT_TRUE(tax->conn().exec("CREATE TEMP VIEW nodes AS SELECT 1 AS nothing"));
    EXPECT_EQ(thesaurus_paths(c, "Parus caeruleus", std::nullopt, &*tax), Paths{kOld});
    EXPECT_EQ(thesaurus_paths(c, "Parus caeruleus", std::nullopt, nullptr), Paths{kOld});
    EXPECT_FALSE(thesaurus_paths_checked(c, "Parus caeruleus", std::nullopt, &*tax));
    ASSERT_TRUE(tax->conn().exec("DROP VIEW temp.nodes"));

    // The thesaurus itself cannot be read.
    ASSERT_TRUE(c.exec("CREATE TEMP VIEW thesaurus_leaves AS SELECT 1 AS nothing"));
    EXPECT_EQ(thesaurus_paths(c, "Cyanistes caeruleus", std::nullopt, &*tax), Paths{});
    EXPECT_FALSE(thesaurus_paths_checked(c, "Cyanistes caeruleus", std::nullopt, &*tax));
}

}  // namespace
