/*
 * Exercises the reading, writing, deleting and parsing of settings, which are stored as text rows
 * in one DuckDB table. Tests that need rows build their own database, so nothing carries over
 * between tests or between the cases of a loop. Rows go in by plain SQL or through the setters,
 * and come back through getters that hand out the caller's default when they have nothing usable.
 * The two parsers are tried on bare text first and then through the typed getters built on the
 * same rules. One test works on a file, because it has to close the database and open it again
 * read-only.
 */
#include "core/migrations/settings.h"

#include <gtest/gtest.h>

#include "core/migrations/fixture.h"
#include "support/test_support.h"

using namespace quillo_core;
using namespace quillo_core::database_migrations;
using quillo_core::db::params;

namespace {

struct Mem : quillo_test::CoreTablesDb {
    // Plain SQL keeps the getter tests independent of set_setting. A failed insert returns from
    // this helper only, so the calling test is marked failed but runs on without the row.
    void put(std::string_view k, std::string_view v) {
        ASSERT_TRUE(c.execute("INSERT OR REPLACE INTO settings VALUES (?, ?)", params(k, v)));
    }
};

// Each stored text is paired with the default opposite to the wanted result, so an answer taken
// from the default would fail: "true" with default true must still read as false.
TEST(Settings, FlagIsOnOnlyForExactlyOne) {
    struct Case {
        const char* stored;  // nullptr: no row
        bool default_on;
        bool want;
    } cases[] = {
        {"1", false, true},   {"true", true, false}, {"0", true, false},  {" 1", true, false},
        {"1 ", true, false},  {"01", true, false},   {"", true, false},   {"yes", true, false},
        {nullptr, true, true}, {nullptr, false, false},
    };
    for (const auto& tc : cases) {
        Mem m;
        // Tests the pointer and not the text, so "" becomes a real row that reads as off instead
        // of a missing one.
        if (tc.stored) m.put("flag", tc.stored);
        EXPECT_EQ(get_setting_flag(m.c, "flag", tc.default_on), tc.want)
            << "stored=" << (tc.stored ? tc.stored : "<none>") << " default=" << tc.default_on;
    }
}

TEST(Settings, MissAndUnreadableTableGiveTheDefault) {
    Mem m;
    m.put("a", "stored");
    EXPECT_EQ(get_setting(m.c, "a", "d"), "stored");
    EXPECT_EQ(get_setting(m.c, "missing", "d"), "d");
    EXPECT_EQ(get_setting(m.c, "a"), std::optional<std::string>("stored"));
    EXPECT_EQ(get_setting(m.c, "missing"), std::nullopt);
    // A key that only looks like SQL is just a key.
    EXPECT_EQ(get_setting(m.c, "a' OR '1'='1", "d"), "d");

    // With the table gone, both reads hide the error behind the default or nullopt, while a write
    // has to report it.
    ASSERT_TRUE(m.c.exec("DROP TABLE settings"));
    EXPECT_EQ(get_setting(m.c, "a", "d"), "d");
    EXPECT_EQ(get_setting(m.c, "a"), std::nullopt);
    EXPECT_FALSE(set_setting(m.c, "a", "x"));
}

TEST(Settings, SetInsertsThenReplaces) {
    Mem m;
    ASSERT_TRUE(set_setting(m.c, "k", "1"));
    ASSERT_TRUE(set_setting(m.c, "k", "2"));
    ASSERT_TRUE(set_setting_flag(m.c, "f", false));
    EXPECT_EQ(get_setting(m.c, "k", ""), "2");
    EXPECT_EQ(get_setting(m.c, "f", ""), "0");
    // The outer star unwraps the query result, the inner one the optional value. Two rows, k and
    // f, show that the second set of k replaced the first and that a false flag is stored as a
    // row.
    EXPECT_EQ(**m.c.query_i64("SELECT count(*) FROM settings"), 2);
}

TEST(Settings, DeleteRemovesOnlyTheNamedKeys) {
    struct Case {
        const char* name;
        std::vector<std::string_view> keys;
        std::int64_t rows_left;
    } cases[] = {
        {"both named keys", {"a", "b"}, 1},
        {"a key with no row is no error", {"a", "missing"}, 2},
        {"no key deletes nothing", {}, 3},
        {"a quote in a key is only a value", {"a' OR '1'='1"}, 3},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Mem m;
        m.put("a", "1");
        m.put("b", "2");
        m.put("c", "3");
        // An empty key list must succeed without turning into a DELETE that has no condition.
        ASSERT_TRUE(delete_settings(m.c, tc.keys));
        EXPECT_EQ(**m.c.query_i64("SELECT count(*) FROM settings"), tc.rows_left);
        // The count alone would not show that the wrong row went, so c, which no case names, must
        // still be there.
        EXPECT_EQ(get_setting(m.c, "c", ""), "3");
    }
}

// On a read-only database any write fails, so a set that succeeds there
// proves it wrote nothing.
TEST(Settings, SetWritesOnlyWhenTheValueChanges) {
    quillo_test::TempDir dir;
    std::string path = (dir / "s.duckdb").string();
    {
        // The connection and then the database are destroyed at the end of this block, which
        // closes the file before it is opened again with other options.
        auto db = *db::Database::open(path);
        auto c = *db::Connection::open(db);
        ASSERT_TRUE(quillo_test::create_core_tables(c));
        ASSERT_TRUE(set_setting(c, "k", "same"));
    }
    auto db = *db::Database::open(path, quillo_test::read_only_options());
    auto c = *db::Connection::open(db);
    EXPECT_TRUE(set_setting(c, "k", "same"));
    EXPECT_FALSE(set_setting(c, "k", "other"));
    // A key without a row counts as a change, even though "same" is already stored under k.
    EXPECT_FALSE(set_setting(c, "new", "same"));
    EXPECT_EQ(get_setting(c, "k", ""), "same");
}

// The whole text has to be a number. "+-1" is listed because dropping the plus and parsing the
// rest would wrongly give -1.
TEST(Settings, IntegerTextParsing) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"42", 42},
        {"+42", 42},
        {"-7", -7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},  // overflow
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"+-1", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& tc : cases) EXPECT_EQ(parse_setting_i64(tc.text), tc.want) << tc.text;
}

