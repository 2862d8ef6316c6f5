/*
 * Follows parked keyword operations from the rules that settle their fate down to the tables that
 * hold them. Parked rows and live marks share one increasing order: parked_fate compares a row's
 * id with the numbers of the marks, the LiveMarks tests check that the store hands out numbers fit
 * for that comparison, and the rebuild tests check that dropping rows does not restart it. The
 * first two tests are pure tables of cases; the others run on a migrated database of their own.
 */
#include "core/store/pending_keywords.h"

#include <gtest/gtest.h>

#include "core/keywords/parked_fate.h"
#include "core/migrations/migrations.h"
#include "tests/support/migrated_db.h"
#include "tests/support/test_support.h"

namespace {

namespace kw = quillo_core::keywords;
namespace store = quillo_core::store;
using quillo_core::db::params;
using Names = std::vector<std::string>;

// Turns a fate into text so that a table of cases can state it as a plain string. If another
// alternative joins the variant, std::visit stops compiling until V handles it.
std::string describe(const kw::ParkedFate& f) {
    struct V {
        std::string operator()(const kw::fate::Replay&) const { return "replay"; }
        std::string operator()(const kw::fate::Replan&) const { return "replan"; }
        std::string operator()(const kw::fate::Superseded&) const { return "superseded"; }
        std::string operator()(const kw::fate::Trimmed& t) const {
            std::string s = "trimmed:";
            // Puts a comma after each name, the last one included, so the expected text is
            // "trimmed:a,c," and the order of the names counts.
            for (const auto& n : t.names) s += n + ",";
            return s;
        }
    };
    return std::visit(V{}, f);
}

TEST(ParkedFate, LaterLiveMarksDecideWhatAParkedRowBecomes) {
    struct Case {
        const char* name;
        const char* op;
        // A removal loses the names that later writes put back: {a, b, c} against a later write of
        // {x, b} leaves a and c, and losing all of them makes it superseded. A write is judged by
        // its last name, so a later removal of "Leaf" supersedes it while one of "Aves" does not.
        Names names;
        // Each mark holds its operation, its names and its number. A later rewrite supersedes any
        // parked row whatever its names, whereas a parked rewrite followed only by other marks is
        // planned again.
        std::vector<store::LiveMark> marks;
        const char* expected;
    };
    const Case cases[] = {
        {"no marks", "remove", {"a", "b"}, {}, "replay"},
        {"same lineage written live after a removal", "remove", {"R", "Aves", "Turdus merula"},
         {{"write", {"R", "Aves", "Turdus merula"}, 11}}, "superseded"},
        {"a later write touches one name of three", "remove", {"a", "b", "c"}, {{"write", {"x", "b"}, 12}},
         "trimmed:a,c,"},
        {"a later write touches none", "remove", {"a", "b"}, {{"write", {"x"}, 12}}, "replay"},
        {"marks at or before the row count for nothing", "remove", {"a", "b"},
         {{"write", {"a"}, 10}, {"write", {"b"}, 3}}, "replay"},
        {"a write whose leaf a later removal names", "write", {"R", "Aves", "Leaf"},
         {{"remove", {"R", "Leaf"}, 11}}, "superseded"},
        {"a write whose leaf no later mark names", "write", {"R", "Aves", "Leaf"},
         {{"remove", {"R", "Aves"}, 11}}, "replay"},
        {"any row followed by a live rewrite", "write", {"a"}, {{"write", {"z"}, 11}, {"rewrite", {}, 12}},
         "superseded"},
        {"a removal followed by a live rewrite", "remove", {"a"}, {{"rewrite", {}, 11}}, "superseded"},
        {"a rewrite without later marks", "rewrite", {}, {{"write", {"a"}, 9}}, "replay"},
        {"a rewrite with later marks, none a rewrite", "rewrite", {}, {{"write", {"a"}, 11}}, "replan"},
        {"a write without names is never superseded by names", "write", {}, {{"write", {"a"}, 11}}, "replay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parked row has id 10 throughout, so a mark counts from 11 upwards; marks numbered 10
        // or 3 change nothing.
        EXPECT_EQ(describe(kw::parked_fate(10, c.op, c.names, c.marks)), c.expected);
    }
}

TEST(UnparkRoot, ReadsTheRootMarkerOnlyWithItsControlCharacter) {
    struct Case {
        const char* name;
        Names stored;
        // nullopt means there was no marker, while an empty string means a marker with an empty
        // root. Callers must keep the two apart.
        std::optional<std::string> root;
        Names names;
    };
    // The escape \x1f ends at the "r" because that is not a hex digit. A marker word beginning
    // with a to f would be swallowed into the escape.
    const Case cases[] = {
        {"marker and root", {"\x1froot:Old Root", "Aves", "Leaf"}, "Old Root", {"Aves", "Leaf"}},
        {"marker alone gives an empty root", {"\x1froot:", "Leaf"}, "", {"Leaf"}},
        {"root: without the control character is a name", {"root:Old", "Leaf"}, std::nullopt, {"root:Old", "Leaf"}},
        {"no marker", {"Aves"}, std::nullopt, {"Aves"}},
        {"empty list", {}, std::nullopt, {}},
        {"a shorter first element", {"\x1froot"}, std::nullopt, {"\x1froot"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [root, names] = kw::unpark_root(c.stored);
        EXPECT_EQ(root, c.root);
        EXPECT_EQ(names, c.names);
    }
    // Parking and unparking must stay inverses, since the root travels as the first element of the
    // stored list.
    auto [root, names] = kw::unpark_root(kw::park_with_root("R2", {"a"}));
    EXPECT_EQ(root, "R2");
    EXPECT_EQ(names, Names{"a"});
}

struct PendingDb : quillo_test::MigratedDb {
    std::int64_t park(const char* lr_id, const char* catalog, const char* op = "write",
                      const char* keywords = "[\"a\"]") {
        auto id = store::insert_pending_keyword(c, lr_id, catalog, op, keywords);
        EXPECT_TRUE(id) << id.error().to_string();
        // After a failed insert the test goes on with -1, the failure having been recorded above.
        return id.value_or(-1);
    }
    std::vector<std::int64_t> ids() {
        std::vector<std::int64_t> out;
        auto rows = c.query("SELECT id FROM pending_keywords ORDER BY id");
        auto all = rows->rows();
        for (const auto& r : *all) out.push_back(r.i64(0));
        return out;
    }
};

TEST(LiveMarks, AreLoadedPerCatalogAndNumberedAfterEarlierRows) {
    PendingDb db;
    const auto row = db.park("p1", "A");
    store::insert_live_mark(db.c, "p1", "A", "write", Names{"R", "Leaf"});
    store::insert_live_mark(db.c, "p1", "A", "rewrite", Names{"ignored"});
    store::insert_live_mark(db.c, "p1", "B", "remove", Names{"x"});
    // Goes around insert_live_mark to plant names that are not JSON. The load must still succeed
    // and give p2 an empty list, so one bad row does not hide the other marks of the catalog.
    ASSERT_TRUE(db.c.exec("INSERT INTO keyword_live_marks VALUES (999, 'p2', 'A', 'remove', 'not json')"));

    auto marks = store::load_live_marks(db.c, "A");
    ASSERT_TRUE(marks) << marks.error().to_string();
    // Two photos, p1 and p2: the mark of p1 in catalog B is left out.
    ASSERT_EQ(marks->size(), 2u);
    const auto& p1 = marks->at("p1");
    ASSERT_EQ(p1.size(), 2u);
    EXPECT_GT(p1[0].seq, row);
    EXPECT_GT(p1[1].seq, p1[0].seq);
    EXPECT_EQ(p1[0].keywords, (Names{"R", "Leaf"}));
    EXPECT_EQ(p1[1].op, "rewrite");
    // A rewrite comes back without names even though "ignored" was passed in.
    EXPECT_TRUE(p1[1].keywords.empty());
    EXPECT_TRUE(marks->at("p2").front().keywords.empty());
    // The next parked row comes after every mark.
    EXPECT_GT(db.park("p1", "A"), p1[1].seq);

    ASSERT_TRUE(db.c.exec("DROP TABLE keyword_live_marks"));
    EXPECT_FALSE(store::load_live_marks(db.c, "A"));
}

TEST(LiveMarks, AreWrittenOnlyForPhotosWithParkedRowsInThatCatalog) {
    quillo_test::TempDir tmp;
    auto gate = quillo_core::db::DbGate::open((tmp / "q.duckdb").string());
    ASSERT_TRUE(gate);
    {
        // The lock is held only inside this block. The calls below are given the writer itself and
        // not a locked connection, so it has to be free by then.
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(store::insert_pending_keyword(*w, "p1", "A", "remove", "[\"a\"]"));
    }
    // Only this call matches the parked row. The next one has the right photo in another catalog,
    // and the last a photo with nothing parked.
    store::mark_live_keyword_op(*gate->writer, "p1", "A", "write", Names{"a"});
    store::mark_live_keyword_op(*gate->writer, "p1", "B", "write", Names{"a"});
    store::mark_live_keyword_op(*gate->writer, "p2", "A", "write", Names{"a"});
    auto w = gate->writer->lock();
    auto rows = w->query("SELECT lr_id, catalog FROM keyword_live_marks");
    auto all = rows->rows();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].str(0), "p1");
    EXPECT_EQ((*all)[0].str(1), "A");
}

TEST(RebuildPendingKeywords, DropsOnlyTheNamedIdsAndKeepsNumbering) {
    PendingDb db;
    std::vector<std::int64_t> ids;
    for (const char* p : {"p1", "p2", "p3", "p4"}) ids.push_back(db.park(p, "A"));
    // Takes the creation times of the two rows that will stay, in id order, to show later that the
    // rebuild carried them over and did not date the rows anew.
    auto before = db.c.query_str("SELECT string_agg(CAST(created_at AS VARCHAR), ',' ORDER BY id) "
                                 "FROM pending_keywords WHERE id IN (?, ?)",
                                 params(ids[0], ids[3]));

    const std::vector<std::int64_t> drop = {ids[1], ids[2]};
    auto r = store::rebuild_pending_keywords_keeping(db.c, store::keep_all_but(drop));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(db.ids(), (std::vector<std::int64_t>{ids[0], ids[3]}));
    auto after = db.c.query_str("SELECT string_agg(CAST(created_at AS VARCHAR), ',' ORDER BY id) "
                                "FROM pending_keywords");
    EXPECT_EQ(*before, *after);
    // Defaults survive: a new row is numbered after every earlier one and dated.
    const auto next = db.park("p5", "A");
    EXPECT_GT(next, ids[3]);
    EXPECT_EQ(*db.c.query_i64("SELECT COUNT(*) FROM pending_keywords WHERE created_at IS NULL"), 0);

    // An empty list keeps everything.
    ASSERT_TRUE(store::rebuild_pending_keywords_keeping(db.c, store::keep_all_but({})));
    // The two rows kept earlier and p5.
    EXPECT_EQ(db.ids().size(), 3u);
}

TEST(RebuildPendingKeywords, AFailedRebuildLeavesEveryRow) {
    PendingDb db;
    db.park("p1", "A");
    db.park("p2", "B");
    // A keep condition that fails while the rows are copied.
    quillo_core::database_migrations::SqlCondition bad{"CAST(lr_id AS INTEGER) > 0", {}};
    // 'p1' cannot be cast to INTEGER, so the condition raises an error instead of being false, and
    // both rows must survive it.
    EXPECT_FALSE(store::rebuild_pending_keywords_keeping(db.c, bad));
    EXPECT_EQ(db.ids().size(), 2u);
    // The condition names the rows to keep, not those to drop: catalog <> 'A' leaves only p2. Its
    // success also shows that the failed attempt left nothing behind that blocks another rebuild.
    EXPECT_TRUE(store::rebuild_pending_keywords_keeping(db.c, {"catalog <> ?", params("A")}));
    auto rows = store::pending_rows_of(db.c, "B");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().lr_id, "p2");
    EXPECT_TRUE(store::pending_rows_of(db.c, "A")->empty());
}

}  // namespace
