/*
 * Removes photos by identifier from a small seeded database and checks three things together: the
 * rows left, the journal rows written and the version of the signal that wakes readers. The
 * seeding is repeatable, so a table of cases can run in one test, each from the same four photos
 * and five boxes. The last test makes the journal refuse its rows, which must undo the removal and
 * leave the signal alone. Signal versions are read just before each call, since a comparison with
 * zero would depend on earlier cases.
 */
#include "app/sources/photo_removal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/db/duckdb.h"
#include "core/sync/signal.h"
#include "support/migrated_db.h"

namespace {

using namespace quillo_tauri::server;

// Three photos of two sources, two of them with boxes; one identifier holds
// a quote, another a backslash, so a literal-quoting slip shows.
struct PhotoRemovalTest : quillo_test::MigratedDb, ::testing::Test {
    // Handed to the removal, which signals through it; comparing its version before and after a
    // call tells whether anyone was woken.
    quillo_core::sync::Signal writes;

    void SetUp() override { seed(); }
    // Kept apart from SetUp because the case loop calls it again before every case.
    void seed() {
        // Boxes are deleted before the photos they refer to, and the journal is emptied so that
        // each case counts its own rows.
        ASSERT_TRUE(c.exec("DELETE FROM detections; DELETE FROM images; DELETE FROM changes"));
        ASSERT_TRUE(c.exec("INSERT INTO images (lr_id, catalog) VALUES ('fp:O''Hara', 'Birds'), "
                           "('fp:a\\b', 'Birds'), ('fp:keep', 'Birds'), ('other', 'Other')"));
        // One box to review for each of the four photos, plus a validated one for the photo with
        // the quote: five in all, two of them on that photo.
        ASSERT_TRUE(c.exec("INSERT INTO detections (image_id, state) SELECT id, 'to_review' FROM images "
                           "UNION ALL SELECT id, 'validated' FROM images WHERE lr_id = 'fp:O''Hara'"));
    }
    std::int64_t count(const std::string& sql) {
        auto n = c.query_i64(sql);
        return n && *n ? **n : -1;
    }
    // The remaining identifiers as one sorted, comma-separated string. An empty table gives an
    // empty string, a failed query "?".
    std::string left() {
        auto s = c.query_str("SELECT COALESCE(string_agg(lr_id, ',' ORDER BY lr_id), '') FROM images");
        return s && *s ? **s : "?";
    }
};

TEST_F(PhotoRemovalTest, RemovesExactlyTheStoredPhotosNamedWithTheirBoxesAndJournalsEach) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::uint64_t images;
        std::uint64_t detections;
        const char* left;
    };
    // Identifiers are plain values, not SQL text: "fp:O''Hara" with two quotes matches nothing,
    // while the single quote finds the photo. In the mixed case, the unknown identifier is passed
    // over and the other two give two photos with one box each.
    const Case cases[] = {
        {"empty list", {}, 0, 0, "fp:O'Hara,fp:a\\b,fp:keep,other"},
        {"only unknown ids", {"fp:absent", "fp:O''Hara"}, 0, 0, "fp:O'Hara,fp:a\\b,fp:keep,other"},
        {"a quote inside the id", {"fp:O'Hara"}, 1, 2, "fp:a\\b,fp:keep,other"},
        {"a backslash inside the id", {"fp:a\\b"}, 1, 1, "fp:O'Hara,fp:keep,other"},
        {"some stored, some not", {"fp:keep", "fp:absent", "other"}, 2, 2, "fp:O'Hara,fp:a\\b"},
        {"an SQL-looking id", {"x') OR ('1'='1"}, 0, 0, "fp:O'Hara,fp:a\\b,fp:keep,other"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        seed();
        const std::uint64_t version = writes.version();
        auto r = remove_images_by_lr_ids(c, writes, k.ids);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->images, k.images);
        EXPECT_EQ(r->detections, k.detections);
        EXPECT_EQ(left(), k.left);
        EXPECT_EQ(count("SELECT COUNT(*) FROM detections WHERE image_id NOT IN (SELECT id FROM images)"), 0)
            << "no box outlives its photo";
        EXPECT_EQ(count("SELECT COUNT(*) FROM changes WHERE kind = 'photo_removed'"),
                  static_cast<std::int64_t>(k.images))
            << "one journal row per photo removed";
        if (k.images == 0) {
            EXPECT_EQ(writes.version(), version) << "nothing journaled, nobody woken";
        }
    }
}

TEST_F(PhotoRemovalTest, EachJournalRowNamesThePhotoAndItsSource) {
    auto r = remove_images_by_lr_ids(c, writes, {"fp:O'Hara", "other"});
    ASSERT_TRUE(r) << r.error().to_string();
    // The source is read from the journal row itself, because the photo that held it is already
    // deleted.
    auto rows = c.query_str(
        "SELECT string_agg(lr_id || '@' || catalog, ',' ORDER BY lr_id) FROM changes WHERE kind = 'photo_removed'");
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ(**rows, "fp:O'Hara@Birds,other@Other");
}

// A journal that refuses the rows must leave every photo stored with all of
// its boxes, whether the removal opens its own transaction or runs inside
// the caller's.
TEST_F(PhotoRemovalTest, AJournalThatCannotBeWrittenDeletesNoPhoto) {
    ASSERT_TRUE(c.exec("DROP TABLE changes"));
    // The table keeps its columns but its CHECK refuses the kind photo_removed, so the failure
    // comes from writing the row and not from a missing table.
    ASSERT_TRUE(c.exec("CREATE TABLE changes (seq BIGINT DEFAULT nextval('changes_seq'), "
                       "changed_at TIMESTAMP DEFAULT now(), lr_id TEXT, catalog TEXT, "
                       "kind TEXT NOT NULL CHECK (kind <> 'photo_removed'), rev BIGINT, payload TEXT)"));
    for (bool caller_tx : {false, true}) {
        SCOPED_TRACE(caller_tx ? "inside the caller's transaction" : "own transaction");
        const std::uint64_t version = writes.version();
        // Left empty in the first pass and filled in the second, so the same steps run with and
        // without a transaction of the caller.
        std::optional<quillo_core::db::Transaction> tx;
        if (caller_tx) {
            auto t = quillo_core::db::Transaction::begin(c);
            ASSERT_TRUE(t);
            tx.emplace(std::move(*t));
        }
        auto r = remove_images_by_lr_ids(c, writes, {"fp:O'Hara", "other"});
        EXPECT_FALSE(r);
        // The caller's transaction is dropped without a commit before the tables are read; in the
        // first pass there is nothing to drop.
        tx.reset();
        EXPECT_EQ(left(), "fp:O'Hara,fp:a\\b,fp:keep,other");
        // Four boxes to review, one validated, as seeded.
        EXPECT_EQ(count("SELECT COUNT(*) FROM detections"), 5);
        EXPECT_EQ(count("SELECT COUNT(*) FROM detections WHERE state = 'validated'"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM changes"), 0);
        EXPECT_EQ(writes.version(), version) << "nobody is woken for rows that never committed";
    }
}

}  // namespace
