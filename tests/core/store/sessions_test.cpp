/*
 * Checks how sessions are created, looked up and counted, against a fresh database for each test.
 * Two ways of opening a session are covered: insert_session, which records the source as
 * "lr_plugin", and open_session, which takes the source from its caller. Both return the id of the
 * new row, and the later calls use that id to count photos, to file a photo and to find its
 * session again. Two of the tests end by dropping the sessions table, because a failing statement
 * must be told apart from a missing row.
 */
#include "core/store/sessions.h"

#include <gtest/gtest.h>

#include "core/migrations/fixture.h"
#include "core/store/images.h"

using namespace quillo_core;
using namespace quillo_core::database_migrations;
using quillo_core::db::params;

namespace {

using Mem = quillo_test::CoreTablesDb;

TEST(InsertSession, ReturnsTheIdOfTheRowItInserted) {
    Mem m;
    // A row with a larger id than the sequence gives: the newest session is
    // not the one with the largest id.
    ASSERT_TRUE(m.c.exec("INSERT INTO sessions (id, catalog, source) VALUES (100, 'old', 'folder_scan')"));
    for (const char* catalog : {"A", "B"}) {
        auto id = insert_session(m.c, catalog);
        ASSERT_TRUE(id) << id.error().to_string();
        // An implementation that read the largest id back after inserting would return 100 here,
        // the id of the row planted above.
        EXPECT_LT(*id, 100);
        auto r = m.c.query_row("SELECT catalog, source, image_count FROM sessions WHERE id = ?", params(*id));
        // The first check is that the query ran, the second that it found a row; both must hold
        // before the columns are read.
        ASSERT_TRUE(r && *r);
        EXPECT_EQ((*r)->str(0), catalog);
        EXPECT_EQ((*r)->str(1), "lr_plugin");
        EXPECT_EQ((*r)->i64(2), 0);
    }
    EXPECT_EQ(*insert_session(m.c, "C") - *insert_session(m.c, "D"), -1);

    ASSERT_TRUE(m.c.exec("DROP TABLE sessions"));
    // Without the table the insert must come back as an error, not as some id.
    EXPECT_FALSE(insert_session(m.c, "A"));
}

TEST(OpenSession, RecordsItsOriginAndBindsTheCatalog) {
    Mem m;
    struct Case {
        const char* catalog;
        const char* source;
    } cases[] = {
        {"Main", "folder_scan"},
        {"it's'); DROP TABLE sessions; --", "folder_scan"},
        {"Main", "lr_plugin"},
    };
    // The second name contains SQL that would end the statement and drop the table if it were
    // pasted into the text. It has to come back letter for letter, and the third case needs the
    // table to be still there.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.catalog);
        auto id = store::open_session(m.c, tc.catalog, tc.source);
        ASSERT_TRUE(id) << id.error().to_string();
        auto r = m.c.query_row("SELECT catalog, source, image_count FROM sessions WHERE id = ?", params(*id));
        ASSERT_TRUE(r && *r);
        EXPECT_EQ((*r)->str(0), tc.catalog);
        EXPECT_EQ((*r)->str(1), tc.source);
        EXPECT_EQ((*r)->i64(2), 0);
    }
    // Main was opened twice, with different sources, and each call made its own row, hence 3 and
    // not 2.
    EXPECT_EQ(**m.c.query_i64("SELECT count(*) FROM sessions"), 3);
}

TEST(Sessions, ExistenceCountAndThePhotosSession) {
    Mem m;
    auto id = insert_session(m.c, "A");
    ASSERT_TRUE(id);
    EXPECT_TRUE(store::session_exists(m.c, *id));
    EXPECT_FALSE(store::session_exists(m.c, *id + 1000));
    ASSERT_TRUE(store::count_session_image(m.c, *id));
    ASSERT_TRUE(store::count_session_image(m.c, *id));
    ASSERT_TRUE(store::count_session_image(m.c, *id + 1000));  // no row: nothing to count
    EXPECT_EQ(**m.c.query_i64("SELECT image_count FROM sessions WHERE id = ?", params(*id)), 2);
    // The sum over the whole table equals the count of the one session, so counting for an unknown
    // id neither touched another row nor created one.
    EXPECT_EQ(**m.c.query_i64("SELECT sum(image_count) FROM sessions"), 2);

    ASSERT_TRUE(insert_image(m.c, *id, "p1", std::nullopt, std::nullopt, "A", std::nullopt, std::nullopt));
    auto filed = store::image_session_id(m.c, "p1");
    ASSERT_TRUE(filed);
    EXPECT_EQ(*filed, *id);
    auto missing = store::image_session_id(m.c, "p2");
    ASSERT_TRUE(missing);
    // An unknown photo is a successful read without a value, not an error.
    EXPECT_FALSE(missing->has_value());

    // A failed read is no row, never a reason to reuse a session.
    ASSERT_TRUE(m.c.exec("DROP TABLE sessions"));
    EXPECT_FALSE(store::session_exists(m.c, *id));
    // This call succeeded above for an id without a row; with the table gone it has to fail.
    EXPECT_FALSE(store::count_session_image(m.c, *id));
}

}  // namespace
