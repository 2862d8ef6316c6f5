#include "core/db/duckdb.h"
#include "core/db/after_commit.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

using namespace quillo_core;
using namespace quillo_core::db;

namespace {

struct Mem {
    Database db = *Database::open(":memory:");
    Connection c = *Connection::open(db);
};

TEST(DuckDb, BindsAndReadsEveryScalarKind) {
    Mem m;
    auto row = m.c.query_row(
        "SELECT ?::BIGINT, ?::DOUBLE, ?::VARCHAR, ?::BOOLEAN, ?::BLOB, ?::INTEGER, 0.25::DECIMAL(4,2), "
        "TIMESTAMP '1970-01-01 00:00:02', DATE '1970-01-03', SUM(x) FROM (SELECT 5::BIGINT AS x)",
        params(int64_t{-7}, 1.5, std::string("é'\"x"), true, Blob{0, 1, 255}, std::nullopt));
    ASSERT_TRUE(row) << row.error().to_string();
    ASSERT_TRUE(row->has_value());
    const Row& r = **row;
    EXPECT_EQ(r.i64(0), -7);
    EXPECT_DOUBLE_EQ(r.f64(1), 1.5);
    EXPECT_EQ(r.str(2), "é'\"x");
    EXPECT_TRUE(r.boolean(3));
    EXPECT_EQ(*r.opt_blob(4), (Blob{0, 1, 255}));
    EXPECT_TRUE(r.is_null(5));
    EXPECT_DOUBLE_EQ(r.f64(6), 0.25);
    EXPECT_EQ(r.i64(7), 2'000'000);  // microseconds
    EXPECT_EQ(r.i64(8), 2);          // days
    EXPECT_EQ(r.i64(9), 5);          // HUGEINT sum narrowed
}

TEST(DuckDb, ListParametersBindAsOneValue) {
    Mem m;
    ASSERT_TRUE(m.c.exec("CREATE TABLE t(id BIGINT, name TEXT); INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c')"));
    auto n = m.c.query_i64("SELECT count(*) FROM t WHERE name IN (SELECT unnest(?))",
                           params(TextList{{"a", "c", "' OR 1=1 --"}}));
    ASSERT_TRUE(n);
    EXPECT_EQ(**n, 2);
    auto s = m.c.query_i64("SELECT sum(id) FROM t WHERE list_contains(?, id)", params(IntList{{2, 3}}));
    ASSERT_TRUE(s);
    EXPECT_EQ(**s, 5);
    // Empty lists bind too (they once crashed the binder) and match nothing.
    auto none = m.c.query_i64("SELECT count(*) FROM t WHERE list_contains(?, id) OR list_contains(?, name)",
                              params(IntList{}, TextList{}));
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_EQ(**none, 0);
    auto all = m.c.query_i64("SELECT count(*) FROM t WHERE NOT list_contains(?, id)", params(IntList{}));
    ASSERT_TRUE(all) << all.error().to_string();
    EXPECT_EQ(**all, 3);
}

// Text that is not UTF-8 is refused as an error, never thrown through the
// caller (a bound value, a list item or an appended cell).
TEST(DuckDb, TextThatIsNotUtf8IsAnError) {
    Mem m;
    ASSERT_TRUE(m.c.exec("CREATE TABLE t(name TEXT)"));
    const std::string bad = "caf\xc3";
    auto bound = m.c.execute("INSERT INTO t VALUES (?)", params(bad));
    ASSERT_FALSE(bound);
    EXPECT_NE(bound.error().message().find("UTF-8"), std::string::npos) << bound.error().to_string();
    EXPECT_FALSE(m.c.query_i64("SELECT count(*) FROM t WHERE list_contains(?, name)", params(TextList{{"ok", bad}})));
    auto app = Appender::create(m.c, "t");
    ASSERT_TRUE(app);
    EXPECT_FALSE(app->append(Value(bad)));
    EXPECT_EQ(**m.c.query_i64("SELECT count(*) FROM t"), 0);
}

TEST(DuckDb, WrongParameterCountIsAnError) {
    Mem m;
    auto r = m.c.query("SELECT ?", params(1, 2));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("parameters"), std::string::npos);
}

