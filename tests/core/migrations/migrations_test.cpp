/*
 * Runs the migration list, and small lists built to fail, on DuckDB files in temporary
 * directories, then compares text dumps of the catalog and single values read back by SQL. The
 * reference is the schema of a database migrated in one go; upgraded and interrupted databases are
 * held against that same text. Files are closed and reopened between writing and checking, so the
 * checks cover what reached the disk. One test forks a child that is killed in the middle of its
 * work.
 */
#include "core/migrations/database_migrations.h"
#include "core/db/open_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"

using namespace quillo_core;
using namespace quillo_core::db;
namespace dm = quillo_core::database_migrations;

namespace {

// Members are destroyed in reverse order, so the connection goes before the database it was opened
// on. Swapping the two would reverse that.
struct Open {
    Database db;
    Connection c;
};

// Throws on failure because it returns a value, where a gtest ASSERT cannot be used. Callers on
// other threads have to catch the exception themselves.
Open open_file(const std::string& path) {
    OpenOptions opts;
    opts.threads = 1;  // many small databases at once; DuckDB's pool would only compete
    auto db = open_database(path, opts);
    if (!db) throw std::runtime_error(db.error().to_string());
    auto c = Connection::open(*db);
    if (!c) throw std::runtime_error(c.error().to_string());
    return {std::move(*db), std::move(*c)};
}

// Rows of a query, every column cast to text by the query itself.
std::string dump(Connection& c, const std::string& sql) {
    // A failed query records a test failure and gives an empty string, so a caller that compares
    // two dumps still has something to compare.
    auto rows = c.query(sql);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().to_string());
    if (!rows) return {};
    std::string out;
    auto all = rows->rows();
    EXPECT_TRUE(all);
    for (const auto& r : *all) {
        for (std::size_t i = 0; i < r.size(); ++i) {
            out += i ? " | " : "";
            // SQL NULL is written as the word NULL, which keeps it apart from an empty string: the
            // row ('a', NULL) becomes "a | NULL".
            out += r.opt_str(i).value_or("NULL");
        }
        out += '\n';
    }
    return out;
}

// Everything that makes up the schema of the main database, in a stable
// order: tables, columns (type, default, nullability), constraints, indexes
// and sequence definitions. DuckDB stores a sequence's current value as its
// start value, so neither is part of the comparison.
std::string schema_of(Connection& c) {
    // The leading and trailing spaces let this be spliced between the FROM clause and ORDER BY.
    // The duckdb_ functions list every attached database, hence the filter on the current one.
    const std::string where = " WHERE database_name = current_database() AND schema_name = 'main' ";
    std::string s;
    s += "# tables\n" + dump(c, "SELECT table_name, sql FROM duckdb_tables()" + where + "ORDER BY ALL");
    // The column index is printed too, so position counts: a column that an upgrade adds in
    // another place than a fresh build does shows up as a difference.
    s += "# columns\n" +
         dump(c, "SELECT table_name, CAST(column_index AS VARCHAR), column_name, data_type, column_default, "
                 "CAST(is_nullable AS VARCHAR) FROM duckdb_columns()" +
                     where + "ORDER BY table_name, column_index");
    s += "# constraints\n" +
         dump(c, "SELECT table_name, constraint_type, constraint_text, "
                 "CAST(constraint_column_names AS VARCHAR), constraint_name FROM duckdb_constraints()" +
                     where + "ORDER BY ALL");
    s += "# indexes\n" +
         dump(c, "SELECT index_name, table_name, CAST(is_unique AS VARCHAR), CAST(is_primary AS VARCHAR), "
                 "CAST(expressions AS VARCHAR), sql FROM duckdb_indexes()" +
                     where + "ORDER BY ALL");
    s += "# sequences\n" +
         dump(c, "SELECT sequence_name, CAST(min_value AS VARCHAR), "
                 "CAST(max_value AS VARCHAR), CAST(increment_by AS VARCHAR), CAST(cycle AS VARCHAR) "
                 "FROM duckdb_sequences()" +
                     where + "ORDER BY ALL");
    return s;
}

