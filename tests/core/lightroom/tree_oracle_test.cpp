// The tree and selection readers against the sqlite3 command-line tool
// running its own statements (recursive CTEs over collection sets, GROUP BY
// counts) on one generated catalog.
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/lightroom/catalog_open.h"
#include "core/lightroom/catalog_tree.h"
#include "core/lightroom/selection.h"
#include "support/test_support.h"
#include "tests/core/lightroom/lrcat_tables.h"

using nlohmann::json;
using quillo_core::lrcat::LrSelection;
using quillo_core::lrcat::LrTreeNode;

namespace {

// The number of rows aimed at in Adobe_images, virtual copies included. There are fewer files:
// 5000 * 95 / 100 = 4750.
constexpr int kPhotos = 5000;

// A catalog of kPhotos photos in nested folders of three roots, virtual
// copies, collections in nested sets with smart and system-only ones and a
// parent cycle, and imports. A photo is "known" when id_local % 3 = 0.
std::string generated_rows() {
    // The seed is fixed, so a run can be repeated. Every draw comes from the one generator, so
    // adding, removing or moving a pick call changes all the data made after it. pick(n) gives 0
    // to n - 1.
    std::mt19937 rng(48);
    auto pick = [&](std::uint32_t n) { return static_cast<int>(rng() % n); };
    std::string sql = "BEGIN;";
    sql += "INSERT INTO AgLibraryRootFolder VALUES (1, 'Beta', '/B/'), (2, '', '/Volumes/alpha/'), (3, 'gamma', '/G/'),"
           " (4, 'Empty', '/E/');";
    // Folders: every prefix has its own row, as the catalog keeps them.
    const char* names[] = {"2023", "06", "Birds", "alpha", "Beta", "x y", "Trips: 2024"};
    // A folder's id_local is its index here plus one. Roots 1 to 3 start with an empty path, which
    // stands for the root itself.
    std::vector<std::pair<int, std::string>> folders = {{1, ""}, {2, ""}, {3, ""}};
    std::set<std::pair<int, std::string>> seen(folders.begin(), folders.end());
    for (int i = 0; i < 60; ++i) {
        const int root = 1 + pick(3);
        std::string path;
        // The path grows by one name per step and each stage is stored if it is new: "2023/06/"
        // first adds "2023/" and then itself. Without the check in seen, a shared parent would get
        // a second row, and its photos would be split between two folders with the same
        // identifier.
        for (int depth = 1 + pick(3); depth > 0; --depth) {
            path += std::string(names[pick(7)]) + "/";
            if (seen.insert({root, path}).second) folders.emplace_back(root, path);
        }
    }
    // This has to stay the last folder, because the photos are spread over all folders but the
    // last.
    folders.emplace_back(4, "nothing/");
    for (std::size_t i = 0; i < folders.size(); ++i)
        sql += fmt::format("INSERT INTO AgLibraryFolder VALUES ({}, {}, '{}');", i + 1, folders[i].first, folders[i].second);
    const int photo_folders = static_cast<int>(folders.size()) - 1;  // root 4 keeps no photo
    int image = 0;
    std::vector<int> masters;
    // f numbers the files and image the photos. They drift apart with each virtual copy, so an
    // image id is not a file id.
    for (int f = 1; f <= kPhotos * 95 / 100; ++f) {
        sql += fmt::format("INSERT INTO AgLibraryFile VALUES ({}, {});", f, 1 + pick(photo_folders));
        ++image;
        // The ids mix upper and lower case hex, so their order depends on comparing bytes: file 10
        // gives 79190, which is "13556-a". The part after the dash keeps them unique.
        sql += fmt::format("INSERT INTO Adobe_images VALUES ({}, '{:X}-{:x}', {}, NULL);", image, f * 7919, f, f);
        masters.push_back(image);
        // About one file in 19 gets a copy. It is numbered right after its master, so image - 1 is
        // the master's id.
        if (pick(19) == 0) {  // a virtual copy on the same file
            ++image;
            sql += fmt::format("INSERT INTO Adobe_images VALUES ({}, 'vc{}', {}, {});", image, image, f, image - 1);
        }
    }
    // These rows have a NULL global id. They count in the totals, but they are never known and
    // never part of a resolved selection. Image 4990 points at 1 + 40 = 41.
    while (image < kPhotos) {  // copies of the first masters until the count is reached
        ++image;
        sql += fmt::format("INSERT INTO Adobe_images VALUES ({}, NULL, {}, {});", image, 1 + image % 50, 1 + image % 50);
    }
    // Collections: 1-8 sets (2 and 3 inside 1), plain and smart ones below
    // them or at the top; 50 system-only with child 51; 60 and 61 a cycle.
    const char* set = "com.adobe.ag.library.group";
    const char* smart = "com.adobe.ag.library.smart_collection";
    const char* plain = "com.adobe.ag.library.collection";
    // Set 5 lies in 2 and 2 in 1, so whatever is below 5 has to be found from c:1 through three
    // levels.
    for (int c = 1; c <= 8; ++c)
        sql += fmt::format("INSERT INTO AgLibraryCollection VALUES ({}, 'Set {}', {}, '{}', 0);", c,
                           c % 2 ? "odd" : "Even", c == 2 || c == 3 ? "1" : (c == 5 ? "2" : "NULL"), set);
    for (int c = 9; c <= 40; ++c) {
        // Collections 14, 21, 28 and 35 are smart. They get no member rows, and their presence
        // leaves the sets above them without a count.
        const bool is_smart = c % 7 == 0;
        const int parent = pick(10);  // 0, 9: top level
        sql += fmt::format("INSERT INTO AgLibraryCollection VALUES ({}, 'c {}', {}, '{}', 0);", c, pick(5) ? "b" : "A",
                           parent >= 1 && parent <= 8 ? std::to_string(parent) : "NULL", is_smart ? smart : plain);
        if (is_smart) continue;
        // Up to 299 draws with repeats, so a collection can list the same photo twice and counting
        // its rows would give too much.
        for (int m = pick(300); m > 0; --m)
            sql += fmt::format("INSERT INTO AgLibraryCollectionImage (collection, image) VALUES ({}, {});", c,
                               1 + pick(kPhotos));
    }
    sql += fmt::format("INSERT INTO AgLibraryCollection VALUES (50, 'Quick', NULL, '{}', 1), (51, 'Under quick', 50, "
                       "'{}', 0), (60, 'Loop a', 61, '{}', 0), (61, 'Loop b', 60, '{}', 0);",
                       plain, plain, plain, set);
    // The hidden collection and the looping ones get members too, so that wrongly including or
    // dropping them changes a result.
    for (int c : {50, 51, 60, 61})
        for (int m = 0; m < 40; ++m)
            sql += fmt::format("INSERT INTO AgLibraryCollectionImage (collection, image) VALUES ({}, {});", c,
                               1 + pick(kPhotos));
    // Imports: every master in one of 20, one import empty.
    for (int i = 1; i <= 21; ++i)
        sql += fmt::format("INSERT INTO AgLibraryImport VALUES ({}, '{}', '20{:02}-0{}-01T10:00:00');", i,
                           i % 4 ? fmt::format("Import {}", i) : " ", 10 + pick(15), 1 + pick(9));
    // The draw gives 1 to 20, so import 21 keeps no photo. Each master is in one import and copies
    // are in none.
    for (int m : masters)
        sql += fmt::format("INSERT INTO AgLibraryImportImage (\"import\", image) VALUES ({}, {});", 1 + pick(20), m);
    return sql + "COMMIT;";
}

// Gives the rows as an array of objects keyed by column name, so each expression in a query needs
// an alias. The tool prints nothing when there are no rows, and parsing that would throw, so blank
// output becomes an empty array. If the tool fails, the test is marked as failed but goes on with
// no rows.
json cli(const std::filesystem::path& catalog, const std::string& sql) {
    auto out = quillo_test::command_output({"sqlite3", "-readonly", "-json", catalog.string(), sql});
    if (!out) ADD_FAILURE() << "sqlite3 failed: " << sql;
    if (!out || out->find_first_not_of(" \n") == std::string::npos) return json::array();
    return json::parse(*out);
}

// SQL's sum() is NULL when it has nothing to add, which counts as zero here. Do not use it where
// NULL has its own meaning, as in the collection counts.
std::uint64_t num(const json& v) { return v.is_null() ? 0 : v.get<std::uint64_t>(); }

// The catalog is written once and shared by the tests of the suite, so they must only read it.
// Building it goes through the SQLite library; the command-line tool is needed for the expected
// values, and SetUp checks for it before each test.
class TreeOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // path() dereferences dir_, so the directory must exist before the catalog is written.
        // Deleting it at the end of the suite ends its life there instead of at program exit.
        dir_ = new quillo_test::TempDir;
        quillo_test::lrcat::write_tree_catalog(path(), generated_rows());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        QUILLO_NEED_FIXTURES(quillo_test::command_output({"sqlite3", "-version"})
                                 ? std::nullopt
                                 : std::optional<std::string>("the sqlite3 command-line tool (apt install sqlite3)"));
    }
    static std::filesystem::path path() { return *dir_ / "Generated.lrcat"; }
    // The global ids that read_tree is to count as done. The condition, id_local divisible by 3
    // and a global id present, is repeated in the SQL of the tree test, so a change here has to be
    // made there too.
    static std::unordered_set<std::string> known() {
        std::unordered_set<std::string> out;
        for (const auto& r : cli(path(), "SELECT id_global FROM Adobe_images WHERE id_local % 3 = 0 AND id_global IS NOT NULL"))
            out.insert(r["id_global"].get<std::string>());
        return out;
    }
    static quillo_test::TempDir* dir_;
};
quillo_test::TempDir* TreeOracle::dir_ = nullptr;

}  // namespace