TEST(DuckDb, FailedStatementAbortsTransactionAndCommitReportsIt) {
    Mem m;
    ASSERT_TRUE(m.c.exec("CREATE TABLE t(id BIGINT PRIMARY KEY)"));
    {
        auto tx = Transaction::begin(m.c);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(m.c.execute("INSERT INTO t VALUES (1)"));
        EXPECT_FALSE(m.c.execute("INSERT INTO no_such_table VALUES (1)"));
        auto c = tx->commit();
        ASSERT_FALSE(c);
        EXPECT_NE(c.error().to_string().find("no_such_table"), std::string::npos);
    }
    EXPECT_FALSE(m.c.in_transaction());
    EXPECT_EQ(**m.c.query_i64("SELECT count(*) FROM t"), 0);
}

TEST(DuckDb, TransactionLeftUncommittedRollsBack) {
    Mem m;
    ASSERT_TRUE(m.c.exec("CREATE TABLE t(id BIGINT)"));
    {
        auto tx = Transaction::begin(m.c);
        ASSERT_TRUE(m.c.execute("INSERT INTO t VALUES (1)"));
    }
    EXPECT_EQ(**m.c.query_i64("SELECT count(*) FROM t"), 0);
    {
        auto tx = Transaction::begin(m.c);
        ASSERT_TRUE(m.c.execute("INSERT INTO t VALUES (2)"));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(**m.c.query_i64("SELECT sum(id) FROM t"), 2);
}

TEST(DuckDb, AppenderWritesRowsAndReportsConstraintErrors) {
    Mem m;
    ASSERT_TRUE(m.c.exec("CREATE TABLE t(id BIGINT PRIMARY KEY, name TEXT)"));
    {
        auto a = Appender::create(m.c, "t");
        ASSERT_TRUE(a);
        for (int i = 0; i < 3000; ++i) ASSERT_TRUE(a->append_row(i, fmt::format("n{}", i)));
        ASSERT_TRUE(a->close());
    }
    EXPECT_EQ(**m.c.query_i64("SELECT count(*) FROM t"), 3000);
    auto a = Appender::create(m.c, "t");
    ASSERT_TRUE(a->append_row(1, "dup"));
    EXPECT_FALSE(a->close());
}

TEST(DuckDb, AppenderColumnsTakeDefaultsAndItsFailureAbortsTheTransaction) {
    Mem m;
    ASSERT_TRUE(m.c.exec("CREATE SEQUENCE s; CREATE TABLE t(id BIGINT PRIMARY KEY DEFAULT nextval('s'), "
                         "name TEXT, made TIMESTAMP DEFAULT now(), flag BOOLEAN DEFAULT TRUE)"));
    {
        auto a = Appender::create(m.c, "t");
        ASSERT_TRUE(a->add_column("name"));
        for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(a->append_row(name));
        ASSERT_TRUE(a->close());
    }
    auto row = m.c.query_row("SELECT string_agg(name, ',' ORDER BY id), min(id), max(id), count(made), bool_and(flag) "
                             "FROM t");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->str(0), "a,b,c");
    EXPECT_EQ((*row)->i64(1), 1);
    EXPECT_EQ((*row)->i64(2), 3);
    EXPECT_EQ((*row)->i64(3), 3);
    EXPECT_TRUE((*row)->boolean(4));

    // A duplicate key met when the appender flushes: the whole transaction,
    // the statement before it included, is lost and commit says so.
    auto tx = Transaction::begin(m.c);
    ASSERT_TRUE(m.c.execute("INSERT INTO t (name) VALUES ('d')"));
    {
        auto a = Appender::create(m.c, "t");
        ASSERT_TRUE(a->add_column("id"));
        ASSERT_TRUE(a->add_column("name"));
        ASSERT_TRUE(a->append_row(1, "dup"));
        EXPECT_FALSE(a->close());
    }
    EXPECT_FALSE(tx->commit());
    EXPECT_EQ(**m.c.query_i64("SELECT count(*) FROM t"), 3);
}

