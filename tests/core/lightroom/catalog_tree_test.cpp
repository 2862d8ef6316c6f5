/*
 * Writes small photo catalogs with SQL, reads them through read_tree and compares the folders,
 * collections and imports that come back. Counts cover a node's descendants, and the done counts
 * depend on the set of global ids passed in with the read. One seed script serves the tests of
 * shape, of an empty done set and of a missing table. The last test builds a much larger catalog
 * so that a damaged page falls in the middle of a table.
 */
#include "core/lightroom/catalog_tree.h"

#include <gtest/gtest.h>

#include "core/lightroom/catalog_open.h"
#include "support/test_support.h"
#include "tests/core/lightroom/lrcat_tables.h"

using nlohmann::json;
using quillo_core::lrcat::LrTree;
using quillo_core::lrcat::LrTreeNode;
using quillo_core::lrcat::read_tree;

namespace {

// Root 4 (blank name) holds photos in '', 2023/ and 2023/06/ and an empty
// 2023/07/; root 5 "alpha" holds alpha/ and Beta/; root 6 "Beta" holds no
// photo. Photo 3 has a virtual copy (photo 9) on the same file.
constexpr const char* kTree = R"(
INSERT INTO AgLibraryRootFolder VALUES (4, '  ', '/Volumes/Disk/Photos/'), (5, 'alpha', '/A/'), (6, 'Beta', '/B/');
INSERT INTO AgLibraryFolder VALUES (1, 4, ''), (2, 4, '2023/'), (3, 4, '2023/06/'), (4, 4, '2023/07/'),
  (5, 5, 'alpha/'), (6, 5, 'Beta/'), (7, 6, 'empty/'), (8, 77, 'orphan/');
INSERT INTO AgLibraryFile VALUES (11, 1), (12, 2), (13, 3), (15, 5), (16, 6), (18, 8);
INSERT INTO Adobe_images VALUES (1, 'g1', 11, NULL), (2, 'g2', 12, NULL), (3, 'g3', 13, NULL), (9, 'g9', 13, 3),
  (5, 'g5', 15, NULL), (6, 'g6', 16, NULL), (8, 'g8', 18, NULL);
-- Set 10 holds plain 11 (photos 1, 2) and plain 12 (photos 2, 3); set 20
-- holds plain 21 (photo 5) and smart 22; 30 is system-only with child 31.
INSERT INTO AgLibraryCollection VALUES
  (10, 'Trips', NULL, 'com.adobe.ag.library.group', 0),
  (11, 'b plain', 10, 'com.adobe.ag.library.collection', 0),
  (12, 'A plain', 10, 'x', 0),
  (20, 'mixed', NULL, 'com.adobe.ag.library.group', 0),
  (21, 'one', 20, 'com.adobe.ag.library.collection', 0),
  (22, 'smart', 20, 'com.adobe.ag.library.smart_collection', 0),
  (30, 'Quick Collection', NULL, 'com.adobe.ag.library.collection', 1),
  (31, 'Child of system', 30, 'com.adobe.ag.library.collection', NULL);
INSERT INTO AgLibraryCollectionImage (collection, image) VALUES (11, 1), (11, 2), (11, 2), (12, 2), (12, 3),
  (21, 5), (31, 8);
INSERT INTO AgLibraryImport VALUES (1, '', '2023-01-02T09:00:00'), (2, 'May', '2024-05-01T10:00:00'),
  (3, 'Gone', '2025-01-01T00:00:00');
INSERT INTO AgLibraryImportImage ("import", image) VALUES (1, 1), (1, 2), (2, 5);
)";

// Parameters are ordered so that a plain node needs just four. The struct takes group and dynamic
// before done, and since both flags are bool, swapping them would still compile. An empty count
// stands for a number that cannot be given, as for a smart collection.
LrTreeNode node(std::string id, std::string title, std::optional<std::uint64_t> count, std::uint64_t done,
                std::vector<LrTreeNode> children = {}, bool group = false, bool dynamic = false) {
    return LrTreeNode{std::move(id), std::move(title), count, group, dynamic, done, std::move(children)};
}

}  // namespace

