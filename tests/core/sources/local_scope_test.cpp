/*
 * Checks the folder tree built from scanned photos and the parsing of the ids that make up a
 * folder or album selection. Trees are compared as rendered text, so order, nesting, titles and
 * counts are tested in one string. Tree nodes carry ids such as `d:2024`, for a folder with all
 * below it, and `f:`, for a folder's own photos; the selection tests parse these same forms, so
 * both sides must agree on them. Album selections use `a:` and `g:` instead.
 */
#include "core/sources/local_scope.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/sources/source_scan/walk.h"
#include "support/test_support.h"

namespace ls = quillo_core::local_scope;
using quillo_core::source_scan::ScannedFile;

namespace {

// The folder text goes into the path unchanged: "/2024//Peru/" gives
// "/src//2024//Peru//slashes.jpg", and an empty one gives "/src/a.jpg" without a doubled slash.
ScannedFile file(const std::string& rel_dir, const std::string& name) {
    ScannedFile f;
    f.rel_dir = rel_dir;
    f.path = "/src/" + (rel_dir.empty() ? "" : rel_dir + "/") + name;
    return f;
}

// "id count/done [children]" lines, indented by depth: the whole tree at a glance.
void render(const std::vector<ls::ScopeNode>& nodes, int depth, std::string& out) {
    for (const auto& n : nodes) {
        out += std::string(depth * 2, ' ') + n.id + " " + n.title + " " + std::to_string(n.count) + "/" +
               std::to_string(n.done) + "\n";
        // Folder trees set neither flag, and the recursion checks this on every node it renders.
        EXPECT_FALSE(n.group);
        EXPECT_FALSE(n.dynamic);
        render(n.children, depth + 1, out);
    }
}

std::string render(const std::vector<ls::ScopeNode>& nodes) {
    std::string out;
    render(nodes, 0, out);
    return out;
}

}  // namespace

TEST(FolderTree, CountsAndOrder) {
    // "/2024//Peru/" has empty segments, which are dropped, so its photo joins p.jpg under
    // `d:2024/Peru` and makes the count 2.
    const std::vector<ScannedFile> files = {
        file("", "a.jpg"),          file("2024/Kenya", "k1.jpg"), file("2024/Kenya", "k2.jpg"),
        file("2024/Peru", "p.jpg"), file("", "b.jpg"),            file("Zebra", "z.jpg"),
        file("apple", "a.jpg"),     file("Apple", "A.jpg"),       file("deep/er/est", "d.jpg"),
        file("/2024//Peru/", "slashes.jpg"),
    };
    // Held photos are matched by full path. The last entry is not among the scanned files and adds
    // nothing, so `done` is 3.
    const std::unordered_set<std::string> held = {"/src/a.jpg", "/src/2024/Kenya/k2.jpg", "/src/Zebra/z.jpg",
                                                  "/src/elsewhere.jpg"};
    const auto tree = ls::folder_tree(files, held, "Photos");
    // A folder's count includes its subfolders: 2024 holds no photo itself and shows 2 + 2 = 4.
    // The `f:` node counts only the photos lying in the root and comes first. Siblings sort
    // without regard to case, and "Apple" precedes "apple" although it was scanned later. Folders
    // that only lead to others, such as `deep/er`, still get a node.
    EXPECT_EQ(render(tree.nodes),
              "f: Photos 2/1\n"
              "d:2024 2024 4/1\n"
              "  d:2024/Kenya Kenya 2/1\n"
              "  d:2024/Peru Peru 2/0\n"
              "d:Apple Apple 1/0\n"
              "d:apple apple 1/0\n"
              "d:deep deep 1/0\n"
              "  d:deep/er er 1/0\n"
              "    d:deep/er/est est 1/0\n"
              "d:Zebra Zebra 1/1\n");
    EXPECT_EQ(tree.total, files.size());
    EXPECT_EQ(tree.done, 3u);

    // No photo in the root: no "f:" node.
    const std::vector<ScannedFile> nested = {file("x", "1.jpg")};
    EXPECT_EQ(render(ls::folder_tree(nested, {}, "L").nodes), "d:x x 1/0\n");
    EXPECT_TRUE(ls::folder_tree({}, {}, "L").nodes.empty());
}

TEST(FolderTree, UnicodeLowerCaseOrder) {
    // Full case mapping: "Éz" lower-cases to "éz" and so sorts after "éa",
    // although its own bytes come first.
    const std::vector<ScannedFile> files = {file("\xC3\x89z", "1"), file("\xC3\xA9" "a", "2")};
    // The literals are split before the letter `a` because a hex escape takes in all hex digits
    // that follow it, so `\xA9a` would be read as one number.
    EXPECT_EQ(render(ls::folder_tree(files, {}, "L").nodes),
              "d:\xC3\xA9" "a \xC3\xA9" "a 1/0\nd:\xC3\x89z \xC3\x89z 1/0\n");
}