TEST(DuckDb, InsertsOfBoundValuesReuseTheirPreparedStatement) {
    Mem m;
    ASSERT_TRUE(m.c.exec("CREATE TABLE t(id INTEGER, name TEXT)"));
    const auto base = m.c.statement_cache_stats();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(m.c.execute("INSERT INTO t VALUES (?, ?)", params(i, fmt::format("n{}", i))));
    auto stats = m.c.statement_cache_stats();
    EXPECT_EQ(stats.prepared - base.prepared, 1u);
    EXPECT_EQ(stats.reused - base.reused, 4u);
    EXPECT_EQ(**m.c.query_i64("SELECT count(*) FROM t"), 5);

    // Statements that read tables are planned on every call: a filter no row
    // met when first planned finds the rows written since.
    ASSERT_TRUE(m.c.exec("CREATE TABLE s(x INTEGER, flag BOOLEAN); INSERT INTO s VALUES (1, TRUE)"));
    const char* reads[] = {"SELECT count(*) FROM s WHERE x = 2 AND flag",
                           "INSERT INTO t SELECT x, 'copy' FROM s WHERE x = 2 RETURNING id"};
    EXPECT_EQ(**m.c.query_i64(reads[0]), 0);
    EXPECT_FALSE(*m.c.query_i64(reads[1]));
    ASSERT_TRUE(m.c.exec("INSERT INTO s VALUES (2, TRUE)"));
    EXPECT_EQ(**m.c.query_i64(reads[0]), 1);
    EXPECT_EQ(**m.c.query_i64(reads[1]), 2);
    EXPECT_EQ(m.c.statement_cache_stats().prepared, stats.prepared);

    // A table changed under the kept statement.
    ASSERT_TRUE(m.c.exec("DROP TABLE t; CREATE TABLE t(name TEXT, id BIGINT)"));
    ASSERT_TRUE(m.c.execute("INSERT INTO t VALUES (?, ?)", params("again", 9)));
    EXPECT_EQ(**m.c.query_i64("SELECT id FROM t WHERE name = 'again'"), 9);

    // The cache keeps a bounded number of texts; the oldest is prepared anew.
    for (std::size_t i = 0; i <= Connection::kStatementCacheSize; ++i)
        ASSERT_TRUE(m.c.execute(fmt::format("INSERT INTO t (id) VALUES ({} + ?)", i), params(1)));
    const auto before = m.c.statement_cache_stats();
    ASSERT_TRUE(m.c.execute("INSERT INTO t (id) VALUES (0 + ?)", params(1)));
    EXPECT_EQ(m.c.statement_cache_stats().prepared, before.prepared + 1);

    // A kept statement still reports its failure to the transaction, and the
    // connection keeps working once it is moved.
    ASSERT_TRUE(m.c.exec("CREATE TABLE u(id INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(m.c.execute("INSERT INTO u VALUES (?)", params(1)));
    {
        auto tx = Transaction::begin(m.c);
        EXPECT_FALSE(m.c.execute("INSERT INTO u VALUES (?)", params(1)));
        EXPECT_FALSE(tx->commit());
    }
    Connection moved = std::move(m.c);
    ASSERT_TRUE(moved.execute("INSERT INTO u VALUES (?)", params(2)));
    EXPECT_EQ(**moved.query_i64("SELECT count(*) FROM u"), 2);
}

TEST(DuckDb, StreamingStopsWhenAsked) {
    Mem m;
    auto r = m.c.query("SELECT * FROM range(10000)");
    ASSERT_TRUE(r);
    int seen = 0;
    ASSERT_TRUE(r->for_each([&](const Row&) { return ++seen < 5; }));
    EXPECT_EQ(seen, 5);
}

// Reading ahead on a helper thread gives the rows a plain read gives, in
// order; however the reading ends (asked to stop, or an error met in the
// stream), the helper is done with the connection when it returns.
TEST(DuckDb, ReadAheadGivesTheStreamsRowsAndLeavesTheConnectionFree) {
    Mem m;
    const char* sql = "SELECT range AS n, repeat('x', (range % 7)::INTEGER) || range::VARCHAR AS t FROM range(50000)";
    auto streamed = [&](std::string_view text) {
        auto st = m.c.prepare(text);
        EXPECT_TRUE(st) << st.error().to_string();
        if (!st) return QueryResult();
        auto r = st->execute_streaming();
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? std::move(*r) : QueryResult();
    };
    std::vector<std::pair<std::int64_t, std::string>> plain, ahead;
    auto keep = [](auto& out) {
        return [&out](const Row& row) {
            out.emplace_back(row.i64(0), row.str(1));
            return true;
        };
    };
    ASSERT_TRUE(streamed(sql).for_each(keep(plain)));
    ASSERT_TRUE(streamed(sql).for_each_read_ahead(keep(ahead)));
    ASSERT_EQ(plain.size(), 50000u);
    EXPECT_EQ(ahead, plain);

    struct Case {
        const char* name;
        const char* sql;
        int stop_after;  // rows read before the callback asks to stop; -1 never
        bool fails;
    } cases[] = {
        {"stopped early", "SELECT * FROM range(1000000)", 5, false},
        {"stopped at once", "SELECT * FROM range(1000000)", 1, false},
        // Late enough that the statement starts well and fails while read.
        {"an error in the stream",
         "SELECT CASE WHEN range < 500000 THEN range ELSE error('boom') END FROM range(1000000)", -1, true},
        {"empty", "SELECT * FROM range(0)", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int seen = 0;
        auto r = streamed(c.sql);
        auto read = r.for_each_read_ahead([&](const Row&) { return ++seen != c.stop_after; });
        EXPECT_EQ(!read, c.fails);
        if (!read) {
            EXPECT_NE(read.error().to_string().find("boom"), std::string::npos) << read.error().to_string();
        }
        if (c.stop_after > 0) {
            EXPECT_EQ(seen, c.stop_after);
        }
        r = QueryResult();
        EXPECT_EQ(**m.c.query_i64("SELECT 41 + 1"), 42);
    }
}

// Chunks taken one at a time hold every row once, in order, and stay
// readable on another thread after the result that gave them is gone; texts
// on both sides of DuckDB's 12-byte inline limit and the elements of text
// lists, NULLs among them, read back as the row reader reads them.
TEST(DuckDb, StreamedChunksOutliveTheirResultAndReadListsWithTheirNulls) {
    Mem m;
    const char* sql =
        "SELECT range AS n, repeat('y', (range % 3 + 11)::INTEGER) AS t, "
        "CASE WHEN range % 5 = 0 THEN NULL WHEN range % 5 = 1 THEN [] "
        "ELSE ['a' || range, NULL, repeat('z', 13), 'w'] END AS l, "
        "CASE WHEN range % 2 = 0 THEN [range] END AS ints FROM range(5000)";
    auto st = m.c.prepare(sql);
    ASSERT_TRUE(st) << st.error().to_string();
    auto r = st->execute_streaming();
    ASSERT_TRUE(r) << r.error().to_string();
    std::vector<Chunk> held;
    while (true) {
        auto c = r->next_chunk();
        ASSERT_TRUE(c) << c.error().to_string();
        if (!*c) break;
        held.push_back(std::move(**c));
    }
    EXPECT_GT(held.size(), 1u);
    *r = QueryResult();

    auto expected = m.c.query("SELECT range, repeat('y', (range % 3 + 11)::INTEGER) FROM range(5000)");
    ASSERT_TRUE(expected);
    auto rows = expected->rows();
    ASSERT_TRUE(rows);
    std::size_t at = 0, checked_lists = 0;
    std::thread reader([&] {
        for (const auto& chunk : held) {
            for (std::size_t k = 0; k < chunk.size(); ++k, ++at) {
                const Row& want = (*rows)[at];
                EXPECT_EQ(chunk.opt_i64(0, k), want.opt_i64(0));
                EXPECT_EQ(chunk.opt_text(1, k), want.opt_str(1));
                const auto n = want.i64(0);
                auto list = chunk.list_texts(2, k, 8);
                if (n % 5 == 0) {
                    EXPECT_FALSE(list) << n;
                } else if (n % 5 == 1) {
                    ASSERT_TRUE(list) << n;
                    EXPECT_TRUE(list->empty());
                } else {
                    ASSERT_TRUE(list) << n;
                    ASSERT_EQ(list->size(), 4u);
                    EXPECT_EQ((*list)[0], "a" + std::to_string(n));
                    EXPECT_EQ((*list)[1], std::nullopt);
                    EXPECT_EQ((*list)[2], std::string(13, 'z'));
                    EXPECT_EQ((*list)[3], "w");
                    auto two = chunk.list_texts(2, k, 2);
                    ASSERT_TRUE(two);
                    EXPECT_EQ(two->size(), 2u);
                    ++checked_lists;
                }
                // A list of numbers has no texts; a text column is no list.
                auto ints = chunk.list_texts(3, k, 8);
                if (n % 2 == 0) {
                    ASSERT_TRUE(ints);
                    ASSERT_EQ(ints->size(), 1u);
                    EXPECT_EQ((*ints)[0], std::nullopt);
                }
                EXPECT_FALSE(chunk.list_texts(1, k, 8));
            }
        }
    });
    reader.join();
    EXPECT_EQ(at, 5000u);
    EXPECT_EQ(checked_lists, 3000u);
}

// An error met while the rows are produced comes back as an error after the
// chunks read before it, never as the end of a shorter result.
TEST(DuckDb, StreamedChunksReportAnErrorMetMidway) {
    Mem m;
    auto st = m.c.prepare("SELECT CASE WHEN range < 500000 THEN range ELSE error('boom') END FROM range(1000000)");
    ASSERT_TRUE(st);
    auto r = st->execute_streaming();
    ASSERT_TRUE(r) << r.error().to_string();
    std::size_t rows = 0;
    std::optional<Error> error;
    while (true) {
        auto c = r->next_chunk();
        if (!c) {
            error = c.error();
            break;
        }
        if (!*c) break;
        rows += (*c)->size();
    }
    ASSERT_TRUE(error) << "ended after " << rows << " rows without an error";
    EXPECT_NE(error->to_string().find("boom"), std::string::npos) << error->to_string();
    EXPECT_LE(rows, 500000u);
}

TEST(DuckDb, QuotingHelpersNeutraliseQuotes) {
    Mem m;
    std::string evil = "a'b\"c); DROP TABLE x; --";
    auto v = m.c.query_str("SELECT " + quote_literal(evil));
    ASSERT_TRUE(v);
    EXPECT_EQ(**v, evil);
    ASSERT_TRUE(m.c.exec("CREATE TABLE " + quote_ident(evil) + "(x INT)"));
    EXPECT_TRUE(m.c.query("SELECT * FROM " + quote_ident(evil)));
}

TEST(DuckDb, SecondProcessOnOneFileIsReportedAsLocked) {
    quillo_test::TempDir dir;
    auto path = (dir / "x.duckdb").string();
    auto first = Database::open(path);
    ASSERT_TRUE(first);
    // DuckDB's file lock is per process; a child process sees it held.
    pid_t pid = fork();
    if (pid == 0) {
        auto second = Database::open(path);
        _exit(!second && second.error().code() == "db_locked" ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// Has DuckDB invalidate the instance the way a failed checkpoint does, and
// returns the error of that checkpoint. Needs a file database with
// something to write.
Result<> invalidate(Connection& c) {
    TRY(c.exec("CREATE TABLE doomed(i INT); INSERT INTO doomed VALUES (1)"));
    TRY(c.exec("SET debug_checkpoint_abort = 'before_header'"));
    return c.exec("CHECKPOINT");
}

TEST(DuckDb, FatalErrorsReachTheDatabaseHandlerFromEveryConnection) {
    quillo_test::TempDir dir;
    auto db = Database::open((dir / "x.duckdb").string());
    ASSERT_TRUE(db);
    auto writer = *Connection::open(*db);
    auto reader = *Connection::open(*db);
    std::vector<std::string> seen;
    // Set after the connections opened, as the server does.
    db->on_fatal([&](const Error& e) { seen.push_back(e.message()); });

    // An ordinary failure is not fatal.
    auto bad = writer.exec("SELECT * FROM missing_table");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().code(), kFatalErrorCode);
    EXPECT_TRUE(seen.empty());

    auto checkpoint = invalidate(writer);
    ASSERT_FALSE(checkpoint);
    EXPECT_EQ(checkpoint.error().code(), kFatalErrorCode) << checkpoint.error().to_string();
    ASSERT_EQ(seen.size(), 1u);

    // Every later statement of any connection fails as fatal too, by text
    // or through a prepared statement.
    auto probe = reader.query_i64("SELECT 1");
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().code(), kFatalErrorCode);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].find("invalidated"), std::string::npos) << seen[1];
    EXPECT_FALSE(reader.exec("SELECT 1"));
    EXPECT_EQ(seen.size(), 3u);
}

// The ingest writer stores boxes through appenders, whose flush may be the
// first to meet a dead instance: that error is fatal like a statement's.
TEST(DuckDb, AnAppenderFlushIntoAnInvalidatedDatabaseIsReportedAsFatal) {
    quillo_test::TempDir dir;
    auto db = Database::open((dir / "x.duckdb").string());
    ASSERT_TRUE(db);
    auto writer = *Connection::open(*db);
    auto other = *Connection::open(*db);
    ASSERT_TRUE(other.exec("CREATE TABLE boxes(i BIGINT)"));
    auto app = Appender::create(other, "boxes");
    ASSERT_TRUE(app) << app.error().to_string();
    ASSERT_TRUE(app->append_row(std::int64_t{1}));
    ASSERT_FALSE(invalidate(writer));

    // Only what the appender meets from here on reaches this handler.
    std::vector<std::string> seen;
    db->on_fatal([&](const Error& e) { seen.push_back(e.message()); });
    auto closed = app->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), kFatalErrorCode) << closed.error().to_string();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("invalidated"), std::string::npos) << seen[0];
}

}  // namespace

