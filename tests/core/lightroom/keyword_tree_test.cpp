// A catalog's keywords read whole or not at all: a damaged page in the
// middle of the keyword, synonym or keyword-link table fails the read with
// SQLite's own message instead of handing back the rows before it.
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/lightroom/audit.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/keyword_tree.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace lr = quillo_core::lrcat;

// Counts the root "Animals", which has id 1. The other keywords have ids 2 to 5000 and are its
// direct children.
constexpr int kKeywords = 5000;
constexpr int kSynonyms = 3000;
constexpr int kPhotos = 2000;  // two keywords each

// Returns void because ASSERT_EQ needs it. A failed assertion leaves only this helper: the test is
// marked as failed, but the caller goes on with its next statement.
void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Keywords with long names on 1 KiB pages, so each table spans many leaves.
void build_catalog(const fs::path& file, bool with_synonyms) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Has to come before the first table is created, because the page size of a database is
    // settled once it has content. overwrite_page counts on the same 1024 bytes.
    exec(db, "PRAGMA page_size = 1024");
    exec(db, "CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, parent INTEGER, name TEXT)");
    exec(db, "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global TEXT)");
    exec(db, "CREATE TABLE AgLibraryKeywordImage (id_local INTEGER PRIMARY KEY, image INTEGER, tag INTEGER)");
    if (with_synonyms) exec(db, "CREATE TABLE AgLibraryKeywordSynonym (id_local INTEGER PRIMARY KEY, keyword INTEGER, name TEXT)");
    // All rows go into one transaction. Without it each INSERT would be a commit of its own, and
    // thousands of them would make the test very slow.
    std::string sql = "BEGIN; INSERT INTO AgLibraryKeyword VALUES (1, NULL, 'Animals');";
    for (int i = 2; i <= kKeywords; ++i)
        sql += "INSERT INTO AgLibraryKeyword VALUES (" + std::to_string(i) + ", 1, 'Species keyword number " +
               std::to_string(i) + " with a name long enough to fill pages quickly');";
    // Synonym i belongs to keyword i + 1, so keywords 2 to 3001 get one each and the root gets
    // none.
    if (with_synonyms)
        for (int i = 1; i <= kSynonyms; ++i)
            sql += "INSERT INTO AgLibraryKeywordSynonym VALUES (" + std::to_string(i) + ", " + std::to_string(i + 1) +
                   ", 'Another name for keyword " + std::to_string(i + 1) + " that is just as long as the others');";
    for (int i = 1; i <= kPhotos; ++i) {
        const auto n = std::to_string(i);
        sql += "INSERT INTO Adobe_images VALUES (" + n + ", 'PHOTO-" + n + "');";
        // Photo i gets link rows 2i - 1 and 2i, pointing at keywords 2i and 2i + 1. Photo 1 has
        // keywords 2 and 3, photo 2000 has 4000 and 4001, so each link has its keyword and no two
        // photos share one.
        for (int k = 0; k < 2; ++k)
            sql += "INSERT INTO AgLibraryKeywordImage VALUES (" + std::to_string(2 * i - 1 + k) + ", " + n + ", " +
                   std::to_string(2 * i + k) + ");";
    }
    exec(db, sql + "COMMIT;");
    sqlite3_close(db);
}