TEST(CatalogTree, FoldersCollectionsAndImportsAsThePickerShowsThem) {
    quillo_test::TempDir dir;
    const auto path = dir / "Cat.lrcat";
    quillo_test::lrcat::write_tree_catalog(path, kTree);
    auto db = quillo_core::lrcat::open_catalog_live(path);
    ASSERT_TRUE(db);
    // g1, g8 and g9 are left out, and "nope" matches no photo, so it must not raise a done count.
    // The virtual copy g9 is judged by its own id although it shares a file with g3: 2023/06/ has
    // count 2 but done 1.
    auto tree = read_tree(db->get(), {"g2", "g3", "g5", "g6", "nope"});
    ASSERT_TRUE(tree) << tree.error().to_string();

    LrTree want;
    // Roots sort without regard to case (alpha before Photos), but the folders inside a root go by
    // bytes, so Beta/ precedes alpha/. The blank root name gives way to the last segment of its
    // path. Counts add up from below: 2023/ has photo 2 plus photos 3 and 9, which makes 3, and
    // photo 1 brings the root to 4. The root without photos is dropped, while the empty 2023/07/
    // stays.
    want.folders = {
        node("f:5:", "alpha", 2, 2, {node("f:5:Beta/", "Beta", 1, 1), node("f:5:alpha/", "alpha", 1, 1)}),
        node("f:4:", "Photos", 4, 2,
             {node("f:4:2023/", "2023", 3, 2, {node("f:4:2023/06/", "06", 2, 1), node("f:4:2023/07/", "07", 0, 0)})}),
    };
    // Parents count distinct photos: photo 2 is in both children of Trips, so 2 + 2 gives 3, and
    // its repeated row in "b plain" adds nothing. One smart child leaves "mixed" without a count
    // and makes it dynamic, yet its done still includes photo 5. The system-only collection
    // disappears and its child moves to the top level.
    want.collections = {
        node("c:31", "Child of system", 1, 0),
        node("c:20", "mixed", std::nullopt, 1, {node("c:21", "one", 1, 1), node("c:22", "smart", std::nullopt, 0, {}, false, true)},
             true, true),
        node("c:10", "Trips", 3, 2, {node("c:12", "A plain", 2, 2), node("c:11", "b plain", 2, 1)}, true, false),
    };
    // Newest import first. An import without a name shows its date, and "Gone" is left out because
    // no photo belongs to it.
    want.imports = {node("i:2", "May", 1, 1), node("i:1", "2023-01-02T09:00:00", 2, 1)};
    // The total exceeds the 2 + 4 photos under the roots because photo 8, whose folder has an
    // unknown root, still counts.
    want.total = 7;
    want.done = 4;
    // Comparing the dumped text also checks the order of siblings and shows a readable difference
    // on failure.
    EXPECT_EQ(quillo_core::lrcat::to_json(*tree).dump(1), quillo_core::lrcat::to_json(want).dump(1));
}

TEST(CatalogTree, NothingKnownCountsNothingDone) {
    quillo_test::TempDir dir;
    const auto path = dir / "Cat.lrcat";
    quillo_test::lrcat::write_tree_catalog(path, kTree);
    auto db = quillo_core::lrcat::open_catalog_live(path);
    ASSERT_TRUE(db);
    auto tree = read_tree(db->get(), {});
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->done, 0u);
    // A std::function because the lambda has to call itself by name to walk the children.
    std::function<void(const std::vector<LrTreeNode>&)> none_done = [&](const std::vector<LrTreeNode>& nodes) {
        for (const auto& n : nodes) {
            EXPECT_EQ(n.done, 0u) << n.id;
            none_done(n.children);
        }
    };
    none_done(tree->folders);
    none_done(tree->collections);
    none_done(tree->imports);
}

TEST(CatalogTree, JsonNodeShapeAndPathSegments) {
    const json j = quillo_core::lrcat::to_json(node("c:1", "x", std::nullopt, 0, {}, false, true));
    EXPECT_EQ(j, json::parse(R"({"id":"c:1","title":"x","count":null,"group":false,"dynamic":true,"done":0,"children":[]})"));
    struct Case {
        const char* path;
        const char* want;
    };
    // Trailing slashes are skipped before the last segment is taken, so "/a/b//" gives "b", and a
    // path of slashes alone gives an empty string.
    for (const Case& c : {Case{"/Volumes/Photos/", "Photos"}, Case{"", ""}, Case{"a", "a"}, Case{"/a/b//", "b"},
                          Case{"///", ""}})
        EXPECT_EQ(quillo_core::lrcat::last_path_segment(c.path), c.want) << c.path;
}