// The schema as a fresh process sees it, after the file was closed.
std::string schema_of_file(const std::string& path) {
    // The handle lives until the return, after the dump is complete, so the file is closed again
    // when the caller gets the text.
    auto o = open_file(path);
    return schema_of(o.c);
}

// Splits at each newline and sorts, as set_difference needs sorted input: "b\na\n" gives {"a",
// "b"}. Text after the last newline would be dropped, but dump ends every row with one.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(s.substr(start, nl - start));
    std::ranges::sort(out);
    return out;
}

// Reports only the lines that differ, as "- expected" and "+ got".
void expect_same_schema(const std::string& got, const std::string& want) {
    // Repeated lines are counted: a line that is twice in the expected text and once in the other
    // is reported as missing once.
    auto g = lines_of(got), w = lines_of(want);
    std::vector<std::string> missing, extra;
    std::ranges::set_difference(w, g, std::back_inserter(missing));
    std::ranges::set_difference(g, w, std::back_inserter(extra));
    std::string diff;
    for (const auto& l : missing) diff += "- " + l + "\n";
    for (const auto& l : extra) diff += "+ " + l + "\n";
    EXPECT_TRUE(diff.empty()) << diff;
    // The sorted comparison cannot see order, so two texts with the same lines in another sequence
    // pass the check above and are caught only here.
    EXPECT_EQ(got, want) << "same lines, other order";
}

// A query that fails also answers false, without recording a test failure.
bool has_table(Connection& c, const std::string& table) {
    auto n = c.query_i64("SELECT count(*) FROM duckdb_tables() WHERE database_name = current_database() "
                         "AND schema_name = 'main' AND table_name = ?",
                         params(table));
    return n && n->value_or(0) > 0;
}

bool has_column(Connection& c, const std::string& table, const std::string& column) {
    auto n = c.query_i64("SELECT count(*) FROM duckdb_columns() WHERE database_name = current_database() "
                         "AND schema_name = 'main' AND table_name = ? AND column_name = ?",
                         params(table, column));
    return n && n->value_or(0) > 0;
}

// A few rows in every table that exists, written with the columns the base
// step already has, so later ALTER and UPDATE statements meet real data.
void seed_rows(Connection& c) {
    // Order matters: the session names a catalog, the images point at session 1 and the detections
    // at images 1 and 2. Those numbers presume empty tables whose ids start at 1. Tests rely on
    // there being three images and three detections, on 'p1' belonging to 'cat-a' and on the
    // language 'fr', so a change here has to be carried into their expectations.
    const std::pair<const char*, const char*> inserts[] = {
        {"catalogs", "INSERT INTO catalogs (name, path) VALUES ('cat-a', '/a.lrcat'), ('cat-b', NULL)"},
        {"sessions", "INSERT INTO sessions (catalog, source, image_count) VALUES ('cat-a', 'lr_plugin', 0)"},
        {"images", "INSERT INTO images (lr_id, catalog, session_id) VALUES ('p1', 'cat-a', 1), "
                   "('p2', 'cat-a', 1), ('p3', 'cat-b', NULL)"},
        {"detections", "INSERT INTO detections (image_id, state, bbox_x, bbox_y, bbox_w, bbox_h) "
                       "VALUES (1, 'to_review', 0.1, 0.1, 0.2, 0.2), (1, 'validated', 0.5, 0.5, 0.1, 0.1), "
                       "(2, 'rejected', 0, 0, 1, 1)"},
        {"folder_scan_summary", "INSERT INTO folder_scan_summary (catalog, scanned_at) VALUES ('cat-a', 1)"},
        {"trips", "INSERT INTO trips (start_date, end_date) VALUES (DATE '2024-05-01', DATE '2024-05-03')"},
        {"thesaurus_leaves", "INSERT INTO thesaurus_leaves (path_key, segments, status) VALUES "
                             "('a|b', '[\"a\",\"b\"]', 'resolved')"},
        {"settings", "INSERT OR REPLACE INTO settings (key, value) VALUES ('name_language', 'fr')"},
    };
    for (const auto& [table, sql] : inserts) {
        // After only the first few steps some of these tables do not exist yet; they are skipped
        // and not counted as errors.
        if (!has_table(c, table)) continue;
        auto r = c.exec(sql);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().to_string());
    }
}

