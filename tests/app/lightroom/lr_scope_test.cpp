/*
 * Checks how ticked nodes of a Lightroom catalog become a list of photo ids, how that list is
 * counted against stored photos and armed under a token, and how reports of an open catalog reach
 * the database. The scope tests share a fixture that writes a small catalog file before each test.
 * Resolving reads that file together with the program's own database, which holds the members of
 * smart collections. Warnings on standard error are captured, since they are part of the behaviour
 * under test. Throughout, an unreadable source has to stay distinct from a selection without
 * photos.
 */
#include "app/lightroom/lr_scope.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/analysis/identify_session.h"
#include "app/lightroom/registry.h"
#include "core/text/text.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/core/lightroom/lrcat_tables.h"

using quillo_core::lrcat::LrSelection;
using quillo_tauri::lrcat::arm_lr_scope;
using quillo_tauri::lrcat::catalog_name_of_path;
using quillo_tauri::lrcat::implicit_lr_scope;
using quillo_tauri::lrcat::lr_scope_count;
using quillo_tauri::lrcat::lr_scope_token;
using quillo_tauri::lrcat::resolve_lr_scope_ids;
using Ids = std::vector<std::string>;

namespace {

// Root 1 holds a/ (photos p1-p6) and b/ (p7-p10); smart collection 7 sits
// in set 3 with plain 8 (p1, p2).
constexpr const char* kCatalog = R"(
INSERT INTO AgLibraryRootFolder VALUES (1, 'Disk', '/D/');
INSERT INTO AgLibraryFolder VALUES (1, 1, 'a/'), (2, 1, 'b/');
INSERT INTO AgLibraryCollection VALUES (3, 'Set', NULL, 'com.adobe.ag.library.group', 0),
  (7, 'Smart', 3, 'com.adobe.ag.library.smart_collection', 0), (8, 'Plain', 3, 'com.adobe.ag.library.collection', 0),
  (9, 'Other smart', NULL, 'com.adobe.ag.library.smart_collection', 0);
INSERT INTO AgLibraryCollectionImage (collection, image) VALUES (8, 1), (8, 2);
)";

// Uses the same number for file and image and gives the first six files folder 1, the rest folder
// 2: number 7 becomes file 7 in folder 2 with image 'p07'. The ids are padded to two digits so
// that p10 sorts after p09 in the expected lists.
std::string photos_sql() {
    std::string sql;
    for (int i = 1; i <= 10; ++i)
        sql += fmt::format("INSERT INTO AgLibraryFile VALUES ({0}, {1});INSERT INTO Adobe_images VALUES ({0}, 'p{0:02}', "
                           "{0}, NULL);",
                           i, i <= 6 ? 1 : 2);
    return sql;
}

// The catalog path is a member that resolve reads at each call, so a test can point it to another
// file and keep using the same helpers.
struct LrScopes : quillo_test::batch::BatchFixture {
    std::filesystem::path catalog;
    void SetUp() override {
        BatchFixture::SetUp();
        // The stem matters: the database rows of the tests name the catalog "My Birds", while
        // resolve hands over nothing but the path.
        catalog = tmp / "My Birds.lrcat";
        quillo_test::lrcat::write_tree_catalog(catalog, std::string(kCatalog) + photos_sql());
    }
    // Returns the result as it is, error included, and hands the captured standard error to a
    // caller that asks for it. GoogleTest allows one capture of the stream at a time, so this must
    // not be called while a test holds its own.
    quillo_core::Result<Ids> resolve_checked(const Ids& nodes, std::string* err = nullptr) {
        testing::internal::CaptureStderr();
        auto ids = resolve_lr_scope_ids(state, catalog.string(), LrSelection{nodes});
        const std::string said = testing::internal::GetCapturedStderr();
        if (err) *err = said;
        return ids;
    }
    // For selections that must resolve: an error is recorded as a test failure and an empty list
    // is returned, so the test can go on.
    Ids resolve(const Ids& nodes, std::string* err = nullptr) {
        auto ids = resolve_checked(nodes, err);
        EXPECT_TRUE(ids) << ids.error().to_string();
        return ids.value_or(Ids{});
    }
};

}  // namespace

