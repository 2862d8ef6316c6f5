/*
 * Runs the admin reset against real migrated tables, twice by calling it on a connection and once
 * through its HTTP route. The direct tests pin down the two outcomes: the listed tables are
 * emptied while settings stay, or an error leaves the rows as they were. The route test records
 * journal entries first, then posts the reset and reads the journal from the last sequence number
 * it saw, as a polling client would.
 */
#include "app/admin/routes.h"

#include <gtest/gtest.h>

#include "app/runtime/journal.h"
#include "core/migrations/migrations.h"
#include "core/sync/signal.h"
#include "support/migrated_db.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/app/wiring/state_fixture.h"

namespace db = quillo_core::db;
using namespace quillo_tauri::server;

namespace {

TEST(AdminReset, EmptiesThePhotoTablesAtOnceAndKeepsSettings) {
    quillo_test::MigratedDb mem;
    // A gtest failure recorded while the database was being built does not end this body by
    // itself, so stop here before using the connection.
    ASSERT_FALSE(HasFailure());
    auto& c = mem.c;
    ASSERT_TRUE(c.exec("INSERT INTO images (lr_id) VALUES ('a'), ('b');"
                       "INSERT INTO detections (image_id) SELECT id FROM images;"
                       "INSERT INTO sessions (catalog) VALUES ('c');"
                       "INSERT INTO settings VALUES ('keep_me', '1');"));
    quillo_core::sync::Signal writes;
    auto r = admin::reset_database(c, writes);
    ASSERT_TRUE(r) << r.error().to_string();
    // The outer dereference unwraps the query result, the inner one the optional value; count(*)
    // yields a row even for an empty table.
    for (const char* t : admin::reset_tables())
        EXPECT_EQ(**c.query_i64(fmt::format("SELECT count(*) FROM {}", t)), 0) << t;
    EXPECT_EQ(**c.query_str("SELECT value FROM settings WHERE key = 'keep_me'"), "1");
    // Every table it names exists: a missing one would have aborted the batch.
    for (const char* t : admin::reset_tables())
        EXPECT_EQ(**c.query_i64("SELECT count(*) FROM duckdb_tables() WHERE table_name = ?", db::params(t)), 1) << t;
}

TEST(AdminReset, AFailureInTheMiddleLeavesEverything) {
    quillo_test::MigratedDb mem;
    ASSERT_FALSE(HasFailure());
    auto& c = mem.c;
    ASSERT_TRUE(c.exec("INSERT INTO images (lr_id) VALUES ('a');"
                       "INSERT INTO sessions (catalog) VALUES ('c');"));
    // A row elsewhere that refers to the session makes its DELETE fail,
    // after the photos were already deleted inside the transaction.
    ASSERT_TRUE(c.exec("CREATE TABLE pin (s BIGINT REFERENCES sessions(id));"
                       "INSERT INTO pin SELECT id FROM sessions;"));
    quillo_core::sync::Signal writes;
    auto r = admin::reset_database(c, writes);
    ASSERT_FALSE(r);
    // The message must name the sessions step; a failure at an earlier table would not show that
    // finished deletes are rolled back.
    EXPECT_NE(r.error().to_string().find("empty sessions"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(**c.query_i64("SELECT count(*) FROM images"), 1);
    EXPECT_EQ(**c.query_i64("SELECT count(*) FROM sessions"), 1);
    EXPECT_EQ(**c.query_i64("SELECT count(*) FROM changes WHERE kind = 'reset'"), 0);
    // A transaction left open would make later work on this connection part of the failed reset.
    EXPECT_FALSE(c.in_transaction());
}

using AdminResetRoute = ingest_test::StateFixture;

// A change-feed reader that saw the photos' changes finds the reset at its
// next poll, past everything it saw, and is woken for it.
TEST_F(AdminResetRoute, TheNextPollOfTheJournalSeesTheReset) {
    exec("INSERT INTO images (lr_id, catalog) VALUES ('a', 'c'), ('b', 'c')");
    std::int64_t seen = 0;
    {
        // The lock ends with this block, so the test does not hold the writer while the request is
        // served.
        auto w = state.writer->lock();
        for (int i = 0; i < 3; ++i) {
            auto seq = journal::record_change(*w, *state.journal_writes, "a", journal::ChangeKind::analysis_done);
            ASSERT_TRUE(seq);
            seen = *seq;
        }
    }
    // Taken after the three writes above, so they cannot account for the later increase.
    const auto version = state.journal_writes->version();

    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    auto reply = client.request("POST", "/admin/reset");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"ok":true})");

    auto r = state.read_pool->lock();
    auto next = journal::read_since(*r, seen, 100);
    // Fatal because next[0] is read below. Three entries exist up to seen, and only the reset may
    // follow.
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].kind, "reset");
    EXPECT_GT(next[0].seq, seen);
    // The reset concerns no single photo, so its entry carries neither photo nor revision.
    EXPECT_FALSE(next[0].photo_id);
    EXPECT_FALSE(next[0].rev);
    EXPECT_EQ(journal::head(*r), next[0].seq);
    EXPECT_GT(state.journal_writes->version(), version);
    EXPECT_EQ(**r->query_i64("SELECT count(*) FROM images"), 0);
}

}  // namespace