// Steps are found by id, so inserting a step into the list does not shift the expectations. An
// unknown id records a failure and yields 0, and the caller carries on with the first step.
std::size_t index_of(const std::string& id) {
    const auto& list = dm::migrations();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].id == id) return i;
    ADD_FAILURE() << "no migration " << id;
    return 0;
}

// The single value of a one-column query, as DuckDB writes it as text.
std::optional<std::string> text(Connection& c, const std::string& sql) {
    // The alias q(v) names the column whatever its expression was, so the inner query must return
    // exactly one column. "SELECT count(*) FROM images" comes back as "3". SQL NULL and a failed
    // query both give nullopt, but the failure is also recorded.
    auto v = c.query_str("SELECT CAST(v AS VARCHAR) FROM (" + sql + ") AS q(v)");
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().to_string());
    return v ? *v : std::nullopt;
}

// The inner block closes the file before it is opened again for the dump, so the reference schema
// is read the same way as the schemas compared with it.
std::string fresh_schema(const quillo_test::TempDir& dir) {
    auto path = (dir / "fresh.duckdb").string();
    {
        auto o = open_file(path);
        auto r = dm::run_migrations(o.c);
        EXPECT_TRUE(r) << r.error().to_string();
    }
    return schema_of_file(path);
}

// With n steps there are n + 1 starting points: k = 0 is an empty file and k = n a database with
// nothing left to apply. Each must end with the reference schema, and rows written on the way must
// survive.
TEST(Migrations, FreshDatabaseAndEveryUpgradePathEndWithTheSameSchema) {
    quillo_test::TempDir dir;
    const std::string fresh = fresh_schema(dir);
    // Guards the reference itself: an empty dump would make every later comparison meaningless.
    ASSERT_NE(fresh.find("parked_images"), std::string::npos);
    const auto& list = dm::migrations();
    const auto steps = std::span(list);

    // An older database: the first k steps applied by an earlier version,
    // some data written, the file closed; then the current version opens it.
    const auto upgrade_from = [&](std::size_t k) {
        // list[k] is the first step not yet applied. For k equal to the size there is none, so
        // that case is tested before the index is used.
        SCOPED_TRACE(k == list.size() ? "all applied" : "upgrade from before " + list[k].id);
        auto path = (dir / ("up" + std::to_string(k) + ".duckdb")).string();
        {
            auto o = open_file(path);
            auto r = dm::run_migration_steps(o.c, steps.first(k));
            // Inside the lambda a failed ASSERT returns from this one path only; the other paths
            // still run.
            ASSERT_TRUE(r) << r.error().to_string();
            seed_rows(o.c);
        }
        {
            auto o = open_file(path);
            auto r = dm::run_migrations(o.c);
            ASSERT_TRUE(r) << r.error().to_string();

            // With no step applied there were no tables to seed, so the row checks start at k = 1.
            if (k > 0) {
                // Rows that predate a migration got the values it gives them.
                auto before = [&](const std::string& id) { return index_of(id) >= k; };
                EXPECT_EQ(text(o.c, "SELECT count(*) FROM images"), "3");
                EXPECT_EQ(text(o.c, "SELECT count(*) FROM detections"), "3");
                // The answer depends on when the step ran. Applied after the seeding, it fills the
                // existing rows with 0. Applied before, the column was already there, the seed
                // insert left it NULL, and max and || pass that NULL on. If the step has index 12,
                // k = 12 still expects "0,0" and k = 13 expects NULL.
                EXPECT_EQ(text(o.c, "SELECT max(thumb_version) || ',' || max(display_version) FROM images"),
                          before("013_thumb_version") ? std::optional<std::string>("0,0") : std::nullopt);
                EXPECT_EQ(text(o.c, "SELECT max(rev) FROM images"),
                          before("045_vantor_link") ? std::optional<std::string>("0") : std::nullopt);
                // bool_and skips NULLs and is NULL when nothing else is left, so rows seeded after
                // the step give nullopt here too.
                EXPECT_EQ(text(o.c, "SELECT bool_and(scan_armed) FROM catalogs"),
                          before("045_vantor_link") ? std::optional<std::string>("true") : std::nullopt);
                EXPECT_EQ(text(o.c, "SELECT max(aesthetics_score) FROM detections"),
                          before("aesthetics_score") ? std::optional<std::string>("0.0") : std::nullopt);
                // A NULL would not satisfy "= FALSE", so the count of 3 shows that every image has
                // a definite value, whichever side of the step it was written on.
                EXPECT_EQ(text(o.c, "SELECT count(*) FROM images WHERE location_manual = FALSE"), "3");
            }
        }
        // Runs after the block above has closed the file, because schema_of_file opens it anew.
        expect_same_schema(schema_of_file(path), fresh);
    };

    // The paths are independent files; a few threads keep the test short.
    std::atomic<std::size_t> next{0};
    {
        // A jthread joins in its destructor, so leaving this block waits for all paths while the
        // counter, the list and the lambda the workers refer to are still alive.
        std::vector<std::jthread> workers;
        for (int t = 0; t < 4; ++t)
            workers.emplace_back([&] {
                // The atomic increment gives each k to exactly one worker, and "<=" includes the
                // fully applied case. With 50 steps the workers share 0 to 50, then each draws one
                // number past the end and stops.
                for (std::size_t k; (k = next++) <= list.size();) {
                    // An exception that leaves a thread's function ends the whole process, so what
                    // open_file throws is turned into an ordinary test failure here.
                    try {
                        upgrade_from(k);
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << "upgrade from step " << k << ": " << e.what();
                    }
                }
            });
    }
}

