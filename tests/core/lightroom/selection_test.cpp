/*
 * Checks the way from node identifiers such as "f:12:2023/", "c:5" or "i:1" to the sorted global
 * ids of the photos they designate. The grammar tests work on text alone, and the smart collection
 * test on a tree built by hand. The others write a small catalog into a temporary directory, open
 * it and resolve selections against it. They cover which photos are gathered, how many statements
 * that takes, and that a failing statement or a damaged page gives an error. A catalog has to be
 * fully written, and damaged where a case wants it, before it is opened.
 */
#include "core/lightroom/selection.h"

#include <gtest/gtest.h>

#include "core/lightroom/catalog_open.h"
#include "core/lightroom/catalog_tree.h"
#include "support/test_support.h"
#include "tests/core/lightroom/lrcat_tables.h"

using quillo_core::lrcat::FolderNode;
using quillo_core::lrcat::LrSelection;
using quillo_core::lrcat::LrTree;
using quillo_core::lrcat::LrTreeNode;
using quillo_core::lrcat::parse_node_number;
using quillo_core::lrcat::parse_nodes;
using quillo_core::lrcat::resolve_selection;

namespace {

// The two ends of the accepted range: both parse, and the numbers one step beyond them give no
// value instead of wrapping or clamping.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

// The whole text has to be one number: an optional single sign, then at least one decimal digit,
// with no blank before or after. Leading zeros do not mean octal, so "007" is 7.
TEST(LrSelectionGrammar, NumbersAreSigned64BitDecimals) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"12", 12},   {"+7", 7},        {"-3", -3},   {"007", 7},
        {"", {}},     {"+", {}},        {"-", {}},    {" 12", {}},
        {"12 ", {}},  {"12a", {}},      {"+-1", {}},  {"1e3", {}},
        {"0x10", {}}, {"9223372036854775807", kMax},  {"-9223372036854775808", kMin},
        {"9223372036854775808", {}},    {"-9223372036854775809", {}},
        {"99999999999999999999", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_node_number(c.text), c.want) << '"' << c.text << '"';
}

// A folder identifier splits at its first two colons and the rest is the path, so "f:12:Trips:
// 2023/" is root 12 with "Trips: 2023/". "f:12:" and "f:12" both mean the empty path, and the
// repeat is kept. Kind letters are matched exactly, without trimming, so "F:1" and " c:4" are
// dropped, while "c:+8" is read as 8.
TEST(LrSelectionGrammar, NodesAreReadAsGivenAndBadOnesDropped) {
    const auto parsed = parse_nodes({"f:12:2023/", "f:12:", "f:12", "f:12:Trips: 2023/", "f:x:2023/", "c:", "c:12a",
                                     "c: 12", "i:-", "i:99999999999999999999", "c:5", "i:-2", "x", "", "F:1", "d:1",
                                     " c:4", "c:+8", "i:3"});
    EXPECT_EQ(parsed.folders, (std::vector<FolderNode>{{12, "2023/"}, {12, ""}, {12, ""}, {12, "Trips: 2023/"}}));
    EXPECT_EQ(parsed.collections, (std::vector<std::int64_t>{5, 8}));
    EXPECT_EQ(parsed.imports, (std::vector<std::int64_t>{-2, 3}));
}

// A selection is empty when it has no identifier other than blank ones. One that holds just "x" is
// not empty, although no node can be read from it, so being empty and designating nothing are
// different answers. A repeated "nodes" key makes the whole text unreadable instead of letting one
// of the two win.
TEST(LrSelectionGrammar, EmptinessAndTheJsonForm) {
    struct Case {
        const char* what;
        const char* text;
        bool readable;
        bool empty;
    };
    const Case cases[] = {
        {"empty array", R"({"nodes": []})", true, true},
        {"no nodes key", R"({"other": 1})", true, true},
        {"blank identifiers", R"({"nodes": ["", "  "]})", true, true},
        {"one unreadable identifier is not empty", R"({"nodes": ["x"]})", true, false},
        {"a repeated nodes key", R"({"nodes": ["c:1"], "nodes": []})", false, false},
        {"not strings", R"({"nodes": [1]})", false, false},
        {"not an object", R"(["c:1"])", false, false},
    };
    for (const auto& c : cases) {
        auto s = LrSelection::from_text(c.text);
        ASSERT_EQ(s.has_value(), c.readable) << c.what;
        // The unreadable cases pass the check above with no value in s, so there is nothing to ask
        // about emptiness.
        if (s) {
            EXPECT_EQ(s->is_empty(), c.empty) << c.what;
        }
    }
}

