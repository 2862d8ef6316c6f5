// An analysed frame's facts and the photo's revision written by one update:
// every fact lands, the revision rises by one from what is stored (none
// counting as 0), the catalog comes back, and an unknown photo changes
// nothing.
#include "core/store/frame_facts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/images.h"
#include "support/migrated_db.h"

namespace {

namespace store = quillo_core::store;
namespace db = quillo_core::db;

struct FrameFactsRev : ::testing::Test, quillo_test::MigratedDb {};

TEST_F(FrameFactsRev, FactsLandAndTheRevisionRisesByOne) {
    ASSERT_TRUE(c.exec("INSERT INTO images (lr_id, catalog, rev) VALUES ('vt:a', 'Host', NULL), "
                       "('vt:b', NULL, 4), ('vt:c', 'Host', 7)"));
    store::FrameFacts f;
    f.basis = "vantor_thumbnail";
    f.edited = true;
    f.width = 1600;
    f.height = 1067;
    f.geometry = R"({"crop":[0,0,1,1]})";
    f.phash = "00ff00ff00ff00ff";
    f.master_w = 6000;
    f.master_h = 4000;
    f.master_name = "IMG_1.CR3";

    // Every fact of `f` on the photo's row, and its revision.
    const auto expect_facts = [&](std::string_view lr_id, std::int64_t rev) {
        auto row = c.query_row("SELECT frame_basis, frame_edited, frame_w, frame_h, frame_geometry, frame_phash, "
                               "master_w, master_h, master_name, rev FROM images WHERE lr_id = ?",
                               db::params(std::string(lr_id)));
        ASSERT_TRUE(row && *row);
        const auto& r = **row;
        EXPECT_EQ(r.opt_str(0), "vantor_thumbnail");
        EXPECT_EQ(r.opt_bool(1), true);
        EXPECT_EQ(r.opt_i64(2), 1600);
        EXPECT_EQ(r.opt_i64(3), 1067);
        EXPECT_EQ(r.opt_str(4), R"({"crop":[0,0,1,1]})");
        EXPECT_EQ(r.opt_str(5), "00ff00ff00ff00ff");
        EXPECT_EQ(r.opt_i64(6), 6000);
        EXPECT_EQ(r.opt_i64(7), 4000);
        EXPECT_EQ(r.opt_str(8), "IMG_1.CR3");
        EXPECT_EQ(r.opt_i64(9), rev);
    };
    struct Case {
        const char* lr_id;
        std::int64_t rev;
        std::optional<std::string> catalog;
    };
    for (const Case& k : {Case{"vt:a", 1, "Host"}, Case{"vt:b", 5, std::nullopt}}) {
        SCOPED_TRACE(k.lr_id);
        auto raised = store::set_frame_facts_raising_rev(c, k.lr_id, f);
        ASSERT_TRUE(raised) << raised.error().to_string();
        ASSERT_TRUE(*raised);
        EXPECT_EQ((*raised)->rev, k.rev);
        EXPECT_EQ((*raised)->catalog, k.catalog);
        expect_facts(k.lr_id, k.rev);
    }
    // A new photo's row created with the facts holds every one of them too.
    ASSERT_TRUE(store::insert_analysed_image(c, {.session_id = 1, .lr_id = "vt:new", .catalog = "Host", .rev = 2,
                                                 .frame = &f}));
    expect_facts("vt:new", 2);

    // An unknown photo: no answer, and no other row touched.
    auto none = store::set_frame_facts_raising_rev(c, "vt:nope", f);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto other = c.query_row("SELECT rev, frame_w IS NULL FROM images WHERE lr_id = 'vt:c'");
    ASSERT_TRUE(other && *other);
    EXPECT_EQ((*other)->opt_i64(0), 7);
    EXPECT_EQ((*other)->opt_bool(1), true);
}

}  // namespace

namespace {

// A photo's reference replaced inside a caller's transaction and on its
// own: whatever the pair held before (nothing, this reference, another one,
// this one twice, this one beside another), it ends holding exactly the new
// reference, and other photos' and applications' rows stay.
TEST_F(FrameFactsRev, AReferenceEndsAloneWhateverThePairHeld) {
    struct Case {
        const char* name;
        std::vector<std::string> held;  // refs of ('vt:a', 'vantor') before
    };
    const Case cases[] = {
        {"nothing", {}},
        {"this one", {"r1"}},
        {"another", {"r0"}},
        {"this one twice", {"r1", "r1"}},
        {"this one beside another", {"r1", "r0"}},
    };
    for (const bool in_transaction : {true, false}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.name) + (in_transaction ? " (in a transaction)" : " (alone)"));
            ASSERT_TRUE(c.exec("DELETE FROM external_refs"));
            ASSERT_TRUE(c.exec("INSERT INTO external_refs VALUES ('vt:b', 'vantor', 'r1'), ('vt:a', 'other', 'x')"));
            for (const auto& r : k.held)
                ASSERT_TRUE(c.execute("INSERT INTO external_refs VALUES ('vt:a', 'vantor', ?)", db::params(r)));
            if (in_transaction) {
                auto tx = db::Transaction::begin(c);
                ASSERT_TRUE(tx);
                ASSERT_TRUE(store::replace_external_ref(c, "vt:a", "vantor", "r1"));
                ASSERT_TRUE(tx->commit());
            } else {
                ASSERT_TRUE(store::replace_external_ref(c, "vt:a", "vantor", "r1"));
            }
            auto rows = c.query("SELECT lr_id || '/' || app || '/' || ref FROM external_refs ORDER BY 1");
            ASSERT_TRUE(rows);
            auto all = rows->rows();
            ASSERT_TRUE(all);
            std::vector<std::string> got;
            for (const auto& r : *all) got.push_back(r.str(0));
            EXPECT_EQ(got, (std::vector<std::string>{"vt:a/other/x", "vt:a/vantor/r1", "vt:b/vantor/r1"}));
        }
    }
}

}  // namespace
