/*
 * Tests the change journal against an in-memory database with the real schema. Recording a change
 * raises the photo's revision, appends a row numbered by a sequence, and wakes readers through a
 * signal; readers then fetch rows after a cursor. The tests follow that path for single photos,
 * bulk lists and removed photos, and then cover the purge watermark that stands in for deleted
 * rows. The last ones fix how journal writes behave in a caller's transaction: what a rollback
 * undoes, and when a second connection sees the rows.
 */
#include "app/runtime/journal.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/runtime/journal_fixture.h"

using namespace quillo_tauri::server::journal;
namespace db = quillo_core::db;
using nlohmann::json;

namespace {

// One fresh database per object, so sequence numbers start at 1 in each test. The connection is
// declared after the database it opens on, and so is closed first.
struct JournalDb {
    db::Database database = *db::Database::open(":memory:");
    db::Connection conn = *db::Connection::open(database);
    quillo_core::sync::Signal writes;  // this journal's readers wait on it

    JournalDb() {
        auto r = quillo_test::create_journal_schema(conn);
        // A fatal assertion cannot be used in a constructor, so a schema error is noted as a
        // failure and the test runs on.
        if (!r) ADD_FAILURE() << r.error().to_string();
    }
    std::int64_t add_photo(const std::string& lr_id, const std::string& catalog, std::optional<std::int64_t> rev) {
        // The first star unwraps the query's result, the second the optional value in it.
        return **conn.query_i64("INSERT INTO images (lr_id, catalog, rev) VALUES (?, ?, ?) RETURNING id",
                                db::params(lr_id, catalog, rev));
    }
    std::optional<std::int64_t> rev_of(const std::string& lr_id) {
        // Unwrapped just once, so that a NULL revision comes back as an empty optional.
        return *conn.query_i64("SELECT rev FROM images WHERE lr_id = ?", db::params(lr_id));
    }
    std::int64_t change_rows() { return **conn.query_i64("SELECT count(*) FROM changes"); }
};

TEST(Journal, RecordChangeRaisesRevisionAndAppendsOneRow) {
    JournalDb d;
    d.add_photo("p1", "Cat", std::nullopt);  // a NULL revision counts as 0
    auto v0 = d.writes.version();

    auto s1 = record_change(d.conn, d.writes, "p1", ChangeKind::analysis_done);
    auto s2 = record_change(d.conn, d.writes, "p1", ChangeKind::metadata_written, json{{"files", json::array()}});
    ASSERT_TRUE(s1 && s2);
    EXPECT_LT(*s1, *s2);
    EXPECT_EQ(d.rev_of("p1"), 2);
    // Two records, two wake-ups.
    EXPECT_EQ(d.writes.version(), v0 + 2);

    auto rows = read_since(d.conn, 0, 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].rev, 1);
    EXPECT_EQ(rows[0].kind, "analysis_done");
    EXPECT_EQ(rows[0].catalog, "Cat");
    EXPECT_TRUE(rows[0].payload.is_null());
    EXPECT_EQ(rows[1].rev, 2);
    EXPECT_EQ(rows[1].payload, (json{{"files", json::array()}}));
    // Stored as compact JSON text.
    EXPECT_EQ(**d.conn.query_str("SELECT payload FROM changes WHERE seq = ?", db::params(*s2)), R"({"files":[]})");

    // An unknown photo: nothing raised, nothing appended, nobody woken.
    EXPECT_FALSE(record_change(d.conn, d.writes, "nope", ChangeKind::analysis_done));
    EXPECT_EQ(d.change_rows(), 2);
    EXPECT_EQ(d.writes.version(), v0 + 2);
}