TEST(Migrations, SecondRunChangesNothing) {
    quillo_test::TempDir dir;
    auto o = open_file((dir / "q.duckdb").string());
    ASSERT_TRUE(dm::run_migrations(o.c));
    seed_rows(o.c);
    // Confirms the seeded value is '1', so that the '0' written below is a real change that a
    // repeated seeding would undo.
    EXPECT_EQ(text(o.c, "SELECT value FROM settings WHERE key = 'coreml_enabled'"), "1");

    // Values a migration would reset, and a seeded setting the user changed.
    ASSERT_TRUE(o.c.exec("UPDATE images SET thumb_version = 7, rev = 9"));
    ASSERT_TRUE(o.c.exec("UPDATE detections SET aesthetics_score = 0.5"));
    ASSERT_TRUE(o.c.exec("UPDATE settings SET value = '0' WHERE key = 'coreml_enabled'"));
    const auto schema = schema_of(o.c);
    // The time is part of the dump, so a step that was recorded afresh would show even if its id
    // stayed the same.
    const auto tracked = dump(o.c, "SELECT id, CAST(applied_at AS VARCHAR) FROM schema_migrations ORDER BY id");

    auto r = dm::run_migrations(o.c);
    ASSERT_TRUE(r) << r.error().to_string();
    expect_same_schema(schema_of(o.c), schema);
    EXPECT_EQ(dump(o.c, "SELECT id, CAST(applied_at AS VARCHAR) FROM schema_migrations ORDER BY id"), tracked);
    EXPECT_EQ(text(o.c, "SELECT count(*) FROM schema_migrations"), std::to_string(dm::migrations().size()));
    // The minimum reveals a reset of any single row: one thumb_version put back to 0 would turn
    // "7,9" into "0,9".
    EXPECT_EQ(text(o.c, "SELECT min(thumb_version) || ',' || min(rev) FROM images"), "7,9");
    EXPECT_EQ(text(o.c, "SELECT min(aesthetics_score) FROM detections"), "0.5");
    EXPECT_EQ(text(o.c, "SELECT value FROM settings WHERE key = 'coreml_enabled'"), "0");
}

