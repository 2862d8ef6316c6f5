#include "core/migrations/images.h"

#include <gtest/gtest.h>

#include "core/migrations/fixture.h"

using namespace quillo_core;
using namespace quillo_core::database_migrations;
using quillo_core::db::params;

namespace {

struct Mem {
    db::Database db = *db::Database::open(":memory:");
    db::Connection c = *db::Connection::open(db);
    Mem() { EXPECT_TRUE(quillo_test::create_core_tables(c)); }
    db::Row row(std::int64_t id) {
        auto r = c.query_row(
            "SELECT lr_id, session_id, catalog, lat, lon, lr_path, thumbnail_path FROM images WHERE id = ?",
            params(id));
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : db::Row({});
    }
    std::int64_t count() { return **c.query_i64("SELECT count(*) FROM images"); }
};

TEST(InsertImage, CreatesTheRowOnceAndKeepsItsValues) {
    Mem m;
    auto id = insert_image(m.c, 7, "lr-1", 48.5f, 2.25f, "Main", "/p/a.jpg", "/t/a.jpg");
    ASSERT_TRUE(id) << id.error().to_string();
    auto r = m.row(*id);
    EXPECT_EQ(r.str(0), "lr-1");
    EXPECT_EQ(r.i64(1), 7);
    EXPECT_EQ(r.str(2), "Main");
    EXPECT_FLOAT_EQ(static_cast<float>(r.f64(3)), 48.5f);
    EXPECT_FLOAT_EQ(static_cast<float>(r.f64(4)), 2.25f);
    EXPECT_EQ(r.str(5), "/p/a.jpg");
    EXPECT_EQ(r.str(6), "/t/a.jpg");

    // Again, with other values: same id, one row, the stored values stay.
    auto again = insert_image(m.c, 9, "lr-1", 1.0f, 1.0f, "Other", "/p/b.jpg", "/t/b.jpg");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(m.count(), 1);
    auto r2 = m.row(*id);
    EXPECT_EQ(r2.i64(1), 7);
    EXPECT_EQ(r2.str(2), "Main");
    EXPECT_EQ(r2.str(5), "/p/a.jpg");
    EXPECT_EQ(r2.str(6), "/t/a.jpg");

    // Empty catalog and absent values are NULL; an SQL-looking id is just an id.
    auto other = insert_image(m.c, 7, "x'); DROP TABLE images; --", std::nullopt, std::nullopt, "", std::nullopt,
                              std::nullopt);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *id);
    auto r3 = m.row(*other);
    EXPECT_EQ(r3.str(0), "x'); DROP TABLE images; --");
    for (int col : {2, 3, 4, 5, 6}) EXPECT_TRUE(r3.is_null(col)) << col;
}

TEST(InsertImage, FillsPathsOnlyWhereMissing) {
    struct Case {
        const char* name;
        std::optional<std::string> stored_lr, stored_thumb;
        std::optional<std::string_view> new_lr, new_thumb;
        std::optional<std::string> want_lr, want_thumb;
    } cases[] = {
        {"null both filled", std::nullopt, std::nullopt, "/new", "/tnew", "/new", "/tnew"},
        {"empty lr_path filled", "", std::nullopt, "/new", std::nullopt, "/new", std::nullopt},
        {"set values kept", "/old", "/told", "/new", "/tnew", "/old", "/told"},
        {"empty thumbnail kept", std::nullopt, "", std::nullopt, "/tnew", std::nullopt, ""},
        {"empty new lr_path ignored", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, std::nullopt},
        {"nothing given", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& tc : cases) {
        Mem m;
        ASSERT_TRUE(m.c.execute("INSERT INTO images (lr_id, lr_path, thumbnail_path) VALUES ('a', ?, ?)",
                                params(tc.stored_lr, tc.stored_thumb)));
        auto id = insert_image(m.c, 1, "a", std::nullopt, std::nullopt, "C", tc.new_lr, tc.new_thumb);
        ASSERT_TRUE(id) << tc.name;
        auto r = m.row(*id);
        EXPECT_EQ(r.opt_str(5), tc.want_lr) << tc.name;
        EXPECT_EQ(r.opt_str(6), tc.want_thumb) << tc.name;
        EXPECT_TRUE(r.is_null(2)) << tc.name;  // the catalog of an existing row is not touched
    }
}

TEST(InsertImage, FailureToCreateIsAnError) {
    Mem m;
    ASSERT_TRUE(m.c.exec("DROP TABLE images"));
    EXPECT_FALSE(insert_image(m.c, 1, "a", std::nullopt, std::nullopt, "C", std::nullopt, std::nullopt));
}

TEST(InsertSession, ReturnsTheIdOfTheRowItInserted) {
    Mem m;
    // A row with a larger id than the sequence gives: the newest session is
    // not the one with the largest id.
    ASSERT_TRUE(m.c.exec("INSERT INTO sessions (id, catalog, source) VALUES (100, 'old', 'folder_scan')"));
    for (const char* catalog : {"A", "B"}) {
        auto id = insert_session(m.c, catalog);
        ASSERT_TRUE(id) << id.error().to_string();
        EXPECT_LT(*id, 100);
        auto r = m.c.query_row("SELECT catalog, source, image_count FROM sessions WHERE id = ?", params(*id));
        ASSERT_TRUE(r && *r);
        EXPECT_EQ((*r)->str(0), catalog);
        EXPECT_EQ((*r)->str(1), "lr_plugin");
        EXPECT_EQ((*r)->i64(2), 0);
    }
    EXPECT_EQ(*insert_session(m.c, "C") - *insert_session(m.c, "D"), -1);

    ASSERT_TRUE(m.c.exec("DROP TABLE sessions"));
    EXPECT_FALSE(insert_session(m.c, "A"));
}

}  // namespace