TEST(Settings, NumberTextParsing) {
    struct Case {
        const char* text;
        std::optional<double> want;
    } cases[] = {
        {"0.5", 0.5}, {"+.5", 0.5}, {"1e3", 1000.0},       {"-2", -2.0},
        {"5.", 5.0},  {"nan", std::nullopt}, {"inf", std::nullopt}, {"1e999", std::nullopt},
        {" 0.5", std::nullopt}, {"0.5x", std::nullopt}, {"", std::nullopt}, {"+-1", std::nullopt},
    };
    // Exact comparison works here because 0.5, 1000, -2 and 5 have exact binary forms.
    for (const auto& tc : cases) EXPECT_EQ(parse_setting_f64(tc.text), tc.want) << tc.text;
}

TEST(Settings, TypedReadsFallBackOnMissOrBadText) {
    Mem m;
    m.put("n", "+12");
    m.put("bad", "12abc");
    m.put("x", "0.25");
    EXPECT_EQ(get_setting_i64(m.c, "n", 5), 12);
    // The leading 12 of "12abc" must not be used; bad text counts as a miss and gives 5.
    EXPECT_EQ(get_setting_i64(m.c, "bad", 5), 5);
    EXPECT_EQ(get_setting_i64(m.c, "missing", 5), 5);
    EXPECT_DOUBLE_EQ(get_setting_f64(m.c, "x", 0.5), 0.25);
    EXPECT_DOUBLE_EQ(get_setting_f64(m.c, "bad", 0.5), 0.5);
    EXPECT_DOUBLE_EQ(get_setting_f64(m.c, "missing", 0.5), 0.5);
}

TEST(Settings, PerNameKeysStayApart) {
    Mem m;
    EXPECT_EQ(per_name_key("meta_rev", "Main"), "meta_rev:Main");
    ASSERT_TRUE(set_setting(m.c, per_name_key("metadata_catchup_done", "A"), "1"));
    EXPECT_TRUE(get_setting_flag(m.c, per_name_key("metadata_catchup_done", "A"), false));
    EXPECT_FALSE(get_setting_flag(m.c, per_name_key("metadata_catchup_done", "B"), false));
    EXPECT_FALSE(get_setting_flag(m.c, "metadata_catchup_done", false));
}

}  // namespace
