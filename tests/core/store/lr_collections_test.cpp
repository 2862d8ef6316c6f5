// The collection mirror: each sync replaces one catalog's collections and
// members as a whole, in one transaction, and a statement that fails half
// way leaves the previous mirror exactly as it was.
#include "core/store/lr_collections.h"

#include <gtest/gtest.h>

#include "core/migrations/fixture.h"

using namespace quillo_core;
using quillo_core::collections::CollectionInput;

namespace {

struct Mirror : ::testing::Test {
    quillo_test::CoreTablesDb mem;
    db::Connection& c = mem.c;

    collections::SyncCounts sync(const std::string& catalog, const std::vector<CollectionInput>& cols) {
        auto r = collections::sync_collections(c, catalog, cols);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : collections::SyncCounts{};
    }
    // "id name set kind count" of each collection of the catalog, by id.
    std::string rows(const std::string& catalog) {
        return c.query_str("SELECT string_agg(id || ' ' || name || ' ' || set_path || ' ' || kind || ' ' || photo_count, "
                           "'|' ORDER BY id) FROM lr_collections WHERE catalog = ?",
                           db::params(catalog))
            ->value_or("");
    }
    // "collection:photo" of each member row of the catalog's collections.
    std::string members(const std::string& prefix) {
        return c.query_str("SELECT string_agg(collection_id || '=' || lr_id, '|' ORDER BY collection_id, lr_id) "
                           "FROM lr_collection_members WHERE starts_with(collection_id, ?)",
                           db::params(prefix))
            ->value_or("");
    }
    std::string synced_at(const std::string& id) {
        return c.query_str("SELECT CAST(synced_at AS VARCHAR) FROM lr_collections WHERE id = ?", db::params(id))
            ->value_or("");
    }
};

TEST_F(Mirror, EachSyncReplacesTheCatalogsMirrorAndNothingElse) {
    ASSERT_FALSE(HasFailure());
    const auto first = sync("Birds", {{"1", "A", "", "manual", {"p1", "p2"}},
                                      {"2", "B", "Trips/2024", "smart", {"p2", "p3", "p3"}}});
    EXPECT_EQ(first.collections, 2u);
    EXPECT_EQ(first.members, 5u);  // ids received, the repeat included
    EXPECT_EQ(rows("Birds"), "Birds:1 A  manual 2|Birds:2 B Trips/2024 smart 3");
    EXPECT_EQ(members("Birds:"), "Birds:1=p1|Birds:1=p2|Birds:2=p2|Birds:2=p3");
    // The same upload again, as the plug-in sends an unchanged catalog: the
    // rows it deletes come back with the same keys in the same transaction.
    const auto again = sync("Birds", {{"1", "A", "", "manual", {"p1", "p2"}},
                                      {"2", "B", "Trips/2024", "smart", {"p2", "p3", "p3"}}});
    EXPECT_EQ(again.collections, 2u);
    EXPECT_EQ(again.members, 5u);
    EXPECT_EQ(rows("Birds"), "Birds:1 A  manual 2|Birds:2 B Trips/2024 smart 3");
    EXPECT_EQ(members("Birds:"), "Birds:1=p1|Birds:1=p2|Birds:2=p2|Birds:2=p3");
    // A member leaves B and another joins it; A is unchanged.
    sync("Birds", {{"1", "A", "", "manual", {"p2", "p1"}}, {"2", "B", "Trips/2024", "smart", {"p4", "p3"}}});
    EXPECT_EQ(members("Birds:"), "Birds:1=p1|Birds:1=p2|Birds:2=p3|Birds:2=p4");
    // Another catalog with the same local id keeps rows of its own.
    sync("Mammals", {{"2", "M", "", "manual", {"x"}}});
    const std::string b_before = synced_at("Birds:2");

    // Only B again, with other members: A and its members go, B's are
    // exactly the new ones and its time is renewed.
    const auto second = sync("Birds", {{"2", "B2", "", "smart", {"p9"}}});
    EXPECT_EQ(second.collections, 1u);
    EXPECT_EQ(second.members, 1u);
    EXPECT_EQ(rows("Birds"), "Birds:2 B2  smart 1");
    EXPECT_EQ(members("Birds:"), "Birds:2=p9");
    EXPECT_GT(synced_at("Birds:2"), b_before);

    // The same collection sent twice: the last row wins, both member lists stay.
    const auto twice = sync("Birds", {{"7", "first", "", "manual", {"a"}}, {"7", "second", "", "manual", {"b", "a"}}});
    EXPECT_EQ(twice.members, 3u);
    EXPECT_EQ(rows("Birds"), "Birds:7 second  manual 2");
    EXPECT_EQ(members("Birds:"), "Birds:7=a|Birds:7=b");

    // An empty list empties the catalog's mirror.
    const auto none = sync("Birds", {});
    EXPECT_EQ(none.collections, 0u);
    EXPECT_EQ(none.members, 0u);
    EXPECT_EQ(rows("Birds"), "");
    EXPECT_EQ(members("Birds:"), "");

    EXPECT_EQ(rows("Mammals"), "Mammals:2 M  manual 1");
    EXPECT_EQ(members("Mammals:"), "Mammals:2=x");
    // Outside values are bound, never spliced.
    sync("it's", {{"x') OR ('1'='1", "q", "", "manual", {"p'1"}}});
    EXPECT_EQ(members("it's:"), "it's:x') OR ('1'='1=p'1");
    EXPECT_EQ(rows("Mammals"), "Mammals:2 M  manual 1");
}

// A member insert that fails after the old rows were deleted: the whole
// sync is rolled back and the old mirror is whole again.
TEST_F(Mirror, AStatementFailingMidSyncLeavesTheOldMirrorWhole) {
    ASSERT_FALSE(HasFailure());
    // The same table with one value it refuses.
    ASSERT_TRUE(c.exec("DROP TABLE lr_collection_members"));
    ASSERT_TRUE(c.exec("CREATE TABLE lr_collection_members (collection_id TEXT, lr_id TEXT CHECK (lr_id <> 'poison'), "
                       "PRIMARY KEY (collection_id, lr_id))"));
    sync("Birds", {{"1", "A", "", "manual", {"p1", "p2"}}, {"2", "B", "", "manual", {"p3"}}});
    const std::string rows_before = rows("Birds"), members_before = members("Birds:");

    auto failed = collections::sync_collections(
        c, "Birds", std::vector<CollectionInput>{{"3", "C", "", "manual", {"q1", "q2"}}, {"1", "A", "", "manual", {"poison"}}});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("poison"), std::string::npos) << failed.error().to_string();
    EXPECT_EQ(rows("Birds"), rows_before);
    EXPECT_EQ(members("Birds:"), members_before);
    // The connection is usable again, and the next sync goes through.
    EXPECT_EQ(sync("Birds", {{"3", "C", "", "manual", {"q1"}}}).members, 1u);
    EXPECT_EQ(members("Birds:"), "Birds:3=q1");
}

}  // namespace