TEST(FolderTree, JsonKeepsMemberOrder) {
    ls::ScopeNode child{"d:a/b", "b", 1, false, false, 0, {}};
    ls::ScopeNode node{"d:a", "a", 3, false, false, 2, {child}};
    // ordered_json keeps insertion order; the plain json type would sort the keys. A leaf still
    // writes `children`, as an empty array.
    const nlohmann::ordered_json j = node;
    EXPECT_EQ(j.dump(),
              R"({"id":"d:a","title":"a","count":3,"group":false,"dynamic":false,"done":2,"children":[)"
              R"({"id":"d:a/b","title":"b","count":1,"group":false,"dynamic":false,"done":0,"children":[]}]})");
}

TEST(FolderScopeTree, WalksTheRootLeavingOutExcludedFolders) {
    quillo_test::TempDir dir;
    std::filesystem::create_directories(dir / "2024/Kenya");
    std::filesystem::create_directories(dir / "skip");
    // Folders without photos produce no node, so neither `empty` nor `inner` appears below.
    std::filesystem::create_directories(dir / "empty/inner");
    for (const char* p : {"a.jpg", "2024/Kenya/k.jpg", "skip/s.jpg"}) std::ofstream(dir / p) << "x";
    const std::unordered_set<std::string> held = {(dir / "a.jpg").string()};
    const auto tree = ls::folder_scope_tree(dir.path().string(), {"skip"}, "Root", held);
    EXPECT_EQ(render(tree.nodes), "f: Root 1/1\nd:2024 2024 1/0\n  d:2024/Kenya Kenya 1/0\n");
    // The photo in `skip` is missing from the total as well as from the nodes.
    EXPECT_EQ(tree.total, 2u);
    EXPECT_EQ(tree.done, 1u);
    // A root that cannot be read gives an empty tree.
    EXPECT_EQ(ls::folder_scope_tree((dir / "gone").string(), {}, "x", {}).total, 0u);
}

TEST(DirSelection, ParseAndCover) {
    using Kind = ls::DirSel::Kind;
    const std::vector<std::string> ids = {"d:2024/", "f:/2023", "c:12", "x", "", "d:"};
    // Slashes at either end are trimmed, and a bare `d:` is valid and means the whole root. The
    // album id, the "x" and the empty string are dropped without an error because usable ids
    // remain.
    const auto sels = ls::parse_dirs(ids);
    ASSERT_TRUE(sels);
    EXPECT_EQ(*sels, (std::vector<ls::DirSel>{{Kind::Subtree, "2024"}, {Kind::Exact, "2023"}, {Kind::Subtree, ""}}));

    struct Case {
        std::vector<std::string> ids;
        std::string dir;
        bool covered;
    };
    // An empty selection covers every folder. Otherwise whole path segments are compared, case
    // included: `d:2024` covers "2024/Kenya" but not "2024b".
    const Case cases[] = {
        {{}, "anything/at/all", true},
        {{"d:"}, "a/b", true},
        {{"f:"}, "", true},
        {{"f:"}, "a", false},
        {{"d:2024"}, "2024", true},
        {{"d:2024"}, "2024/Kenya", true},
        {{"d:2024"}, "/2024/Kenya/day1/", true},
        {{"d:2024"}, "2024b", false},
        {{"d:2024"}, "2023", false},
        {{"d:2024"}, "", false},
        {{"f:2024"}, "2024", true},
        {{"f:2024"}, "2024/Kenya", false},
        {{"d:Birds"}, "birds", false},
        {{"c:9", "f:x", "d:y"}, "y/z", true},
    };
    for (const auto& c : cases) {
        const auto s = ls::parse_dirs(c.ids);
        ASSERT_TRUE(s);
        EXPECT_EQ(ls::dir_selected(c.dir, *s), c.covered) << (c.ids.empty() ? "" : c.ids[0]) << " vs " << c.dir;
    }
}

TEST(DirSelection, AllMalformedIsRefusedNotEverything) {
    // Dropping every id would leave an empty list, which dir_selected takes as everything, so a
    // list with no usable id has to be an error. The prefix is case-sensitive too: "D:2024" does
    // not count.
    for (const std::vector<std::string>& ids :
         {std::vector<std::string>{"c:12"}, {"x", ""}, {"i:abc", "a:1"}, {"D:2024"}}) {
        const auto s = ls::parse_dirs(ids);
        ASSERT_FALSE(s) << ids[0];
        EXPECT_EQ(s.error().code(), "invalid_selection");
    }
}

TEST(AlbumSelection, ParseAlbums) {
    const std::vector<std::string> ids = {"a:1", "g:2", "a:3", "d:x", "a", "a:"};
    const auto sel = ls::parse_albums(ids);
    ASSERT_TRUE(sel);
    // "a:" is kept as an album with an empty id, while "a" without the colon is dropped.
    EXPECT_EQ(sel->albums, (std::vector<std::string>{"1", "3", ""}));
    EXPECT_EQ(sel->folders, (std::vector<std::string>{"2"}));
    // An empty list is accepted; only a list that has entries but no usable one is refused.
    EXPECT_TRUE(ls::parse_albums({}));
    const std::vector<std::string> bad = {"d:x", "z"};
    ASSERT_FALSE(ls::parse_albums(bad));
    EXPECT_EQ(ls::parse_albums(bad).error().code(), "invalid_selection");
}
