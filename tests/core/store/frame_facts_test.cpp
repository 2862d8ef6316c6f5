// An analysed frame's facts and the photo's revision written by one update:
// every fact lands, the revision rises by one from what is stored (none
// counting as 0), the catalog comes back, and an unknown photo changes
// nothing.
#include "core/store/frame_facts.h"

#include <string>

#include <gtest/gtest.h>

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
        auto row = c.query_row("SELECT frame_basis, frame_edited, frame_w, frame_h, frame_geometry, frame_phash, "
                               "master_w, master_h, master_name, rev FROM images WHERE lr_id = ?",
                               db::params(std::string(k.lr_id)));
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
        EXPECT_EQ(r.opt_i64(9), k.rev);
    }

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