namespace {

TEST(DuckDb, WorkQueuedForTheCommitRunsOnlyAfterASuccessfulCommit) {
    struct Case {
        const char* name;
        bool fail_a_statement;
        bool commit;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"committed: once per key, in first-queued order", false, true, {"a", "b"}},
        {"rolled back", false, false, {}},
        {"a failed statement makes the commit fail", true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mem m;
        ASSERT_TRUE(m.c.exec("CREATE TABLE t (x INTEGER)"));
        std::vector<std::string> ran;
        const int key_a = 0, key_b = 0;
        {
            auto tx = *Transaction::begin(m.c);
            ASSERT_TRUE(m.c.exec("INSERT INTO t VALUES (1)"));
            db::after_commit(m.c, &key_a, [&] { ran.push_back("a"); });
            db::after_commit(m.c, &key_b, [&] { ran.push_back("b"); });
            db::after_commit(m.c, &key_a, [&] { ran.push_back("a again"); });
            if (c.fail_a_statement) EXPECT_FALSE(m.c.exec("INSERT INTO missing VALUES (1)"));
            EXPECT_TRUE(ran.empty()) << "nothing runs before the commit";
            if (c.commit) (void)tx.commit();
        }
        EXPECT_EQ(ran, c.expected);
        // Nothing is left behind for the connection's next transaction.
        ran.clear();
        auto tx = *Transaction::begin(m.c);
        ASSERT_TRUE(tx.commit());
        EXPECT_TRUE(ran.empty());
    }
}

TEST(DuckDb, WorkQueuedOutsideATransactionRunsAtOnceAndFollowsAMovedConnection) {
    Mem m;
    int ran = 0;
    const int key = 0;
    db::after_commit(m.c, &key, [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    ASSERT_TRUE(m.c.begin());
    db::after_commit(m.c, &key, [&] { ++ran; });
    Connection moved = std::move(m.c);
    ASSERT_TRUE(moved.commit());
    EXPECT_EQ(ran, 2);
}

}  // namespace