TEST_F(LrScopes, SmartCollectionMembersComeFromThePluginsCopyOfThisCatalog) {
    // Members of 7 for this catalog, and of a collection with the same local
    // id in another catalog.
    exec("INSERT INTO lr_collections (id, catalog, lr_local_id) VALUES ('x7', 'My Birds', '7'), ('x9', 'My Birds', '9'), "
         "('y7', 'Other', '7')");
    exec("INSERT INTO lr_collection_members VALUES ('x7', 'p02'), ('x7', 'p08'), ('x7', 'zz'), ('x9', 'p09'), "
         "('y7', 'p10')");
    // Set 3 brings p01 and p02 from plain collection 8 and p02, p08 and zz from smart collection
    // 7; p02 appears once. The id zz is in no catalog row, yet it stays, as members are taken as
    // listed.
    EXPECT_EQ(resolve({"c:3"}), (Ids{"p01", "p02", "p08", "zz"}));
    // Here p10 comes from folder b/. The next line has no folder and no p10, which shows that
    // collection 7 of the other catalog is not mixed in.
    EXPECT_EQ(resolve({"f:1:b/", "c:7"}), (Ids{"p02", "p07", "p08", "p09", "p10", "zz"}));
    EXPECT_EQ(resolve({"c:7", "c:9"}), (Ids{"p02", "p08", "p09", "zz"}));
}

TEST_F(LrScopes, MissingMembersShrinkTheScopeAndSaySo) {
    std::string said;
    // Blank nodes select nothing and are no reason for a warning. A ticked smart collection
    // without known members also gives nothing, but has to be reported, or the scope would shrink
    // unnoticed.
    EXPECT_TRUE(resolve({"  ", ""}, &said).empty());
    EXPECT_EQ(said, "");
    EXPECT_TRUE(resolve({"c:7"}, &said).empty());
    EXPECT_NE(said.find("1 collection(s) dynamique(s) cochée(s) sans appartenance connue"), std::string::npos) << said;
}

// A catalog the selection cannot be read in is an error, never a selection
// of no photo; a blank selection needs no catalog at all.
TEST_F(LrScopes, AnUnreadableCatalogIsAnErrorNotAnEmptyScope) {
    const auto not_a_database = tmp / "Text.lrcat";
    std::ofstream(not_a_database) << "this is not a database, only text that fills more than one page of bytes";
    const auto no_collections = tmp / "Bare.lrcat";
    // A sound SQLite file that holds photos but lacks the other tables: it opens, and the failure
    // comes from the query.
    quillo_test::lrcat::run_sql(no_collections, "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global "
                                                "TEXT); INSERT INTO Adobe_images VALUES (1, 'p01');");
    struct Case {
        const char* what;
        std::filesystem::path path;
        Ids nodes;
        std::string error_start;
    };
    // The beginning of the message tells the two stages apart. The text file counts as a failed
    // resolve, not a failed open, because SQLite does not read a file's content until it is first
    // used.
    const Case cases[] = {
        {"a file that is not there", tmp / "Missing.lrcat", {"f:1:"}, "cannot open"},
        {"a file that is no database", not_a_database, {"c:8"}, "resolve failed on"},
        {"a catalog without its folder and collection tables", no_collections, {"f:1:", "c:8"}, "resolve failed on"},
    };
    for (const auto& c : cases) {
        catalog = c.path;
        auto ids = resolve_checked(c.nodes);
        ASSERT_FALSE(ids) << c.what << ": " << ids->size() << " id(s)";
        EXPECT_TRUE(ids.error().to_string().starts_with(c.error_start)) << c.what << ": " << ids.error().to_string();
        EXPECT_NE(ids.error().to_string().find(c.path.string()), std::string::npos) << ids.error().to_string();
        // With blank nodes the same bad path is no error, so the catalog must not be touched
        // before the nodes have been looked at.
        auto blank = resolve_checked({" "});
        ASSERT_TRUE(blank) << c.what;
        EXPECT_TRUE(blank->empty());
    }
    // SQLite's default way of opening creates a missing file; a failed resolve must not leave an
    // empty catalog behind.
    EXPECT_FALSE(std::filesystem::exists(tmp / "Missing.lrcat"));
}

// The members of a ticked smart collection that cannot be read make the
// selection unreadable: a batch must not run as done without them.
TEST_F(LrScopes, UnreadableSmartCollectionMembersAreAnError) {
    exec("INSERT INTO lr_collections (id, catalog, lr_local_id) VALUES ('x7', 'My Birds', '7')");
    exec("INSERT INTO lr_collection_members VALUES ('x7', 'p02'), ('x7', 'p08')");
    // The selection resolves while the table exists, so the failures that follow are due to its
    // removal alone.
    EXPECT_EQ(resolve({"c:3"}), (Ids{"p01", "p02", "p08"}));
    exec("DROP TABLE lr_collection_members");
    // The smart collection is reached through its set, directly, and beside a folder. In the last
    // case the folder's photos could still be read, but a partial list must not be returned.
    for (const Ids& nodes : {Ids{"c:3"}, Ids{"c:7"}, Ids{"f:1:b/", "c:7"}}) {
        auto ids = resolve_checked(nodes);
        ASSERT_FALSE(ids) << nodes.back() << ": " << ids->size() << " id(s)";
        EXPECT_TRUE(ids.error().to_string().starts_with("members of the smart collections of"))
            << ids.error().to_string();
    }
    // A selection without a smart collection does not need them.
    EXPECT_EQ(resolve({"c:8"}), (Ids{"p01", "p02"}));
}

