/*
 * Stores skipped photos through the store functions, reads them back with plain SQL, then deletes
 * them by catalog name. The three rows inserted first are what the later counts rest on.
 */
#include "core/store/analysis_skips.h"

#include <gtest/gtest.h>

#include "core/migrations/fixture.h"

using namespace quillo_core;

namespace {

TEST(AnalysisSkips, RowsAreStoredAsGivenAndClearedPerSource) {
    quillo_test::CoreTablesDb mem;
    // A failure while the database was being set up does not stop the test by itself, so it is
    // checked before the connection is used.
    ASSERT_FALSE(HasFailure());
    db::Connection& c = mem.c;
    ASSERT_TRUE(store::insert_analysis_skip(c, {.catalog = "A", .lr_id = "p1", .reason = "too_small",
                                                .label = "/a/it's.jpg", .detail = std::nullopt, .at_secs = 5}));
    ASSERT_TRUE(store::insert_analysis_skip(c, {.catalog = "A", .lr_id = "p2", .reason = "read_error",
                                                .label = "/a/b.jpg", .detail = "bad header", .at_secs = 6}));
    ASSERT_TRUE(store::insert_analysis_skip(c, {.catalog = "B", .lr_id = "p3", .reason = "too_small",
                                                .label = "/b/c.jpg", .detail = std::nullopt, .at_secs = 7}));
    auto row = c.query_row("SELECT catalog, reason, label, detail, at_secs FROM analysis_skips WHERE lr_id = 'p1'");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->str(0), "A");
    EXPECT_EQ((*row)->str(1), "too_small");
    EXPECT_EQ((*row)->str(2), "/a/it's.jpg");
    EXPECT_FALSE((*row)->opt_str(3));
    EXPECT_EQ((*row)->i64(4), 5);
    EXPECT_EQ(**c.query_str("SELECT detail FROM analysis_skips WHERE lr_id = 'p2'"), "bad header");

    // The name is compared as a plain value, quotes included. It matches no catalog, so all three
    // rows remain and the call still succeeds.
    ASSERT_TRUE(store::delete_analysis_skips(c, "A' OR '1'='1"));
    EXPECT_EQ(**c.query_i64("SELECT count(*) FROM analysis_skips"), 3);
    ASSERT_TRUE(store::delete_analysis_skips(c, "A"));
    EXPECT_EQ(**c.query_str("SELECT string_agg(lr_id, ',') FROM analysis_skips"), "p3");

    // With the table gone the insert cannot work, which shows that a database error reaches the
    // caller as a failed result.
    ASSERT_TRUE(c.exec("DROP TABLE analysis_skips"));
    EXPECT_FALSE(store::insert_analysis_skip(c, {.catalog = "A", .lr_id = "p", .reason = "r", .label = "l"}));
}

}  // namespace