TEST(LrSelectionDynamic, SmartCollectionsCoveredByTheSelection) {
    // The dynamic flag is set by hand here, on sets that have a smart collection somewhere below
    // them as well as on the smart collections themselves.
    auto node = [](std::string id, bool dynamic, std::vector<LrTreeNode> children = {}) {
        LrTreeNode n;
        n.id = std::move(id);
        n.dynamic = dynamic;
        n.children = std::move(children);
        return n;
    };
    LrTree tree;
    // Set 3 holds smart 7 and plain 8; set 20 (unticked) holds set 21 with smart 22.
    tree.collections = {node("c:3", true, {node("c:7", true), node("c:8", false)}),
                        node("c:20", true, {node("c:21", true, {node("c:22", true)})}), node("c:9", true)};
    struct Case {
        std::vector<std::string> nodes;
        std::vector<std::string> want;
    };
    // Sets are dynamic too but are not listed themselves: c:20 goes through 21 and gives just 22.
    // In the case with c:9, c:3 and c:7, collection 7 is reached twice and listed once, and it
    // comes before 9 although c:9 was given first. Folder nodes contribute nothing.
    const Case cases[] = {
        {{"c:3"}, {"7"}},
        {{"c:7"}, {"7"}},
        {{"f:1:"}, {}},
        {{"c:22"}, {"22"}},
        {{"c:20"}, {"22"}},
        {{"c:9", "c:3", "c:7"}, {"7", "9"}},
        {{"c:8"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(LrSelection{c.nodes}.dynamic_collection_ids(tree), c.want) << c.nodes[0];
}

namespace {

// Root 12 holds 2023/, 2023/06/, 2023/06/a/ and "Trips: 2023/"; root 13
// holds its own 2023/. Photo ids tell their folder.
constexpr const char* kFolders = R"(
INSERT INTO AgLibraryRootFolder VALUES (12, 'Photos', '/Volumes/Photos/'), (13, 'Other', '/Volumes/Other/');
INSERT INTO AgLibraryFolder VALUES (1, 12, ''), (2, 12, '2023/'), (3, 12, '2023/06/'), (4, 12, '2023/06/a/'),
  (5, 13, '2023/'), (6, 12, 'Trips: 2023/'), (7, 12, '2024/');
INSERT INTO AgLibraryFile VALUES (101, 1), (102, 2), (103, 3), (104, 4), (105, 5), (106, 6), (107, 7);
INSERT INTO Adobe_images VALUES (1, 'root12', 101, NULL), (2, 'y2023', 102, NULL), (3, 'y2023m06', 103, NULL),
  (4, 'y2023m06a', 104, NULL), (5, 'r13y2023', 105, NULL), (6, 'trips', 106, NULL), (7, 'y2024', 107, NULL),
  (8, 'y2023vc', 102, 2), (9, NULL, 102, NULL), (10, '1A2B', 107, NULL), (11, '1a2b', 107, NULL), (12, '9', 107, NULL);
-- Set 5 > set 6 > collection 7; collections 30 and 31 point at each other.
INSERT INTO AgLibraryCollection VALUES (5, 'Set', NULL, 'com.adobe.ag.library.group', 0),
  (6, 'Inner', 5, 'com.adobe.ag.library.group', 0), (7, 'Deep', 6, 'com.adobe.ag.library.collection', 0),
  (30, 'Loop a', 31, 'com.adobe.ag.library.collection', 0), (31, 'Loop b', 30, 'com.adobe.ag.library.collection', 0);
INSERT INTO AgLibraryCollectionImage (collection, image) VALUES (7, 3), (30, 4), (31, 5), (7, 2);
INSERT INTO AgLibraryImport VALUES (1, 'First', '2023-01-02T09:00:00');
INSERT INTO AgLibraryImportImage ("import", image) VALUES (1, 6);
)";

}  // namespace

// The result is a list of global ids in byte order, which puts "1A2B" before "1a2b" and both
// before "9". Photo 9 lies in 2023/ but has a NULL global id, so no case expects it. Photo 8 is a
// virtual copy of photo 2 on the same file, so a folder finds it through the file, while a
// collection finds it only if it is a member.
TEST(ResolveSelection, FoldersCollectionsImportsAndVirtualCopies) {
    quillo_test::TempDir dir;
    const auto path = dir / "Cat.lrcat";
    quillo_test::lrcat::write_tree_catalog(path, kFolders);
    auto db = quillo_core::lrcat::open_catalog_live(path);
    ASSERT_TRUE(db) << db.error().to_string();
    struct Case {
        const char* what;
        std::vector<std::string> nodes;
        std::vector<std::string> want;
    };
    // With c:7 and i:1 the gathered photos are 2 and 3 from the collection and 6 from the import.
    // The import then brings in the copies of all three, so y2023vc appears although its master
    // came from the collection. With c:7 alone it does not. From c:30 the walk goes to 31 and back
    // to 30, and has to stop there with photos 4 and 5.
    const Case cases[] = {
        {"a folder and all below it, not the same path of another root",
         {"f:12:2023/"}, {"y2023", "y2023m06", "y2023m06a", "y2023vc"}},
        {"a whole root, both spellings",
         {"f:12:"}, {"1A2B", "1a2b", "9", "root12", "trips", "y2023", "y2023m06", "y2023m06a", "y2023vc", "y2024"}},
        {"f:12 with no path", {"f:12"}, {"1A2B", "1a2b", "9", "root12", "trips", "y2023", "y2023m06", "y2023m06a",
                                          "y2023vc", "y2024"}},
        {"a path holding a colon", {"f:12:Trips: 2023/"}, {"trips"}},
        {"a set takes every collection nested below it", {"c:5"}, {"y2023", "y2023m06"}},
        {"cyclic parents still end", {"c:30"}, {"r13y2023", "y2023m06a"}},
        {"no virtual copy without an import", {"c:7"}, {"y2023", "y2023m06"}},
        {"an import adds the virtual copies of every photo gathered", {"c:7", "i:1"},
         {"trips", "y2023", "y2023m06", "y2023vc"}},
        {"a photo reached twice is listed once", {"f:12:2023/06/", "c:7"}, {"y2023", "y2023m06", "y2023m06a"}},
        {"only unreadable identifiers designate nothing", {"x", "f:x:2023/", "c:12a"}, {}},
        {"unknown ids match nothing", {"c:999", "i:999", "f:77:"}, {}},
    };
    for (const auto& c : cases) {
        auto got = resolve_selection(db->get(), LrSelection{c.nodes});
        ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

// The catalog has a photo table but no file or folder tables, so opening it succeeds and the
// folder query is what fails. That must stay distinct from an id that matches nothing, which gives
// an empty list and no error.
TEST(ResolveSelection, AStatementThatDoesNotPrepareIsAnError) {
    quillo_test::TempDir dir;
    const auto path = dir / "Cat.lrcat";
    quillo_test::lrcat::run_sql(path, "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global TEXT);"
                                      "INSERT INTO Adobe_images VALUES (1, 'a');");
    auto db = quillo_core::lrcat::open_catalog_live(path);
    ASSERT_TRUE(db);
    auto got = resolve_selection(db->get(), LrSelection{{"f:1:"}});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().to_string().find("no such table"), std::string::npos) << got.error().to_string();
}

namespace {

// SQLite calls this as a statement starts to run; for this event the third argument is the
// statement and ctx is the pointer given at registration. Counting goes by the opening words of
// the reader's folder query, so rewording that query means changing the prefix here, or the count
// stays at zero.
int count_statements(unsigned, void* ctx, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql && std::string_view(sql).starts_with("SELECT CAST(i.id_local AS INTEGER) FROM Adobe_images i JOIN"))
        ++*static_cast<int*>(ctx);
    return 0;
}

}  // namespace

// Each folder holds one photo, so 2000 folders must give 2000 ids. In groups of 900 they take
// three statements: 900, 900 and 200.
TEST(ResolveSelection, TwoThousandFoldersAreReadNineHundredAtATime) {
    quillo_test::TempDir dir;
    const auto path = dir / "Cat.lrcat";
    std::string rows = "INSERT INTO AgLibraryRootFolder VALUES (1, 'R', '/R/');";
    for (int i = 1; i <= 2000; ++i)
        rows += fmt::format("INSERT INTO AgLibraryFolder VALUES ({0}, 1, 'd{0}/');INSERT INTO AgLibraryFile VALUES ({0}, "
                            "{0});INSERT INTO Adobe_images VALUES ({0}, 'g{0}', {0}, NULL);",
                            i);
    // A single transaction around the 6001 inserts avoids a commit to disk for each one.
    quillo_test::lrcat::write_tree_catalog(path, "BEGIN;" + rows + "COMMIT;");
    auto db = quillo_core::lrcat::open_catalog_live(path);
    ASSERT_TRUE(db);
    int statements = 0;
    // The trace is set on the connection that resolve_selection is given, and before the call, so
    // its statements reach the counter.
    sqlite3_trace_v2(db->get(), SQLITE_TRACE_STMT, count_statements, &statements);
    auto got = resolve_selection(db->get(), LrSelection{{"f:1:"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 2000u);
    EXPECT_EQ(statements, 3);
}

// A selection over a catalog whose photo rows stop part-way (a damaged page)
// is an error, never the photos read before the damage.
TEST(ResolveSelection, RowsThatStopPartWayAreAnErrorNotAShortSelection) {
    // There must be enough rows for the smallest of the damaged tables to span at least ten leaf
    // pages, which damage_middle_leaf insists on. A file row takes only a few bytes, hence
    // thousands of rows together with small pages.
    constexpr int kPhotos = 3000;
    std::string rows = "BEGIN;INSERT INTO AgLibraryRootFolder VALUES (1, 'R', '/R/');"
                       "INSERT INTO AgLibraryFolder VALUES (1, 1, 'd/');"
                       "INSERT INTO AgLibraryImport VALUES (1, 'First', '2023-01-02T09:00:00');";
    // File, photo and import row share the number i, so the folder node and the import node both
    // designate all 3000 photos.
    for (int i = 1; i <= kPhotos; ++i)
        rows += fmt::format("INSERT INTO AgLibraryFile VALUES ({0}, 1);"
                            "INSERT INTO Adobe_images VALUES ({0}, 'photo {0:05} with a global id long enough to fill "
                            "pages', {0}, NULL);"
                            "INSERT INTO AgLibraryImportImage VALUES ({0}, 1, {0});",
                            i);
    rows += "COMMIT;";
    struct Case {
        const char* damaged;  // table whose middle leaf is overwritten, or none
        const char* node;
    };
    // The two undamaged cases show that the same catalog gives all the photos, so an error in the
    // others comes from the damage. Each damaged table is paired with a node whose photos are
    // looked up through it; Adobe_images serves both kinds, as it holds the global ids.
    const Case cases[] = {
        {nullptr, "f:1:"},
        {nullptr, "i:1"},
        {"Adobe_images", "f:1:"},
        {"Adobe_images", "i:1"},
        {"AgLibraryFile", "f:1:"},
        {"AgLibraryImportImage", "i:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} damaged, {}", c.damaged ? c.damaged : "nothing", c.node));
        quillo_test::TempDir dir;
        const auto path = dir / "Cat.lrcat";
        quillo_test::lrcat::run_sql(path, "PRAGMA page_size = 1024;" + std::string(quillo_test::lrcat::kTreeSchema) + rows);
        if (c.damaged) quillo_test::lrcat::damage_middle_leaf(path, c.damaged, 1024);
        auto db = quillo_core::lrcat::open_sqlite_immutable(path);
        ASSERT_TRUE(db) << db.error().to_string();
        auto got = resolve_selection(db->get(), LrSelection{{c.node}});
        if (!c.damaged) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(got->size(), static_cast<std::size_t>(kPhotos));
            continue;
        }
        // The message is evaluated only when the check fails, which is when got holds a value to
        // take the size of.
        EXPECT_FALSE(got) << got->size() << " photos";
        // EXPECT_FALSE does not leave the loop, and a result that holds photos has no error to
        // read below.
        if (got) continue;
        // SQLite words a corrupt page as "database disk image is malformed", so this tells the
        // damage from any other failure.
        EXPECT_NE(got.error().to_string().find("malformed"), std::string::npos) << got.error().to_string();
    }
}