TEST_F(LrScopes, CountAgainstTheStoredPhotos) {
    exec("INSERT INTO images (id, lr_id, catalog) VALUES (1, 'p01', 'My Birds'), (2, 'p03', 'My Birds'), "
         "(3, 'p05', 'My Birds'), (4, 'p07', 'My Birds'), (5, 'p99', 'My Birds'), (6, 'p02', 'Other')");
    // The pair is photos in the scope, then those of them stored for this catalog. The root has
    // 10, of which p01, p03, p05 and p07 are stored; p99 is not in the catalog and p02 belongs to
    // another one. Folder a/ has 6, with 3 stored.
    EXPECT_EQ(lr_scope_count(state, catalog.string(), LrSelection{{"f:1:"}}, "My Birds").value(), (std::pair<std::uint64_t, std::uint64_t>{10, 4}));
    EXPECT_EQ(lr_scope_count(state, catalog.string(), LrSelection{{"f:1:a/"}}, "My Birds").value(), (std::pair<std::uint64_t, std::uint64_t>{6, 3}));
}

TEST_F(LrScopes, ImplicitScopeIsTheFoldersOfStoredPhotos) {
    // The scope is asked for by catalog name, so this row is needed to lead to the file.
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('My Birds', '" + catalog.string() + "', 'lightroom')");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(implicit_lr_scope(state, "My Birds").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A stored photo that the catalog does not know yields no folder, and unlike the case without
    // stored photos this one must be reported.
    exec("INSERT INTO images (id, lr_id, catalog) VALUES (1, 'gone', 'My Birds')");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(implicit_lr_scope(state, "My Birds").empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("1 photo(s) connue(s) mais aucun dossier retrouvé"),
              std::string::npos);
    exec("INSERT INTO images (id, lr_id, catalog) VALUES (2, 'p08', 'My Birds'), (3, 'p09', 'My Birds')");
    // Two photos of the same folder give one node, and the unknown photo still stored does not
    // stand in the way.
    EXPECT_EQ(implicit_lr_scope(state, "My Birds"), (Ids{"f:1:b/"}));
}