// read_tree gets the known ids and returns folders, collections and imports with their counts.
// Each part is compared with a query that computes the same numbers another way.
TEST_F(TreeOracle, TreeCountsEqualTheToolsGroupedCounts) {
    auto db = quillo_core::lrcat::open_catalog_live(path());
    ASSERT_TRUE(db);
    auto tree = quillo_core::lrcat::read_tree(db->get(), known());
    ASSERT_TRUE(tree) << tree.error().to_string();

    // A comparison is 0 or 1 in SQLite, so the sum counts the rows for which it holds.
    const json totals = cli(path(), "SELECT count(*) AS n, sum(id_local % 3 = 0 AND id_global IS NOT NULL) AS k FROM Adobe_images");
    EXPECT_EQ(tree->total, num(totals[0]["n"]));
    EXPECT_EQ(tree->done, num(totals[0]["k"]));

    // Every folder with all folders below it, by path prefix.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> folders;
    // Each folder d is joined to every folder e of the same root whose path starts with d's path,
    // itself included; an empty path matches the whole root. Comparing with substr keeps case and
    // has no wildcards, and the closing slash keeps "2023/" from matching a longer name. The left
    // joins keep folders without photos, with a count of 0.
    for (const auto& r : cli(path(), R"(
        SELECT 'f:' || d.rootFolder || ':' || d.pathFromRoot AS id, count(i.id_local) AS n, sum(i.id_local % 3 = 0 AND i.id_global IS NOT NULL) AS k
        FROM AgLibraryFolder d
        JOIN AgLibraryFolder e ON e.rootFolder = d.rootFolder
             AND substr(e.pathFromRoot, 1, length(d.pathFromRoot)) = d.pathFromRoot
        LEFT JOIN AgLibraryFile f ON f.folder = e.id_local
        LEFT JOIN Adobe_images i ON i.rootFile = f.id_local
        GROUP BY d.rootFolder, d.pathFromRoot)"))
        folders[r["id"]] = {num(r["n"]), num(r["k"])};
    std::size_t folder_nodes = 0;
    // A std::function, because the lambda calls itself for the children. The presence check comes
    // first since folders[n.id] would otherwise insert a zero entry, and a failed ASSERT leaves
    // just the current call.
    std::function<void(const LrTreeNode&)> check_folder = [&](const LrTreeNode& n) {
        ++folder_nodes;
        ASSERT_TRUE(folders.contains(n.id)) << n.id;
        EXPECT_EQ(n.count, folders[n.id].first) << n.id;
        EXPECT_EQ(n.done, folders[n.id].second) << n.id;
        for (const auto& c : n.children) check_folder(c);
    };
    for (const auto& n : tree->folders) check_folder(n);
    // Every folder of a root with photos is a node; root 4 holds none.
    EXPECT_EQ(folder_nodes, folders.size() - 1);
    // Root 2 has no name, so its title is the last part of /Volumes/alpha/. Seeing "alpha" before
    // "Beta" shows that case is ignored in the order; by bytes, "Beta" would come first.
    ASSERT_EQ(tree->folders.size(), 3u);
    EXPECT_EQ(tree->folders[0].title, "alpha");
    EXPECT_EQ(tree->folders[1].title, "Beta");

    // A set counts the distinct members of every collection below it (null
    // with a smart one below); a plain collection its distinct members.
    std::map<std::string, json> colls;
    // below pairs each collection with itself and everything under it. UNION drops pairs already
    // found, which is what ends the walk around 60 and 61; UNION ALL would never finish. A set's
    // own member rows are left out, and a photo in two of its collections counts once. A smart
    // collection below makes n NULL, but k still counts the known photos of the plain ones.
    for (const auto& r : cli(path(), R"(
        WITH RECURSIVE known(id_local) AS (
            SELECT id_local FROM Adobe_images WHERE id_local % 3 = 0 AND id_global IS NOT NULL),
        below(top, id) AS (
            SELECT id_local, id_local FROM AgLibraryCollection WHERE systemOnly = 0
            UNION
            SELECT below.top, c.id_local FROM AgLibraryCollection c JOIN below ON c.parent = below.id
            WHERE c.systemOnly = 0)
        SELECT 'c:' || t.id_local AS id,
               CASE WHEN t.creationId = 'com.adobe.ag.library.smart_collection' THEN NULL
                    WHEN t.creationId = 'com.adobe.ag.library.group' AND EXISTS (
                         SELECT 1 FROM below b JOIN AgLibraryCollection c ON c.id_local = b.id
                         WHERE b.top = t.id_local AND b.id <> t.id_local
                           AND c.creationId = 'com.adobe.ag.library.smart_collection') THEN NULL
                    ELSE (SELECT count(DISTINCT m.image) FROM below b JOIN AgLibraryCollectionImage m ON m.collection = b.id
                          WHERE b.top = t.id_local
                            AND (b.id <> t.id_local OR t.creationId <> 'com.adobe.ag.library.group')) END AS n,
               CASE WHEN t.creationId = 'com.adobe.ag.library.smart_collection' THEN 0
                    ELSE (SELECT count(DISTINCT m.image) FROM below b JOIN AgLibraryCollectionImage m ON m.collection = b.id
                          WHERE b.top = t.id_local AND m.image IN (SELECT id_local FROM known)
                            AND (b.id <> t.id_local OR t.creationId <> 'com.adobe.ag.library.group')) END AS k
        FROM AgLibraryCollection t WHERE t.systemOnly = 0)"))
        colls[r["id"]] = r;
    std::set<std::string> shown;
    std::function<void(const LrTreeNode&)> check_coll = [&](const LrTreeNode& n) {
        shown.insert(n.id);
        ASSERT_TRUE(colls.contains(n.id)) << n.id;
        const json& want = colls[n.id];
        // NULL means the tree must leave the count unset, which is not the same as a count of 0.
        if (want["n"].is_null())
            EXPECT_FALSE(n.count) << n.id;
        else
            EXPECT_EQ(n.count, want["n"].get<std::uint64_t>()) << n.id;
        EXPECT_EQ(n.done, num(want["k"])) << n.id;
        for (const auto& c : n.children) check_coll(c);
    };
    for (const auto& n : tree->collections) check_coll(n);
    // The system-only collection is gone and its child is at the top; the
    // collections whose parents loop are not reachable.
    EXPECT_FALSE(shown.contains("c:50"));
    // Collection 51 has the hidden 50 as its parent, so it must move up to the top level and not
    // vanish with it.
    EXPECT_TRUE(std::any_of(tree->collections.begin(), tree->collections.end(), [](const auto& n) { return n.id == "c:51"; }));
    EXPECT_FALSE(shown.contains("c:60") || shown.contains("c:61"));
    // colls holds the rows that are not system-only, and so includes 60 and 61 but not 50. Those
    // two are the only ones that may be absent from the tree.
    EXPECT_EQ(shown.size(), colls.size() - 2);

    // Imports with photos, newest first.
    const json imports = cli(path(), R"(
        SELECT 'i:' || m.id_local AS id, CASE WHEN trim(m.name) = '' THEN m.importDate ELSE m.name END AS title,
               count(*) AS n, sum(x.image IN (SELECT id_local FROM Adobe_images WHERE id_local % 3 = 0 AND id_global IS NOT NULL)) AS k
        FROM AgLibraryImport m JOIN AgLibraryImportImage x ON x."import" = m.id_local
        GROUP BY m.id_local ORDER BY m.importDate DESC, m.id_local)");
    // The sizes must agree before the loop uses one index for both lists. The query's inner join
    // drops import 21, so the tree must leave out an import without photos. The lists are compared
    // in order, with equal dates going by id.
    ASSERT_EQ(tree->imports.size(), imports.size());
    for (std::size_t i = 0; i < imports.size(); ++i) {
        EXPECT_EQ(tree->imports[i].id, imports[i]["id"]);
        EXPECT_EQ(tree->imports[i].title, imports[i]["title"]);
        EXPECT_EQ(tree->imports[i].count, num(imports[i]["n"]));
        EXPECT_EQ(tree->imports[i].done, num(imports[i]["k"]));
    }
}

// Each case states the same selection twice, as node identifiers and as pieces of SQL, and the two
// have to be kept in step by hand.
TEST_F(TreeOracle, SelectionsEqualTheToolsRecursiveQuery) {
    auto db = quillo_core::lrcat::open_catalog_live(path());
    ASSERT_TRUE(db);
    struct Case {
        std::vector<std::string> nodes;
        std::string folders;      // SQL condition on AgLibraryFolder d
        std::string collections;  // ids
        std::string imports;      // ids
    };
    // c:50 is hidden in the tree but can still be selected by id, and c:60 starts inside the
    // parent loop. In the mixed case "junk" and "c:x" are ignored and the rest still counts. LIKE
    // ignores ASCII case, which changes nothing here because no two generated folder names differ
    // only in case.
    const Case cases[] = {
        {{"f:1:"}, "d.rootFolder = 1", "", ""},
        {{"f:3:Birds/", "f:2:2023/"},
         "(d.rootFolder = 3 AND d.pathFromRoot LIKE 'Birds/%') OR (d.rootFolder = 2 AND d.pathFromRoot LIKE '2023/%')", "", ""},
        {{"c:1"}, "", "1", ""},
        {{"c:60", "c:4", "c:12"}, "", "60, 4, 12", ""},
        {{"c:50"}, "", "50", ""},
        {{"i:3", "i:7"}, "", "", "3, 7"},
        {{"f:2:", "c:2", "i:5", "junk", "c:x"}, "d.rootFolder = 2", "2", "5"},
        {{"c:7"}, "", "7", ""},
    };
    for (const auto& c : cases) {
        // Starting from a query without rows lets each part below be added with the same UNION,
        // whichever parts a case has. UNION also drops a photo reached in more than one way.
        std::string photos = "SELECT NULL AS id WHERE 0";
        if (!c.folders.empty())
            photos += " UNION SELECT i.id_local FROM Adobe_images i JOIN AgLibraryFile f ON f.id_local = i.rootFile "
                      "JOIN AgLibraryFolder d ON d.id_local = f.folder WHERE " + c.folders;
        if (!c.collections.empty())
            photos += " UNION SELECT m.image FROM AgLibraryCollectionImage m WHERE m.collection IN (SELECT id FROM colls)";
        if (!c.imports.empty())
            photos += " UNION SELECT image FROM AgLibraryImportImage WHERE \"import\" IN (" + c.imports + ")";
        // IN (NULL) matches nothing, so the statement stays valid when a case names no
        // collections. The walk goes down through the parent column, and its UNION ends it on the
        // 60 and 61 loop.
        std::string sql = "WITH RECURSIVE colls(id) AS (SELECT id_local FROM AgLibraryCollection WHERE id_local IN (" +
                          (c.collections.empty() ? std::string("NULL") : c.collections) +
                          ") UNION SELECT x.id_local FROM AgLibraryCollection x JOIN colls ON x.parent = colls.id), "
                          "photos(id) AS (" + photos + ")";
        // Once an import is selected, the virtual copies of all gathered photos are added, those
        // from folders and collections included. Without one, a copy counts only if it was
        // gathered itself.
        if (!c.imports.empty())
            sql += ", every(id) AS (SELECT id FROM photos UNION SELECT id_local FROM Adobe_images WHERE masterImage IN "
                   "(SELECT id FROM photos))";
        else
            sql += ", every(id) AS (SELECT id FROM photos)";
        // Photos without a global id cannot be named in the result and are left out. SQLite's
        // default text order is by bytes, the order resolve_selection is expected to return.
        sql += " SELECT id_global FROM Adobe_images WHERE id_local IN (SELECT id FROM every) AND id_global IS NOT NULL "
               "ORDER BY id_global";
        std::vector<std::string> want;
        for (const auto& r : cli(path(), sql)) want.push_back(r["id_global"]);
        auto got = quillo_core::lrcat::resolve_selection(db->get(), LrSelection{c.nodes});
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, want) << c.nodes[0];
        // Two empty lists would compare equal, so a case that no longer selects anything must
        // fail. c:7, for one, has photos only if the random parents put a filled collection below
        // set 7.
        EXPECT_FALSE(want.empty()) << c.nodes[0];
    }
}