// Applies a list of a broken step followed by a sound one. The error has to name the broken step,
// everything it did must be rolled back, and the second step must not run.
TEST(Migrations, FailingStepLeavesNothingBehindAndIsNamed) {
    const dm::Migration after{"901_after", {"CREATE TABLE after_broken (x INTEGER)"}, {}};
    // Both statements succeed on their own, so the table and the column exist inside the
    // transaction and their absence afterwards proves the rollback.
    const std::vector<std::string> partial = {"CREATE TABLE half_done (x INTEGER)",
                                              "ALTER TABLE images ADD COLUMN half_col INTEGER"};
    struct Case {
        const char* name;
        dm::Migration broken;
    };
    // The cases fail at three different stages: in the third statement, in the function after the
    // statements, and at the commit when all the work has been accepted.
    const Case cases[] = {
        {"a statement fails",
         {"900_broken", {partial[0], partial[1], "SELECT * FROM no_such_table"}, {}}},
        {"its function fails",
         {"900_broken", partial, [](Connection&) -> Result<> { return fail("refused"); }}},
        // DuckDB refuses at COMMIT an ALTER that follows an UPDATE of the same
        // table: the failure must surface, not pass for success.
        {"its commit fails",
         {"900_broken", {partial[0], "UPDATE images SET catalog = 'moved'", partial[1]}, {}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        quillo_test::TempDir dir;
        auto o = open_file((dir / "f.duckdb").string());
        ASSERT_TRUE(dm::run_migrations(o.c));
        seed_rows(o.c);
        const auto schema = schema_of(o.c);

        const std::vector<dm::Migration> steps = {tc.broken, after};
        auto r = dm::run_migration_steps(o.c, steps);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "migration_failed");
        EXPECT_NE(r.error().to_string().find("migration 900_broken"), std::string::npos) << r.error().to_string();

        // An open transaction would swallow the statements that follow, so the connection must be
        // back outside one.
        EXPECT_FALSE(o.c.in_transaction());
        expect_same_schema(schema_of(o.c), schema);
        EXPECT_FALSE(has_table(o.c, "half_done"));
        EXPECT_FALSE(has_table(o.c, "after_broken"));
        EXPECT_FALSE(has_column(o.c, "images", "half_col"));
        EXPECT_EQ(text(o.c, "SELECT count(*) FROM images WHERE catalog = 'moved'"), "0");
        // The pattern matches both 900_broken and 901_after, so neither may have been recorded.
        EXPECT_EQ(text(o.c, "SELECT count(*) FROM schema_migrations WHERE id LIKE '90%'"), "0");

        // The database stays usable: a corrected list applies.
        EXPECT_TRUE(dm::run_migration_steps(o.c, std::vector<dm::Migration>{after}));
        EXPECT_TRUE(has_table(o.c, "after_broken"));
    }
}

TEST(Migrations, ParkedTwinsFollowTheColumnsOfTheirTables) {
    quillo_test::TempDir dir;
    auto o = open_file((dir / "p.duckdb").string());
    ASSERT_TRUE(dm::run_migrations(o.c));
    const auto cols = [&](const char* table) {
        // The index only orders the rows and is not printed: names, types and their sequence have
        // to agree, not the index numbers.
        return dump(o.c, std::string("SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = '") +
                             table + "' ORDER BY column_index");
    };
    EXPECT_EQ(cols("parked_images"), cols("images"));
    EXPECT_EQ(cols("parked_detections"), cols("detections"));

    // A later migration adds columns; rows parked before it read NULL there.
    seed_rows(o.c);
    // BY NAME pairs columns by name, not position. This row is parked before later_note exists,
    // which makes it the one counted further down.
    ASSERT_TRUE(o.c.exec("INSERT INTO parked_images BY NAME SELECT * FROM images WHERE lr_id = 'p3'"));
    ASSERT_TRUE(o.c.exec("ALTER TABLE images ADD COLUMN later_note VARCHAR"));
    ASSERT_TRUE(o.c.exec("ALTER TABLE detections ADD COLUMN later_score DOUBLE"));
    ASSERT_TRUE(dm::sync_parked_columns(o.c));
    EXPECT_EQ(cols("parked_images"), cols("images"));
    EXPECT_EQ(cols("parked_detections"), cols("detections"));
    EXPECT_EQ(text(o.c, "SELECT count(*) FROM parked_images WHERE later_note IS NULL"), "1");

    // Again, now inside the caller's transaction; then once more: nothing to add.
    {
        // DuckDB does not nest transactions, so sync_parked_columns has to work within one that is
        // already open.
        auto tx = Transaction::begin(o.c);
        ASSERT_TRUE(tx);
        // Capitals and a space mean that the name must be quoted in the ALTER for the twin table
        // as well.
        ASSERT_TRUE(o.c.exec("ALTER TABLE images ADD COLUMN \"Mixed Case\" INTEGER"));
        ASSERT_TRUE(dm::sync_parked_columns(o.c));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(cols("parked_images"), cols("images"));
    EXPECT_TRUE(dm::sync_parked_columns(o.c));
    EXPECT_EQ(cols("parked_images"), cols("images"));
}

// The child writes one byte once it is inside its transaction, then waits to
// be killed.
[[noreturn]] void signal_and_wait(int fd) {
    char b = 'x';
    // _exit skips the exit handlers and buffers that the child copied from the parent.
    if (write(fd, &b, 1) != 1) _exit(4);
    // pause returns after a handled signal, so the loop keeps the promise never to return.
    for (;;) pause();
}

// Enough rows that DuckDB writes part of the open transaction to the file.
constexpr const char* kBigWrite[] = {
    "INSERT INTO images (lr_id, catalog) SELECT 'big' || i, 'cat-big' FROM range(200000) t(i)",
    "INSERT INTO detections (image_id, state) SELECT i, 'to_review' FROM range(200000) t(i)",
    "UPDATE images SET catalog = 'touched' WHERE lr_id = 'p1'",
};

// The parent forks a child that works on the file and reports through a pipe when it has reached
// the chosen point. The parent then kills it, opens the same file, migrates it and checks that
// committed data is there and uncommitted data is not.
TEST(Migrations, SigkillDuringWritesLeavesAFileThatReopensAndMigrates) {
    enum class When {
        inside_a_migration_step,    // killed before the step commits
        inside_an_ordinary_write,   // killed in a transaction after migrating
        after_an_unflushed_alter,   // an ALTER committed, no checkpoint yet
    };
    struct Case {
        const char* name;
        When when;
    };
    const Case cases[] = {
        {"inside a migration step", When::inside_a_migration_step},
        {"inside an ordinary write", When::inside_an_ordinary_write},
        {"after a committed ALTER not yet checkpointed", When::after_an_unflushed_alter},
    };
    quillo_test::IsolatedHome home;  // the recovery writes to the durable log
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        quillo_test::TempDir dir;
        const std::string fresh = fresh_schema(dir);
        const auto path = (dir / "k.duckdb").string();
        const auto& list = dm::migrations();
        const std::size_t cut = index_of("045_vantor_link");

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // fork copies only the calling thread. The reference database is closed by now, so the
        // child starts without an inherited DuckDB instance and opens its own.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            alarm(120);  // never outlive a parent that failed to kill us
            auto db = Database::open(path);
            // The exit codes tell the failures apart: 2 for preparation that failed, 3 for a child
            // that got past the switch, 4 for a pipe write that failed.
            if (!db) _exit(2);
            auto c = Connection::open(*db);
            if (!c) _exit(2);
            const auto steps = std::span(list);
            switch (tc.when) {
            case When::inside_a_migration_step: {
                if (!dm::run_migration_steps(*c, steps.first(cut))) _exit(2);
                seed_rows(*c);
                // The next real step, killed after its work and before commit.
                dm::Migration hooked = list[cut];
                // Takes the place of the step's own function while its SQL statements stay. The
                // descriptor is captured by value. No return is needed at the end because
                // signal_and_wait does not come back.
                hooked.apply = [fd = fds[1]](Connection& conn) -> Result<> {
                    for (const char* sql : kBigWrite)
                        if (!conn.exec(sql)) _exit(2);
                    signal_and_wait(fd);
                };
                (void)dm::run_migration_steps(*c, std::vector<dm::Migration>{hooked});
                break;
            }
            case When::inside_an_ordinary_write: {
                if (!dm::run_migrations(*c)) _exit(2);
                seed_rows(*c);
                // Never committed: the child is killed while it is open, so no destructor gets to
                // roll it back in an orderly way.
                auto tx = Transaction::begin(*c);
                if (!tx) _exit(2);
                for (const char* sql : kBigWrite)
                    if (!c->exec(sql)) _exit(2);
                signal_and_wait(fds[1]);
            }
            case When::after_an_unflushed_alter:
                if (!dm::run_migrations(*c)) _exit(2);
                seed_rows(*c);
                // Outside an explicit transaction the ALTER commits at once. The database is still
                // open at the kill, so closing it cannot write a checkpoint.
                if (!c->exec("ALTER TABLE images ADD COLUMN late_note TEXT")) _exit(2);
                signal_and_wait(fds[1]);
            }
            _exit(3);
        }
        // The parent must give up its copy of the write end. Otherwise, if the child died early,
        // the read below would block forever and not return 0.
        close(fds[1]);
        char b = 0;
        const auto got = read(fds[0], &b, 1);
        close(fds[0]);
        // Sent whatever the read returned, so that waitpid is sure to finish. The assertions come
        // after it, so a failing one leaves no child behind.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_EQ(got, 1) << "the child ended before its write; status " << status;
        ASSERT_TRUE(WIFSIGNALED(status));

        if (tc.when == When::after_an_unflushed_alter) {
            // DuckDB 1.4 cannot replay that log in place; when it still
            // refuses, it is for that reason (and open_database recovers).
            auto plain = Database::open(path);
            if (!plain) {
                EXPECT_NE(plain.error().to_string().find("replaying WAL"), std::string::npos)
                    << plain.error().to_string();
            }
        }
        {
            auto o = open_file(path);
            auto r = dm::run_migrations(o.c);
            ASSERT_TRUE(r) << r.error().to_string();
            // What was committed is there; nothing of the killed transaction is.
            EXPECT_EQ(text(o.c, "SELECT count(*) FROM images"), "3");
            // Had the bulk insert survived, this would be 200003.
            EXPECT_EQ(text(o.c, "SELECT count(*) FROM detections"), "3");
            EXPECT_EQ(text(o.c, "SELECT catalog FROM images WHERE lr_id = 'p1'"), "cat-a");
            EXPECT_EQ(text(o.c, "SELECT value FROM settings WHERE key = 'name_language'"), "fr");
            // The unique lr_id still holds, and new rows take fresh ids.
            EXPECT_FALSE(o.c.exec("INSERT INTO images (lr_id) VALUES ('p1')"));
            EXPECT_TRUE(o.c.exec("INSERT INTO images (lr_id) VALUES ('p4')"));
            // Four rows need four ids; a new row that reused an old id would give 3.
            EXPECT_EQ(text(o.c, "SELECT count(DISTINCT id) FROM images"), "4");
            if (tc.when == When::after_an_unflushed_alter) {
                EXPECT_TRUE(has_column(o.c, "images", "late_note"));
                // The child altered images only, so the twin got its column during the reopening
                // and migrating above, with no step left to apply.
                EXPECT_TRUE(has_column(o.c, "parked_images", "late_note"));
            }
        }
        // In the remaining case images has the extra late_note column, so its schema rightly
        // differs from the reference.
        if (tc.when != When::after_an_unflushed_alter) expect_same_schema(schema_of_file(path), fresh);
    }
}

}  // namespace