TEST_F(LrScopes, OneArmedListAtATime) {
    auto [t1, n1] = arm_lr_scope(state, {"a", "b"});
    EXPECT_EQ(n1, 2u);
    // A 128-bit number has at most 32 hexadecimal digits. The value depends on the moment of
    // arming, so only its form can be checked here.
    EXPECT_LE(t1.size(), 32u);
    EXPECT_EQ(t1.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto armed = state.identify->lr_scope_armed.get();
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->first, t1);
    EXPECT_EQ(*armed->second, (Ids{"a", "b"}));
    auto [t2, n2] = arm_lr_scope(state, {"c"});
    EXPECT_EQ(n2, 1u);
    EXPECT_EQ(*state.identify->lr_scope_armed.get()->second, (Ids{"c"}));
    // An empty list gets no token and also removes the list armed before, so an old selection
    // cannot be picked up in its place.
    EXPECT_EQ(arm_lr_scope(state, {}), (std::pair<std::string, std::size_t>{"", 0}));
    EXPECT_FALSE(state.identify->lr_scope_armed.get());
    // 1,700,000,000.123456789 s after the epoch.
    EXPECT_EQ(lr_scope_token(static_cast<unsigned __int128>(1'700'000'000) * 1'000'000'000u + 123'456'789u),
              "17979cfe3d85cd15");
}

TEST(LrCatalogNames, NameOfAPathAndSameCatalogFile) {
    EXPECT_EQ(catalog_name_of_path("/x/My Birds.lrcat"), "My Birds");
    // Only the last extension is removed. A path without a file name, or with a name that is not
    // valid UTF-8, gives "unknown".
    EXPECT_EQ(catalog_name_of_path("/x/a.b.lrcat"), "a.b");
    EXPECT_EQ(catalog_name_of_path("/x/"), "unknown");
    EXPECT_EQ(catalog_name_of_path("/x/\xff.lrcat"), "unknown");

    using quillo_core::taxonomy::normalize_path_for_compare;
    // The prefix //?/ and the closing slashes go, backslashes become slashes, and letters are
    // lowered beyond ASCII too.
    EXPECT_EQ(normalize_path_for_compare("//?/C:\\Users\\Ä\\Cat.LRCAT//"), "c:/users/ä/cat.lrcat");

    using quillo_tauri::lrcat::same_catalog_file;
    quillo_test::TempDir dir;
    const auto target = dir / "Cat.lrcat";
    quillo_test::lrcat::run_sql(target, "CREATE TABLE t (x)");
    // Needs a file system that tells names apart by case, as this has to be a second file next to
    // Cat.lrcat.
    quillo_test::lrcat::run_sql(dir / "cat.lrcat", "CREATE TABLE t (x)");
    std::filesystem::create_symlink(target, dir / "Link.lrcat");
    const std::string t = target.string();
    // Equal texts are the same file even if nothing is on disk. Otherwise both paths must exist
    // and lead to one file, so links and dots are followed, while two missing files with different
    // names are never the same.
    const struct {
        const char* name;
        std::string a, b;
        bool same;
    } cases[] = {
        {"one text, on no disk", "/Users/A/Cat.lrcat", "/Users/A/Cat.lrcat", true},
        {"two texts differing in case, on no disk", "/Users/A/Cat.lrcat", "/users/a/cat.lrcat", false},
        {"two files differing only in case", t, (dir / "cat.lrcat").string(), false},
        {"a link and its target", (dir / "Link.lrcat").string(), t, true},
        {"a dot on the way", (dir / "." / "Cat.lrcat").string(), t, true},
        {"a trailing slash names no file", t + "/", t, false},
        {"one of them missing", (dir / "Missing.lrcat").string(), t, false},
        {"both missing", (dir / "Other.lrcat").string(), (dir / "Missing.lrcat").string(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_catalog_file(c.a, c.b), c.same) << c.name;
        // The answer must not depend on the order of the two paths.
        EXPECT_EQ(same_catalog_file(c.b, c.a), c.same) << c.name;
    }
}

using CatalogReports = quillo_test::batch::BatchFixture;

TEST_F(CatalogReports, AReportWhoseRowWasNotWrittenIsWrittenByTheNext) {
    const auto cat = tmp / "Cat.lrcat";
    quillo_test::lrcat::run_sql(cat, "CREATE TABLE t (x)");
    // Shows the table as text such as "Cat=/path", with "-" for a missing path. An empty table
    // makes string_agg NULL, which ends up as an empty string, as does a failed query. The writer
    // is released on return, before the next report needs it.
    auto rows = [&] {
        auto w = state.writer->lock();
        return w->query_str("SELECT string_agg(name || '=' || COALESCE(path, '-'), ',' ORDER BY name) FROM catalogs")
            .value_or(std::nullopt)
            .value_or("");
    };
    // The row cannot be written: the table is away.
    exec("ALTER TABLE catalogs RENAME TO catalogs_away");
    // Being true does not mean that a row was written: the table is away here, and the answer is
    // the same.
    EXPECT_TRUE(quillo_tauri::lrcat::note_open_catalog(state, "Cat", cat.string()));
    exec("ALTER TABLE catalogs_away RENAME TO catalogs");
    EXPECT_EQ(rows(), "");
    // The same report again is a change against what was written.
    EXPECT_TRUE(quillo_tauri::lrcat::note_open_catalog(state, "Cat", cat.string()));
    EXPECT_EQ(rows(), "Cat=" + cat.string());
    // Once written, the same report writes nothing.
    exec("DELETE FROM catalogs");
    EXPECT_TRUE(quillo_tauri::lrcat::note_open_catalog(state, "Cat", cat.string()));
    EXPECT_TRUE(quillo_tauri::lrcat::note_open_catalog(state, "Cat", std::nullopt));
    EXPECT_EQ(rows(), "");
    // The name that stands for an undetermined catalog is refused.
    EXPECT_FALSE(quillo_tauri::lrcat::note_open_catalog(state, "unknown", cat.string()));
}

TEST_F(LrScopes, TreeBodyIsTheCatalogsTreeOrItsOpenError) {
    // The second argument lists the photos counted as done, two of the ten. There is one root,
    // hence one top entry, whose count takes in its subfolders: 6 from a/ and 4 from b/.
    auto tree = quillo_tauri::lrcat::lr_scope_tree_body(catalog.string(), {"p01", "p08"});
    ASSERT_TRUE(tree) << tree.error().to_string();
    EXPECT_EQ(tree->total, 10u);
    EXPECT_EQ(tree->done, 2u);
    ASSERT_EQ(tree->folders.size(), 1u);
    EXPECT_EQ(tree->folders[0].count, 10u);
    const auto missing = tmp / "Missing.lrcat";
    auto none = quillo_tauri::lrcat::lr_scope_tree_body(missing.string(), {});
    EXPECT_FALSE(none);
    EXPECT_FALSE(std::filesystem::exists(missing));
}