// The leaf pages of `table` in file order, as SQLite's page statistics give them.
std::vector<std::int64_t> leaf_pages(const fs::path& file, const std::string& table) {
    // A failure to open or prepare gives an empty or short list instead of an error. The callers
    // notice it because they insist on at least ten leaves. The dbstat table is there only if
    // SQLite was built with it.
    sqlite3* db = nullptr;
    std::vector<std::int64_t> out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY pageno", -1, &st,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    }
    // The statement goes before the connection, as sqlite3_close refuses while one is still open.
    // Finalizing a null statement, after a failed prepare, does nothing.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

void overwrite_page(const fs::path& file, std::int64_t pageno) {
    // Opened for reading as well as writing, since writing alone would truncate the file and leave
    // no database around the damaged page.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers its pages from 1, so page 3 starts at byte 2048.
    f.seekp((pageno - 1) * 1024);
    // The first byte of a tree page tells its type, and this filler is none of the types SQLite
    // knows, so reaching the page is an error and not an empty leaf.
    const std::string junk(1024, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

std::vector<std::string> photo_ids() {
    std::vector<std::string> out;
    for (int i = 1; i <= kPhotos; ++i) out.push_back("PHOTO-" + std::to_string(i));
    return out;
}

// The damage sits in the middle leaf, so stepping through the table yields many good rows before
// it fails. A reader that took any end of stepping for the last row would hand back a plausible
// but short tree.
TEST(LrcatKeywordTree, AStepThatFailsPartWayIsAnErrorNeverAShortTree) {
    struct Case {
        const char* name;
        bool with_synonyms;
        const char* damaged;  // table whose middle leaf is overwritten, or none
        bool reads;
        // Rows expected when the read succeeds. A catalog without the synonym table is valid and
        // gives 0, unlike one whose table is damaged.
        std::size_t synonyms;
    };
    const std::vector<Case> cases{
        {"intact", true, nullptr, true, static_cast<std::size_t>(kSynonyms)},
        {"no synonym table", false, nullptr, true, 0},
        {"damaged keywords", true, "AgLibraryKeyword", false, 0},
        {"damaged synonyms", true, "AgLibraryKeywordSynonym", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::TempDir tmp;
        const fs::path file = tmp / "Catalog.lrcat";
        build_catalog(file, c.with_synonyms);
        if (c.damaged) {
            // The pages are looked up before any damage is done, because the statistics are
            // themselves gathered by reading the pages.
            const auto leaves = leaf_pages(file, c.damaged);
            // Also catches an empty list from a failed lookup. With ten leaves the sixth is hit,
            // so there are sound leaves on both sides.
            ASSERT_GE(leaves.size(), 10u) << "the table should span many pages";
            overwrite_page(file, leaves[leaves.size() / 2]);
        }
        auto db = lr::open_sqlite_immutable(file);
        ASSERT_TRUE(db) << db.error().to_string();
        auto tree = lr::read_keyword_tree(db->get());
        if (c.reads) {
            ASSERT_TRUE(tree) << tree.error().to_string();
            EXPECT_EQ(tree->records.size(), static_cast<std::size_t>(kKeywords));
            EXPECT_EQ(tree->synonyms.size(), c.synonyms);
        } else {
            EXPECT_FALSE(tree) << tree->records.size() << " keywords, " << tree->synonyms.size() << " synonyms";
            // EXPECT_FALSE records the failure but does not leave the case, and a tree that was
            // read has no error to ask for.
            if (tree) continue;
            EXPECT_THAT(tree.error().to_string(), ::testing::HasSubstr("malformed"));
        }
    }
}

// The paths need two tables, the links and the keywords they point at, and damage in either must
// fail the whole read. The synonym table is left out, so this read has to do without it.
TEST(LrcatKeywordTree, KeywordPathsOfPhotosAreReadWholeOrFail) {
    struct Case {
        const char* damaged;  // table whose middle leaf is overwritten, or none
        bool reads;
    };
    const std::vector<Case> cases{
        {nullptr, true},
        {"AgLibraryKeyword", false},
        {"AgLibraryKeywordImage", false},
    };
    const auto ids = photo_ids();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damaged ? c.damaged : "intact");
        quillo_test::TempDir tmp;
        const fs::path file = tmp / "Catalog.lrcat";
        build_catalog(file, false);
        if (c.damaged) {
            const auto leaves = leaf_pages(file, c.damaged);
            ASSERT_GE(leaves.size(), 10u) << "the table should span many pages";
            overwrite_page(file, leaves[leaves.size() / 2]);
        }
        auto db = lr::open_sqlite_immutable(file);
        ASSERT_TRUE(db) << db.error().to_string();
        auto paths = lr::read_keyword_paths(db->get(), ids);
        if (c.reads) {
            ASSERT_TRUE(paths) << paths.error().to_string();
            ASSERT_EQ(paths->size(), static_cast<std::size_t>(kPhotos));
            // The first link row of photo 1 points at keyword 2, so that path comes first. It runs
            // from the root down to the keyword itself.
            const auto& first = paths->at("PHOTO-1");
            ASSERT_EQ(first.size(), 2u);
            EXPECT_EQ(first[0], (std::vector<std::string>{
                                    "Animals", "Species keyword number 2 with a name long enough to fill pages quickly"}));
            // Checks each photo, since a list that lost one link would not change the number of
            // photos.
            for (const auto& [id, list] : *paths) EXPECT_EQ(list.size(), 2u) << id;
        } else {
            EXPECT_FALSE(paths) << paths->size() << " photos with keywords";
            // As in the test above, the error may only be asked for when the read has failed.
            if (paths) continue;
            EXPECT_THAT(paths.error().to_string(), ::testing::HasSubstr("malformed"));
        }
    }
}

}  // namespace
