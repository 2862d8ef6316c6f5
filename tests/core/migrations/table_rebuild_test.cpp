/*
 * Checks that removing rows from images and detections keeps the other rows with their ids,
 * constraints, indexes and defaults, and that a failed attempt changes nothing. The seed is two
 * sessions, five photos and one detection per photo; conditions aimed at the hostile source must
 * leave only k1 and n1. Several tests take a Shape before the call and compare it afterwards, then
 * try inserts as well, since equal DDL text does not prove that a constraint is enforced. The
 * prune tests also look for a repair marker in the data folder, so they set up an isolated home
 * first.
 */
#include "core/migrations/table_rebuild.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/support/config.h"
#include "core/migrations/db_fatal.h"
#include "core/migrations/fixture.h"
#include "support/test_support.h"

using namespace quillo_core;
using namespace quillo_core::database_migrations;
using quillo_core::db::params;

namespace {

namespace fs = std::filesystem;

// A source name that would break out of a quoted literal.
constexpr const char* kHostile = "O'Hara') OR 1=1 OR ('";

// Three sources: the hostile one (with a session of its own), "Keep" and no
// catalog at all, plus detections on every photo.
void seed(db::Connection& c) {
    // The photos below name sessions by number and rely on insert order: 1 is the hostile session,
    // 2 is the one for "Keep".
    ASSERT_TRUE(c.execute("INSERT INTO sessions (catalog, source) VALUES (?, 'lr_plugin'), ('Keep', 'lr_plugin')",
                          params(kHostile)));
    // Each photo covers one way of belonging to a source: h2 by catalog alone, k2 by session alone
    // because its catalog is "Keep", and n1 by neither, with NULL in both columns.
    ASSERT_TRUE(c.execute("INSERT INTO images (lr_id, session_id, catalog, rating) VALUES "
                          "('h1', 1, ?, 1), ('h2', NULL, ?, 2), ('k1', 2, 'Keep', 3), ('k2', 1, 'Keep', 4), "
                          "('n1', NULL, NULL, 5)",
                          params(kHostile, kHostile)));
    // Copying the session from the photo lets a detection be matched by either its photo or its
    // session.
    ASSERT_TRUE(c.exec("INSERT INTO detections (image_id, session_id, animal_class) "
                       "SELECT id, session_id, 'bird' FROM images"));
}

// The photos kept when the hostile source goes: not its catalog, not its sessions.
SqlCondition images_kept() {
    // The IS NULL tests are needed because NULL <> 'x' is NULL, not true, and would drop n1. k2
    // passes the catalog half but fails the session half, as session 1 is hostile. The name is
    // bound once per placeholder.
    return {"(catalog IS NULL OR catalog <> ?) AND (session_id IS NULL OR session_id NOT IN "
            "(SELECT id FROM sessions WHERE catalog = ?))",
            params(kHostile, kHostile)};
}

std::vector<std::string> lr_ids(db::Connection& c) {
    std::vector<std::string> out;
    auto rows = *(*c.query("SELECT lr_id FROM images ORDER BY lr_id")).rows();
    for (const auto& r : rows) out.push_back(r.str(0));
    return out;
}

// Everything that makes up the table besides its rows.
struct Shape {
    std::string ddl;
    std::vector<std::string> indexes;
    bool operator==(const Shape&) const = default;
};
// Index names are part of the entries and sorted, so two shapes compare equal whatever order the
// catalog lists them in. A table that does not exist gives an empty ddl and no indexes.
Shape shape(db::Connection& c, const char* table) {
    Shape s;
    s.ddl = c.query_str("SELECT sql FROM duckdb_tables() WHERE table_name = ?", params(table))->value_or("");
    auto rows = *(*c.query("SELECT index_name || ': ' || sql FROM duckdb_indexes() WHERE table_name = ? "
                           "ORDER BY index_name",
                           params(table)))
                     .rows();
    for (const auto& r : rows) s.indexes.push_back(r.str(0));
    return s;
}

struct Mem : quillo_test::CoreTablesDb {
    // The base class is constructed before this body runs, so the connection is ready for the
    // seed.
    Mem() { seed(c); }
};

TEST(RebuildImages, KeepsTheRowsOfTheConditionAndEveryConstraint) {
    Mem m;
    // A column added by a later migration, with its own default.
    ASSERT_TRUE(m.c.exec("ALTER TABLE images ADD COLUMN test_rev BIGINT DEFAULT 7"));
    Shape before = shape(m.c, "images");
    // Makes sure there are indexes to lose; otherwise the later comparison could pass on two empty
    // lists.
    ASSERT_EQ(before.indexes.size(), 2u);
    auto max_id = **m.c.query_i64("SELECT max(id) FROM images");
    auto k1_id = **m.c.query_i64("SELECT id FROM images WHERE lr_id = 'k1'");

    auto r = rebuild_images_keeping(m.c, images_kept());
    ASSERT_TRUE(r) << r.error().to_string();

    EXPECT_EQ(lr_ids(m.c), (std::vector<std::string>{"k1", "n1"}));
    // Detections point at photos by id, so a rebuild that renumbered the rows would break those
    // links.
    EXPECT_EQ(**m.c.query_i64("SELECT id FROM images WHERE lr_id = 'k1'"), k1_id);
    EXPECT_EQ(**m.c.query_i64("SELECT rating FROM images WHERE lr_id = 'k1'"), 3);
    EXPECT_EQ(shape(m.c, "images"), before);

    // The unique lr_id and the primary key still hold; ids continue the sequence; defaults apply.
    EXPECT_FALSE(m.c.exec("INSERT INTO images (lr_id) VALUES ('k1')"));
    // The lr_id is unused and only the id is taken, so nothing but the primary key can reject this
    // row.
    EXPECT_FALSE(m.c.execute("INSERT INTO images (id, lr_id) VALUES (?, 'new-dup-id')", params(k1_id)));
    auto new_id = m.c.query_i64("INSERT INTO images (lr_id) VALUES ('fresh') RETURNING id");
    ASSERT_TRUE(new_id && *new_id);
    // A sequence that started over would hand out ids that are already in use.
    EXPECT_GT(**new_id, max_id);
    auto fresh = **m.c.query_row("SELECT location_manual, test_rev FROM images WHERE lr_id = 'fresh'");
    EXPECT_FALSE(fresh.boolean(0, true));
    EXPECT_EQ(fresh.i64(1), 7);
    // INSERT OR IGNORE still ignores, rather than duplicating.
    ASSERT_TRUE(m.c.exec("INSERT OR IGNORE INTO images (lr_id) VALUES ('fresh')"));
    EXPECT_EQ(**m.c.query_i64("SELECT count(*) FROM images WHERE lr_id = 'fresh'"), 1);
    // No working copy is left behind.
    EXPECT_EQ(**m.c.query_i64("SELECT count(*) FROM duckdb_tables() WHERE temporary"), 0);
}

TEST(RebuildImages, ConstraintsSurviveReopeningTheFile) {
    quillo_test::TempDir dir;
    std::string path = (dir / "q.duckdb").string();
    {
        auto db = *db::Database::open(path);
        auto c = *db::Connection::open(db);
        ASSERT_TRUE(quillo_test::create_core_tables(c));
        seed(c);
        // The rebuild happens in a database that is closed at the end of this block, so the checks
        // below see what reached the file and not the state of the old connection.
        ASSERT_TRUE(rebuild_images_keeping(c, images_kept()));
    }
    auto db = *db::Database::open(path);
    auto c = *db::Connection::open(db);
    EXPECT_EQ(lr_ids(c), (std::vector<std::string>{"k1", "n1"}));
    EXPECT_FALSE(c.exec("INSERT INTO images (lr_id) VALUES ('n1')"));
    EXPECT_EQ(shape(c, "images").indexes.size(), 2u);
    auto id = c.query_i64("INSERT INTO images (lr_id) VALUES ('z') RETURNING id");
    ASSERT_TRUE(id && *id);
    EXPECT_GT(**id, 5);  // past every id the seed used
}

TEST(RebuildImages, FailedConditionLeavesTheTableAsItWas) {
    // The cases fail at different points: an unknown column when the statement is prepared, the
    // cast only once it is evaluated, the last for want of a second value. An empty condition has
    // to be refused, not read as keeping everything or nothing.
    struct Case {
        const char* name;
        SqlCondition keep;
    } cases[] = {
        {"unknown column", {"no_such_column = ?", params(1)}},
        {"fails while running", {"CAST(? AS INTEGER) > 0", params("not a number")}},
        {"empty", {"", {}}},
        {"too few values", {"catalog = ? AND rating = ?", params("Keep")}},
    };
    for (const auto& tc : cases) {
        Mem m;
        Shape before = shape(m.c, "images");
        auto ids = lr_ids(m.c);
        EXPECT_FALSE(rebuild_images_keeping(m.c, tc.keep)) << tc.name;
        // A transaction left open here would take in every later statement on this connection.
        EXPECT_FALSE(m.c.in_transaction()) << tc.name;
        EXPECT_EQ(lr_ids(m.c), ids) << tc.name;
        EXPECT_EQ(shape(m.c, "images"), before) << tc.name;
        EXPECT_FALSE(m.c.exec("INSERT INTO images (lr_id) VALUES ('k1')")) << tc.name;
    }
}

TEST(RebuildImages, ValuesNeverBecomeSql) {
    // Names that look like SQL select exactly the rows that carry them.
    for (const char* name : {"x' OR '1'='1", "'; DROP TABLE images; --", "Keep'--", "\\'"}) {
        Mem m;
        ASSERT_TRUE(m.c.execute("INSERT INTO images (lr_id, catalog) VALUES ('odd', ?)", params(name)));
        // IS DISTINCT FROM counts NULL as different, so n1 stays without a separate NULL test. If
        // the name were pasted into the statement, "Keep'--" would end at its quote and take k1
        // and k2 instead of the odd row.
        ASSERT_TRUE(rebuild_images_keeping(m.c, {"catalog IS DISTINCT FROM ?", params(name)})) << name;
        EXPECT_EQ(lr_ids(m.c), (std::vector<std::string>{"h1", "h2", "k1", "k2", "n1"})) << name;
    }
}

struct Isolated {
    // Must stay above data_dir: members are initialised in declaration order, and the data folder
    // has to be resolved after the home is replaced.
    quillo_test::IsolatedHome home;
    fs::path data_dir = config::resolve_data_dir();
    Isolated() { fs::create_directories(data_dir); }
};

// Matches h1, h2 and k2 in the seed. For n1 the session test yields NULL, which does not select a
// row for deletion.
SqlCondition detections_removed() {
    return {"image_id IN (SELECT id FROM images WHERE catalog = ?) OR session_id IN (SELECT id FROM sessions "
            "WHERE catalog = ?)",
            params(kHostile, kHostile)};
}
// The counterpart of detections_removed for a rebuild, which needs the rows to keep. Here NULL
// would lose a row, so a missing session is let through explicitly. Change both conditions
// together, or the two paths would leave different rows.
SqlCondition detections_kept() {
    return {"image_id NOT IN (SELECT id FROM images WHERE catalog = ?) AND (session_id IS NULL OR session_id "
            "NOT IN (SELECT id FROM sessions WHERE catalog = ?))",
            params(kHostile, kHostile)};
}

std::vector<std::string> detection_photos(db::Connection& c) {
    std::vector<std::string> out;
    // The inner join leaves out detections whose photo is gone, and a photo with two detections is
    // listed twice.
    auto rows = *(*c.query("SELECT i.lr_id FROM detections d JOIN images i ON i.id = d.image_id ORDER BY 1")).rows();
    for (const auto& r : rows) out.push_back(r.str(0));
    return out;
}

TEST(PruneDetections, DeletesByTheBoundCondition) {
    Isolated iso;
    Mem m;
    Shape before = shape(m.c, "detections");
    ASSERT_TRUE(prune_detections(m.c, detections_removed(), detections_kept()));
    EXPECT_EQ(detection_photos(m.c), (std::vector<std::string>{"k1", "n1"}));
    EXPECT_EQ(shape(m.c, "detections"), before);
    // The direct delete worked, so no marker may appear.
    EXPECT_FALSE(fs::exists(repair_marker_path(iso.data_dir)));
}

TEST(PruneDetections, FailedDeleteFallsBackToARebuildAndLeavesTheMarker) {
    Isolated iso;
    Mem m;
    Shape before = shape(m.c, "detections");
    auto max_id = **m.c.query_i64("SELECT max(id) FROM detections");
    // The statement itself is valid; the bound text fails to convert when the delete runs, which
    // forces the fallback.
    SqlCondition broken{"image_id = CAST(? AS BIGINT)", params("not a number")};

    auto r = prune_detections(m.c, broken, detections_kept());
    // The fallback counts as success, so the caller sees the marker file and not an error.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(detection_photos(m.c), (std::vector<std::string>{"k1", "n1"}));
    EXPECT_EQ(shape(m.c, "detections"), before);
    EXPECT_TRUE(fs::exists(repair_marker_path(iso.data_dir)));
    auto id = m.c.query_i64("INSERT INTO detections (image_id) VALUES (1) RETURNING id");
    ASSERT_TRUE(id && *id);
    EXPECT_GT(**id, max_id);
    // Reuses the id just handed out, to show that the rebuilt table still has its primary key.
    EXPECT_FALSE(m.c.execute("INSERT INTO detections (id) VALUES (?)", params(**id)));

    // Both failing: the error comes back and nothing is lost.
    auto count = **m.c.query_i64("SELECT count(*) FROM detections");
    // The count is 3 by now: k1, n1 and the row inserted above.
    EXPECT_FALSE(prune_detections(m.c, broken, broken));
    EXPECT_EQ(**m.c.query_i64("SELECT count(*) FROM detections"), count);
}

TEST(RepairTableIndexes, RebuildsEverySecondaryIndex) {
    Mem m;
    Shape before = shape(m.c, "detections");
    auto n = repair_table_indexes(m.c, "detections");
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(shape(m.c, "detections"), before);
    // Photo 3 is k1, the third one seeded, and has one detection; a lookup by image_id must still
    // find it after the indexes were made anew.
    EXPECT_EQ(**m.c.query_i64("SELECT count(*) FROM detections WHERE image_id = 3"), 1);

    EXPECT_EQ(*repair_table_indexes(m.c, "settings"), 0u);  // primary key only
    EXPECT_EQ(*repair_table_indexes(m.c, "no_such_table"), 0u);
    // If the name were pasted into the catalog query, its OR would match the indexes of every
    // table and the result would not be 0.
    EXPECT_EQ(*repair_table_indexes(m.c, "x' OR '1'='1"), 0u);
}

}  // namespace