TEST(CatalogTree, AMissingTableIsAnErrorNotAPartialTree) {
    quillo_test::TempDir dir;
    const auto path = dir / "Cat.lrcat";
    // The drop runs after the seed rows, so folders and collections are still readable, and the
    // read must fail as a whole and name the table it lacks.
    quillo_test::lrcat::write_tree_catalog(path, std::string(kTree) + "DROP TABLE AgLibraryImport;");
    auto db = quillo_core::lrcat::open_catalog_live(path);
    ASSERT_TRUE(db);
    auto tree = read_tree(db->get(), {"g1"});
    ASSERT_FALSE(tree);
    EXPECT_NE(tree.error().to_string().find("AgLibraryImport"), std::string::npos) << tree.error().to_string();
}

// A damaged page part-way through a photo, membership or import table fails
// the tree instead of answering the counts of the rows before it.
TEST(CatalogTree, RowsThatStopPartWayAreAnErrorNotSmallerCounts) {
    // Enough rows to spread a table over many pages: the ids of about 54 bytes alone fill more
    // than 150 pages of 1024 bytes.
    constexpr int kPhotos = 3000;
    std::string rows = "BEGIN;INSERT INTO AgLibraryRootFolder VALUES (1, 'R', '/R/');"
                       "INSERT INTO AgLibraryFolder VALUES (1, 1, 'd/');"
                       "INSERT INTO AgLibraryCollection VALUES (1, 'Birds', NULL, 'com.adobe.ag.library.collection', 0);"
                       "INSERT INTO AgLibraryImport VALUES (1, 'First', '2023-01-02T09:00:00');";
    for (int i = 1; i <= kPhotos; ++i)
        rows += fmt::format("INSERT INTO AgLibraryFile VALUES ({0}, 1);"
                            "INSERT INTO Adobe_images VALUES ({0}, 'photo {0:05} with a global id long enough to fill "
                            "pages', {0}, NULL);"
                            "INSERT INTO AgLibraryCollectionImage VALUES ({0}, 1, {0});"
                            "INSERT INTO AgLibraryImportImage VALUES ({0}, 1, {0});",
                            i);
    rows += "COMMIT;";
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // not compile.
    for (const char* damaged : {static_cast<const char*>(nullptr), "Adobe_images", "AgLibraryFile",
                                "AgLibraryCollectionImage", "AgLibraryImportImage"}) {
        SCOPED_TRACE(damaged ? damaged : "intact");
        quillo_test::TempDir dir;
        const auto path = dir / "Cat.lrcat";
        // SQLite applies page_size only if it is set before the first table is created. The value
        // must match the one given to damage_middle_leaf.
        quillo_test::lrcat::run_sql(path, "PRAGMA page_size = 1024;" + std::string(quillo_test::lrcat::kTreeSchema) + rows);
        if (damaged) quillo_test::lrcat::damage_middle_leaf(path, damaged, 1024);
        auto db = quillo_core::lrcat::open_sqlite_immutable(path);
        ASSERT_TRUE(db) << db.error().to_string();
        auto tree = read_tree(db->get(), {});
        // The intact run shows that the schema and rows are readable, so the failures in the other
        // runs come from the damage.
        if (!damaged) {
            ASSERT_TRUE(tree) << tree.error().to_string();
            EXPECT_EQ(tree->total, static_cast<std::uint64_t>(kPhotos));
            ASSERT_EQ(tree->collections.size(), 1u);
            EXPECT_EQ(tree->collections[0].count, static_cast<std::uint64_t>(kPhotos));
            ASSERT_EQ(tree->imports.size(), 1u);
            EXPECT_EQ(tree->imports[0].count, static_cast<std::uint64_t>(kPhotos));
            continue;
        }
        EXPECT_FALSE(tree) << tree->total << " photos";
        // There is no error to read on a success, so this run ends here and the remaining tables
        // are still tried.
        if (tree) continue;
        // "malformed" is from SQLite's own message for a corrupt database, which tells this
        // failure from, say, a missing table.
        EXPECT_NE(tree.error().to_string().find("malformed"), std::string::npos) << tree.error().to_string();
    }
}