TEST(Journal, RecordByImageAndDetectionIds) {
    JournalDb d;
    // The quote in the id checks that ids pass through the journal as values and do not break its
    // SQL.
    auto img = d.add_photo("p'1", "Cat", 3);
    auto det = **d.conn.query_i64("INSERT INTO detections (image_id) VALUES (?) RETURNING id", db::params(img));

    EXPECT_TRUE(record_change_for_image(d.conn, d.writes, img, ChangeKind::location_changed));
    // The detection leads to its image, so both calls raise the same photo: 3 to 4, then 4 to 5.
    EXPECT_TRUE(record_change_for_detection(d.conn, d.writes, det, ChangeKind::detections_changed,
                                            json{{"reason", "threshold"}}));
    EXPECT_FALSE(record_change_for_image(d.conn, d.writes, img + 100, ChangeKind::location_changed));
    EXPECT_FALSE(record_change_for_detection(d.conn, d.writes, det + 100, ChangeKind::detections_changed));
    auto rows = read_since(d.conn, 0, 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].photo_id, "p'1");
    EXPECT_EQ(rows[0].rev, 4);
    EXPECT_EQ(rows[1].rev, 5);
    EXPECT_EQ(rows[1].kind, "detections_changed");
}

TEST(Journal, BulkRecordWorksInChunksAndWakesOnce) {
    JournalDb d;
    // Even numbers get a NULL revision and odd ones 7, so one bulk call must turn p0 into 1 and p1
    // into 8. An odd total makes the last chunk a partial one for any even chunk size.
    ASSERT_TRUE(d.conn.exec("INSERT INTO images (lr_id, catalog, rev) "
                            "SELECT 'p' || i, 'Cat', CASE WHEN i % 2 = 0 THEN NULL ELSE 7 END "
                            "FROM range(1001) t(i)"));
    auto ids_rows = *(*d.conn.query("SELECT id FROM images ORDER BY id")).rows();
    std::vector<std::int64_t> ids;
    for (const auto& r : ids_rows) ids.push_back(r.i64(0));
    ASSERT_EQ(ids.size(), 1001u);

    auto v0 = d.writes.version();
    // An empty list records nothing and must not wake readers.
    EXPECT_EQ(record_changes_for_images(d.conn, d.writes, {}, ChangeKind::analysis_done), 0);
    EXPECT_EQ(d.writes.version(), v0);

    auto with_unknown = ids;
    with_unknown.push_back(999'999);
    // The unknown id is skipped without failing the rest, and the result counts the photos
    // recorded: 1001 of 1002 ids.
    EXPECT_EQ(record_changes_for_images(d.conn, d.writes, with_unknown, ChangeKind::analysis_done), 1001);
    EXPECT_EQ(d.writes.version(), v0 + 1);
    EXPECT_EQ(d.rev_of("p0"), 1);
    EXPECT_EQ(d.rev_of("p1"), 8);
    EXPECT_EQ(d.rev_of("p1000"), 1);
    // Each row carries the photo's new revision.
    EXPECT_EQ(**d.conn.query_i64("SELECT count(*) FROM changes c JOIN images i ON i.lr_id = c.lr_id "
                                 "WHERE c.rev = i.rev AND c.catalog = 'Cat' AND c.kind = 'analysis_done'"),
              1001);
}

// Rows appended together land in their order, over more than one chunk,
// each value as given: an absent catalog or payload is NULL, an empty one
// is empty text, and a payload is stored as its compact JSON text.
TEST(Journal, AppendedRowsKeepTheirOrderAndTheirAbsentValues) {
    JournalDb d;
    struct Case {
        const char* lr_id;
        std::optional<std::string> catalog;
        ChangeKind kind;
        std::int64_t rev;
        std::optional<json> payload;
        const char* stored;  // the payload's text, or null
    };
    // The last case holds a payload that is present but is JSON null. It must be stored as the
    // text "null", unlike an absent payload, which becomes SQL NULL. Its negative revision shows
    // that insert_changes stores the number it is given.
    const std::vector<Case> cases{
        {"both", "Cat", ChangeKind::metadata_written, 3, json{{"files", json::array()}}, R"({"files":[]})"},
        {"no catalog", std::nullopt, ChangeKind::analysis_done, 1, std::nullopt, nullptr},
        {"empty catalog", "", ChangeKind::analysis_done, 0, json{{"q", "it's \"x\""}}, R"({"q":"it's \"x\""})"},
        {"o'quote", "C'at", ChangeKind::detections_changed, -4, json(nullptr), "null"},
    };
    std::vector<ChangeRow> rows;
    for (int round = 0; round < 300; ++round)  // 1,200 rows: three chunks
        for (const Case& c : cases)
            rows.push_back({fmt::format("{}#{}", c.lr_id, round), c.catalog, c.kind, c.rev + round, c.payload});
    ASSERT_TRUE(insert_changes(d.conn, d.writes, rows));
    // COALESCE turns NULL into empty text, so the separate IS NULL flags are needed to tell an
    // absent catalog from an empty one.
    auto stored = *(*d.conn.query("SELECT lr_id, (catalog IS NULL)::INTEGER, COALESCE(catalog, ''), kind, rev, (payload IS NULL)::INTEGER, "
                                  "COALESCE(payload, '') FROM changes ORDER BY seq"))
                       .rows();
    ASSERT_EQ(stored.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows were added case by case within a round, so the remainder finds the case: row 5 is
        // case 1 of round 1.
        const Case& c = cases[i % cases.size()];
        const auto& r = stored[i];
        SCOPED_TRACE(rows[i].lr_id);
        EXPECT_EQ(r.str(0), rows[i].lr_id);
        EXPECT_EQ(r.i64(1) != 0, !c.catalog);
        EXPECT_EQ(r.str(2), c.catalog.value_or(""));
        EXPECT_EQ(r.str(3), kind_name(c.kind));
        EXPECT_EQ(r.i64(4), rows[i].rev);
        EXPECT_EQ(r.i64(5) != 0, c.stored == nullptr);
        EXPECT_EQ(r.str(6), c.stored ? c.stored : "");
    }
    // An empty list counts as success.
    EXPECT_TRUE(insert_changes(d.conn, d.writes, {}));
}

TEST(Journal, RemovalKeepsTheRevisionOneAboveTheLastStored) {
    JournalDb d;
    d.add_photo("it's", "Cat", 4);
    d.add_photo("plain", "Cat", std::nullopt);
    d.add_photo("kept", "Cat", 1);
    // Must run before the delete, because the revision and catalog are read from the photo's row.
    // An id without a row is left out, so three ids give two entries.
    auto removed = prepare_removed(d.conn, {"it's", "plain", "missing"});
    ASSERT_EQ(removed.size(), 2u);
    // The test does not rely on the order of the result; sorting puts "it's" before "plain".
    std::sort(removed.begin(), removed.end(), [](auto& a, auto& b) { return a.lr_id < b.lr_id; });
    EXPECT_EQ(removed[0].lr_id, "it's");
    EXPECT_EQ(removed[0].rev, 5);
    // A NULL revision counts as 0 here too, so the removal gets 1.
    EXPECT_EQ(removed[1].rev, 1);
    EXPECT_EQ(removed[1].catalog, "Cat");

    ASSERT_TRUE(d.conn.execute("DELETE FROM images WHERE lr_id IN ('it''s', 'plain')"));
    auto v0 = d.writes.version();
    // The photos are gone by now, so the rows are built from the prepared values.
    record_removed(d.conn, d.writes, removed);
    EXPECT_EQ(d.writes.version(), v0 + 2);  // one wake-up per appended row
    auto rows = read_since(d.conn, 0, 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].kind, "photo_removed");
    EXPECT_EQ(rows[0].rev, 5);
}

TEST(Journal, ReadSinceServesRowsFromACursor) {
    JournalDb d;
    d.add_photo("p1", "Cat", 0);
    // These take sequence numbers 1 to 3; the three inserts below take 4 to 6.
    for (int i = 0; i < 3; ++i) record_change(d.conn, d.writes, "p1", ChangeKind::analysis_done);
    // A change to a whole catalog has no photo, so photoId and rev are null in its JSON.
    insert(d.conn, d.writes, std::nullopt, "Cat", ChangeKind::catalog_removed, std::nullopt);
    insert(d.conn, d.writes, std::nullopt, std::nullopt, ChangeKind::reset, std::nullopt);
    // Written with plain SQL because the journal's own functions take a JSON value and could not
    // store broken text.
    ASSERT_TRUE(d.conn.execute("INSERT INTO changes (kind, payload) VALUES ('catalog_linked', '{not json')"));

    // The cursor is exclusive: reading after 1 with a limit of 2 gives 2 and 3.
    auto two = read_since(d.conn, 1, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].seq, 2);
    EXPECT_EQ(two[1].seq, 3);
    // A cursor on the last row, or far beyond it, gives an empty list and not an error.
    EXPECT_TRUE(read_since(d.conn, 6, 10).empty());
    EXPECT_TRUE(read_since(d.conn, 100, 10).empty());

    auto tail = read_since(d.conn, 3, 10);
    ASSERT_EQ(tail.size(), 3u);
    // The time differs from run to run, so it is taken from the row itself; the rest of the text
    // is fixed.
    EXPECT_EQ(tail[0].to_json().dump(),
              R"({"at":")" + tail[0].at + R"(","catalog":"Cat","kind":"catalog_removed","payload":null,"photoId":null,"rev":null,"seq":4})");
    EXPECT_TRUE(std::regex_match(tail[0].at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    EXPECT_EQ(tail[1].to_json()["catalog"], nullptr);
    // A payload that cannot be parsed reads as null, so one bad row does not stop the reader.
    EXPECT_TRUE(tail[2].payload.is_null());  // unparsable payload text
}

TEST(Journal, HeadAndWatermark) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::int64_t expected;
    };
    // The watermark is stored as text. An optional sign followed by digits is accepted if the
    // number fits in 64 bits; otherwise it reads as 0. So one above the largest value gives 0 and
    // not a clipped number.
    const Case cases[] = {
        {"absent", std::nullopt, 0},   {"plain", "10", 10},        {"plus sign", "+3", 3},
        {"negative", "-5", -5},        {"letters", "abc", 0},      {"lone sign", "-", 0},
        {"blank", "", 0},              {"inner space", "1 2", 0},  {"overflow", "9223372036854775808", 0},
        {"smallest", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"largest", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JournalDb d;
        if (c.stored) {
            ASSERT_TRUE(d.conn.execute("INSERT INTO settings VALUES ('changes_purged_upto', ?)", db::params(*c.stored)));
        }
        EXPECT_EQ(purged_upto(d.conn), c.expected);
        // With no change rows the head is the watermark, but not below 0: a stored "-5" gives a
        // head of 0.
        EXPECT_EQ(head(d.conn), std::max<std::int64_t>(0, c.expected));
    }
    JournalDb d;
    d.add_photo("p1", "Cat", 0);
    for (int i = 0; i < 7; ++i) record_change(d.conn, d.writes, "p1", ChangeKind::analysis_done);
    EXPECT_EQ(head(d.conn), 7);
    ASSERT_TRUE(d.conn.execute("INSERT INTO settings VALUES ('changes_purged_upto', '10')"));
    // The head is the larger of the last sequence number and the watermark, here 10 over 7.
    EXPECT_EQ(head(d.conn), 10);
}

// The journal writes inside the caller's transaction: what the caller rolls
// back leaves neither a change row nor a raised revision.
TEST(Journal, RecordsInsideTheCallersTransaction) {
    JournalDb d;
    d.add_photo("p1", "Cat", 2);
    {
        auto tx = *db::Transaction::begin(d.conn);
        auto v0 = d.writes.version();
        ASSERT_TRUE(record_change(d.conn, d.writes, "p1", ChangeKind::location_changed));
        // The signal is not part of the transaction, so this wake-up stands even though the row is
        // rolled back. A woken reader must therefore accept finding nothing.
        EXPECT_EQ(d.writes.version(), v0 + 1);  // announced before the commit
        EXPECT_EQ(d.rev_of("p1"), 3);
        tx.rollback();
    }
    EXPECT_EQ(d.change_rows(), 0);
    EXPECT_EQ(d.rev_of("p1"), 2);
    {
        auto tx = *db::Transaction::begin(d.conn);
        ASSERT_TRUE(record_change(d.conn, d.writes, "p1", ChangeKind::location_changed));
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(d.change_rows(), 1);
    EXPECT_EQ(d.rev_of("p1"), 3);
    // The sequence never hands out a rolled-back seq again.
    EXPECT_GT(read_since(d.conn, 0, 1).at(0).seq, 1);
}

TEST(Journal, WaiterSubscribedBeforeReadingSeesTheNextWrite) {
    JournalDb d;
    d.add_photo("p1", "Cat", 0);
    // Subscribing comes before reading: a write that lands between the read and the wait then
    // still counts as unseen.
    auto rx = d.writes.subscribe();
    EXPECT_TRUE(read_since(d.conn, 0, 10).empty());
    bool woken = false;
    auto wait = rx.async_wait([&] { woken = true; });
    record_change(d.conn, d.writes, "p1", ChangeKind::analysis_done);
    // The callback has already run when record_change returns, on the same thread, which is why a
    // plain bool is enough.
    EXPECT_TRUE(woken);
    rx.mark_seen();
    EXPECT_EQ(read_since(d.conn, 0, 10).size(), 1u);
}

TEST(Journal, PurgeDeletesBelowTheWatermarkAndNeverLowersIt) {
    JournalDb d;
    d.add_photo("p1", "Cat", 0);
    for (int i = 0; i < 5; ++i) record_change(d.conn, d.writes, "p1", ChangeKind::analysis_done);
    // The bound is inclusive: rows 1 to 3 go, 4 and 5 stay.
    ASSERT_TRUE(purge_upto(d.conn, 3));
    EXPECT_EQ(purged_upto(d.conn), 3);
    EXPECT_EQ(d.change_rows(), 2);
    EXPECT_EQ(read_since(d.conn, 0, 10).front().seq, 4);
    // A lower bound is accepted but leaves the watermark at 3.
    ASSERT_TRUE(purge_upto(d.conn, 1));
    EXPECT_EQ(purged_upto(d.conn), 3);
    // The bound may lie past the last row, number 5. The remaining rows go, and the head becomes 9
    // although the table is empty.
    ASSERT_TRUE(purge_upto(d.conn, 9));
    EXPECT_EQ(d.change_rows(), 0);
    EXPECT_EQ(head(d.conn), 9);
}

}  // namespace

namespace {

// DuckDB shows rows appended in a transaction only once it commits, so a
// reader woken by the append itself finds nothing: it must be woken again.
TEST(Journal, ReadersAreWokenAgainWhenTheAppendingTransactionCommits) {
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        JournalDb d;
        d.add_photo("p1", "Cat", 0);
        // A second connection is needed because it stands outside the open transaction, as another
        // reader would.
        auto reader = *db::Connection::open(d.database);
        auto rx = d.writes.subscribe();
        {
            auto tx = *db::Transaction::begin(d.conn);
            ASSERT_TRUE(record_change(d.conn, d.writes, "p1", ChangeKind::analysis_done));
            ASSERT_TRUE(rx.has_changed());
            // Clears the wake-up caused by the append, so that a change seen after the scope can
            // come only from the commit.
            rx.mark_seen();
            EXPECT_TRUE(read_since(reader, 0, 10).empty()) << "not visible before the commit";
            // Without a commit the transaction ends with its scope and is rolled back.
            if (commit) ASSERT_TRUE(tx.commit());
        }
        // A rollback wakes nobody, since there is nothing new to read.
        EXPECT_EQ(rx.has_changed(), commit);
        EXPECT_EQ(read_since(reader, 0, 10).size(), commit ? 1u : 0u);
    }
}

}  // namespace
