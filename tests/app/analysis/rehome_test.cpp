/*
 * Runs rehome_unclassified on a real test database, where it moves listed photos from the
 * placeholder catalog to a named one. The fixture files photos with dependent rows in three other
 * tables, calls the move, then reads the catalogs back from each table. A session follows only
 * once none of its photos remains under the placeholder. The global flag UNCLASSIFIED_MAY_HOLD
 * gates the whole operation: while it is lowered, a call moves nothing, and a call that empties
 * the placeholder lowers it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/analysis/rehome.h"
#include "core/db/duckdb.h"
#include "tests/app/wiring/state_fixture.h"

namespace {

using namespace quillo_tauri::server;
namespace db = quillo_core::db;

// Some statements and the expected log line below spell this name out as 'Non classé', so those
// literals must change together with the constant.
const std::string kPh(kPlaceholderCatalog);

struct Rehome : ingest_test::StateFixture {
    // The flag is global and some tests leave it lowered, which would turn the next test's moves
    // into no-ops; it is therefore raised before each one.
    void SetUp() override {
        StateFixture::SetUp();
        UNCLASSIFIED_MAY_HOLD.store(true);
    }
    // A photo under a catalog and session, with one row in each table that
    // hangs off it.
    void photo(const std::string& lr_id, const std::string& catalog, std::int64_t session) {
        // Each helper takes the writer lock itself and releases it on return, so a test must not
        // hold that lock while calling one.
        auto w = state.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog, session_id) VALUES (?, ?, ?)",
                               db::params(lr_id, catalog, session)));
        // There is no column list here, so the values depend on the column order of the table: the
        // identifier comes second and the catalog third.
        ASSERT_TRUE(w->execute("INSERT INTO keyword_live_marks VALUES (1, ?, ?, 'add', 'k')", db::params(lr_id, catalog)));
        ASSERT_TRUE(w->execute("INSERT INTO analysis_skips (catalog, lr_id, reason, at_secs) VALUES (?, ?, 'r', 0)",
                               db::params(catalog, lr_id)));
        // The keyword text carries the photo's identifier, which lets a test read the order of the
        // parked operations back from the table.
        ASSERT_TRUE(w->execute("INSERT INTO pending_keywords (lr_id, catalog, op, keywords) VALUES (?, ?, 'add', ?)",
                               db::params(lr_id, catalog, "kw-" + lr_id)));
    }
    // Photos may name a session that has no row here, or get one later; only tests that check a
    // session's catalog need to add it.
    void session(std::int64_t id, const std::string& catalog) {
        auto w = state.writer->lock();
        ASSERT_TRUE(w->execute("INSERT INTO sessions (id, catalog, source, image_count) VALUES (?, ?, 'lr_plugin', 0)",
                               db::params(id, catalog)));
    }
    std::uint64_t rehome(const std::vector<std::string>& ids, const std::string& target) {
        auto w = state.writer->lock();
        return rehome_unclassified(*w, ids, target);
    }
    std::string catalog_in(const char* table, const std::string& lr_id) {
        return str(fmt::format("SELECT string_agg(DISTINCT catalog, '|') FROM {} WHERE lr_id = ?", table),
                   db::params(lr_id))
            .value_or("<none>");
    }
};

TEST_F(Rehome, MovesListedPhotosAndWhatHangsOffThem) {
    // Identifiers that a quoting mistake would break or widen.
    const std::vector<std::string> tricky{"it's", "back\\slash", "x') OR ('1'='1", "plain"};
    session(1, kPh);
    for (const auto& id : tricky) photo(id, kPh, 1);
    photo("stays", kPh, 2);
    session(2, kPh);
    photo("elsewhere", "Other", 3);

    // Six identifiers are passed but four moves are expected: "elsewhere" belongs to another
    // catalog and "unknown" has no row, and neither counts nor causes a failure.
    std::vector<std::string> ids = tricky;
    ids.push_back("elsewhere");
    ids.push_back("unknown");
    testing::internal::CaptureStderr();
    EXPECT_EQ(rehome(ids, "Real"), 4u);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("4 photo(s) moved from « Non classé » to « Real »"), std::string::npos) << err;

    for (const auto& id : tricky)
        for (const char* table : {"images", "keyword_live_marks", "analysis_skips", "pending_keywords"})
            EXPECT_EQ(catalog_in(table, id), "Real") << table << " " << id;
    // "stays" is under the placeholder but was not listed, while "elsewhere" was listed but is not
    // under the placeholder. Both conditions are needed for a move.
    for (const char* table : {"images", "keyword_live_marks", "analysis_skips", "pending_keywords"}) {
        EXPECT_EQ(catalog_in(table, "stays"), kPh) << table;
        EXPECT_EQ(catalog_in(table, "elsewhere"), "Other") << table;
    }
    // Parked operations keep their order under new ids; the table holds one
    // row per photo.
    EXPECT_EQ(i64("SELECT COUNT(*) FROM pending_keywords"), 6);
    // Ordering by id must give the order in which the operations were parked, since later ones may
    // depend on earlier ones.
    EXPECT_EQ(str("SELECT string_agg(keywords, ',' ORDER BY id) FROM pending_keywords WHERE catalog = 'Real'"),
              "kw-it's,kw-back\\slash,kw-x') OR ('1'='1,kw-plain");
    EXPECT_EQ(str("SELECT catalog FROM sessions WHERE id = 1"), "Real");
    EXPECT_EQ(str("SELECT catalog FROM sessions WHERE id = 2"), kPh);
    EXPECT_TRUE(UNCLASSIFIED_MAY_HOLD.load());  // "stays" is still there
}

TEST_F(Rehome, SessionWithAPhotoLeftBehindKeepsThePlaceholder) {
    // Moving "a" leaves "b" in session 1, so the session keeps the placeholder; the second call
    // takes the last photo and the session follows.
    session(1, kPh);
    photo("a", kPh, 1);
    photo("b", kPh, 1);
    EXPECT_EQ(rehome({"a"}, "Real"), 1u);
    EXPECT_EQ(str("SELECT catalog FROM sessions WHERE id = 1"), kPh);
    EXPECT_EQ(rehome({"b"}, "Real"), 1u);
    EXPECT_EQ(str("SELECT catalog FROM sessions WHERE id = 1"), "Real");
}

// Three separate ways to move nothing: an empty list, a target that is the placeholder itself, and
// a lowered flag, which wins even though "a" is still waiting there.
TEST_F(Rehome, NothingToDo) {
    photo("a", kPh, 1);
    EXPECT_EQ(rehome({}, "Real"), 0u);
    EXPECT_EQ(rehome({"a"}, kPh), 0u);
    UNCLASSIFIED_MAY_HOLD.store(false);
    EXPECT_EQ(rehome({"a"}, "Real"), 0u);
    EXPECT_EQ(catalog_in("images", "a"), kPh);
}

TEST_F(Rehome, LastPhotoMovedLowersTheFlag) {
    photo("a", kPh, 1);
    EXPECT_EQ(rehome({"a"}, "Real"), 1u);
    EXPECT_FALSE(UNCLASSIFIED_MAY_HOLD.load());
    // A photo filed under the placeholder behind the flag's back is left
    // alone until the flag is raised again.
    exec("UPDATE images SET catalog = 'Non classé'");
    EXPECT_EQ(rehome({"a"}, "Real"), 0u);
}

TEST_F(Rehome, LongListsRunInChunks) {
    std::vector<std::string> ids;
    for (int i = 0; i < 1200; ++i) ids.push_back(fmt::format("id{:04}", i));
    // Both sides pad to four digits, so 7 is "id0007" in the list and in the table; a mismatch
    // would lower the count.
    exec("INSERT INTO images (lr_id, catalog, session_id) SELECT printf('id%04d', i), 'Non classé', 1 "
         "FROM range(1200) t(i)");
    // The returned count is the total over all chunks, not that of the last one.
    EXPECT_EQ(rehome(ids, "Real"), 1200u);
    EXPECT_EQ(i64("SELECT COUNT(*) FROM images WHERE catalog = 'Real'"), 1200);
    EXPECT_FALSE(UNCLASSIFIED_MAY_HOLD.load());
}

}  // namespace
