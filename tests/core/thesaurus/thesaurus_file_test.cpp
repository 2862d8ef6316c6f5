// The photographer's keyword tree read from exported files and from a
// catalog's keyword records.
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/thesaurus/thesaurus_file.h"
#include "support/test_support.h"

namespace {

namespace th = quillo_core::thesaurus;
using Leaves = std::vector<th::ThesaurusLeaf>;

th::ThesaurusLeaf leaf(std::vector<std::string> segments, std::vector<std::string> synonyms = {}) {
    return {std::move(segments), std::move(synonyms)};
}

// Renders leaves for failure messages. Each segment and synonym stands in its own angle brackets,
// so empty names and stray blanks stay visible: the leaf with one empty segment and one empty
// synonym prints as "[<> syn:<>] ".
std::string describe(const Leaves& leaves) {
    std::string s;
    for (const auto& l : leaves) {
        s += "[";
        for (const auto& seg : l.segments) s += "<" + seg + ">";
        s += " syn:";
        for (const auto& syn : l.synonyms) s += "<" + syn + ">";
        s += "] ";
    }
    return s;
}

// Braces with two iterators pick the range constructor here, because a character iterator does not
// convert to a byte. Bytes above 0x7F keep their value, so "\xFF" becomes 255 whether or not char
// is signed.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// One input for the parser with the leaves expected from it, in file order. An empty want also
// switches the checks: the parse must then fail with the error "empty_thesaurus" instead of
// returning an empty list.
struct ParseCase {
    const char* name;
    std::string text;
    Leaves want;  // empty: the file has no keyword
};

TEST(ParseThesaurus, TextAndCsvFiles) {
    // Depth is the count of leading tabs, inside the quotes when a CSV field is quoted. In the
    // depth jump case "Pica pica" has two tabs but only "Animals" above it, so its path has two
    // segments; "Birds" with one tab then replaces it under "Animals". In the run-on case "Aves"
    // is lost because "Birds" gains the child "Tit", while both later synonyms go to "Tit"
    // although they stand at depths 0 and 3. In the repeated key case "birds" keeps its second
    // spelling above "Robin", since only the whole path "birds|tit" is a duplicate.
    const ParseCase cases[] = {
        {"nested text with a synonym",
         "Animals\n\tBirds\n\t\tParus major\n\t\t{Great Tit}\n\tMammals\n",
         {leaf({"Animals", "Birds", "Parus major"}, {"Great Tit"}), leaf({"Animals", "Mammals"})}},
        {"last line without a line feed, trailing blanks and CR dropped",
         "Animals  \r\n\tBirds\t \r\n\t\tPica pica \r",
         {leaf({"Animals", "Birds", "Pica pica"})}},
        {"a depth jump keeps the names on the stack", "Animals\n\t\tPica pica\n\tBirds\n",
         {leaf({"Animals", "Pica pica"}), leaf({"Animals", "Birds"})}},
        {"a shallower line closes every deeper branch", "A\n\tB\n\t\tC\nD\n\tE\n",
         {leaf({"A", "B", "C"}), leaf({"D", "E"})}},
        {"synonyms run on across blank lines, at any depth; those of inner keywords and of nothing are dropped",
         "{orphan}\nBirds\n{Aves}\n\tTit\n\n{Mésange}\n\t\t\t{Meise}\nOwls\n",
         {leaf({"Birds", "Tit"}, {"Mésange", "Meise"}), leaf({"Owls"})}},
        {"square brackets mark a keyword kept out of exports; two brackets alone are a name",
         "[Places]\n[]\n{}\n", {leaf({"Places"}), leaf({"[]"}), leaf({"{}"})}},
        {"brackets around blanks give an empty keyword and an empty synonym", "[ ]\n{  }\n",
         {leaf({""}, {""})}},
        {"the same path key twice: the first wins", "Birds\n\tTit\nbirds\n\tTIT\n\tRobin\n",
         {leaf({"Birds", "Tit"}), leaf({"birds", "Robin"})}},
        {"Unicode white space around names is trimmed", "\xC2\xA0" "Vögel\xE3\x80\x80\n\tAmsel\n",
         {leaf({"Vögel", "Amsel"})}},
        {"CSV: header of any case after blanks, short rows skipped, quoted fifth field unquoted",
         "  iNCLUDE ON EXPORT,Export Containing Keywords,Export Synonyms,Synonyms,Keyword\n"
         "1,1,1,,Animals\n"
         "1,1,1,too few\n"
         "1,1,1,,  \"\t\tA \"\"quoted\"\" name\"  \r\n",
         {leaf({"Animals", "A \"quoted\" name"})}},
        {"CSV: commas after the fourth belong to the keyword",
         "Include on Export,a,b,c,Keyword\n1,1,1,,Birds\n1,1,1,,\tTits, true, and chickadees\n",
         {leaf({"Birds", "Tits, true, and chickadees"})}},
        {"CSV: braces and brackets work in the fifth field",
         "Include on Export,a,b,c,Keyword\n1,1,1,,Birds\n1,1,1,,\t[Parus major]\n1,1,1,,\t{Great Tit}\n",
         {leaf({"Birds", "Parus major"}, {"Great Tit"})}},
        {"a header elsewhere than the first line is a keyword", "Birds\nInclude on Export,a,b,c,d\n",
         {leaf({"Birds"}), leaf({"Include on Export,a,b,c,d"})}},
        {"empty file", "", {}},
        {"only blank lines", "\n \r\n\t\n", {}},
        {"only a synonym", "{Great Tit}\n", {}},
        {"CSV whose rows all have fewer than four commas",
         "Include on Export,a,b,c,Keyword\n1,1,1,Birds\nOwls\n", {}},
        {"CSV with only its header", "Include on Export,a,b,c,Keyword\r\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = th::parse_thesaurus(c.text);
        if (c.want.empty()) {
            // The streamed message is evaluated only when the assertion fails, so *got is read
            // only if there is a value. The success branch relies on the same rule to read error()
            // only if there is an error.
            ASSERT_FALSE(got) << describe(*got);
            EXPECT_EQ(got.error().message(), "empty_thesaurus");
        } else {
            // An ASSERT leaves the whole test, so later table rows do not run after it fails; this
            // keeps the next line from dereferencing a result without a value.
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(*got, c.want) << describe(*got);
        }
    }
}

TEST(DecodeText, EncodingsAndInvalidBytes) {
    struct Case {
        const char* name;
        // Inputs holding NUL bytes are built with an explicit length, since a plain literal would
        // end at its first NUL. The length must follow any edit of the bytes: the little-endian
        // surrogate case counts 2 for the mark, 2 for "A", 4 for the pair, 2 for "é" and 1 for the
        // odd "Z", which is 11.
        std::string bytes;
        std::string want;
    };
    // Some literals are split because a hex escape swallows every hex digit after it: "\xFF"
    // followed directly by "b" would read as one oversized escape. The surrogate pair D83E DD89
    // stands for U+1F989, whose UTF-8 form is F0 9F A6 89. Unlike the UTF-8 mark, a UTF-16 mark
    // does not appear in the decoded text.
    const Case cases[] = {
        {"plain UTF-8", "Vögel", "Vögel"},
        {"a UTF-8 byte-order mark stays for the parser", "\xEF\xBB\xBFVögel", "\xEF\xBB\xBFVögel"},
        {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"UTF-16LE with a surrogate pair and a last odd byte",
         std::string("\xFF\xFE" "A\0\x3E\xD8\x89\xDD" "\xE9\0" "Z", 11), "A\xF0\x9F\xA6\x89\xC3\xA9"},
        {"UTF-16BE", std::string("\xFE\xFF\0A\0\xE9", 6), "A\xC3\xA9"},
        {"unpaired surrogates become U+FFFD", std::string("\xFF\xFE\x00\xD8" "A\0\x00\xDC", 8),
         "\xEF\xBF\xBD" "A\xEF\xBF\xBD"},
        {"a high surrogate at the end", std::string("\xFE\xFF\0A\xD8\x00", 6), "A\xEF\xBF\xBD"},
        {"a lone FF is UTF-8 (invalid)", "\xFF", "\xEF\xBF\xBD"},
        {"a mark and nothing else", "\xFF\xFE", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(th::decode_text(bytes_of(c.bytes)), c.want);
    }
}

// One tree, with names beyond ASCII and beyond the Basic Multilingual Plane.
struct TreeLine {
    // Number of tabs written before the name. For a keyword it is also the number of its
    // ancestors, so a keyword may lie at most one deeper than the keyword before it.
    int depth;
    std::string name;
    // Synonyms belong to the latest keyword above them, whatever their own depth: "Kohlmeise" is
    // written one deeper than its keyword, the two under "Renard roux" at the same depth.
    bool synonym;
};
// The single source for the text files, the CSV files and the catalog records below. A change here
// needs the same change in kWant. The first line must be a keyword, as a synonym needs one to
// attach to.
const std::vector<TreeLine> kTree = {
    {0, "Animaux", false},         {1, "Oiseaux", false},
    {2, "Mésange charbonnière", false}, {3, "Parus major", false},
    {3, "Great Tit", false},       {4, "Kohlmeise", true},
    {2, "Rougegorge familier", false},  {3, "Erithacus rubecula", false},
    {1, "Mammifères 🦊", false},     {2, "Renard roux", false},
    {2, "Renard roux", true},      {2, "Vulpes vulpes", true},
    {0, "Lieux", false},
};

std::string as_text(const std::string& eol) {
    std::string s;
    // A synonym gets braces after its tabs, so the entry at depth 4 becomes four tabs and
    // "{Kohlmeise}".
    for (const auto& l : kTree)
        s += std::string(static_cast<std::size_t>(l.depth), '\t') + (l.synonym ? "{" + l.name + "}" : l.name) + eol;
    return s;
}

// Wraps a value in double quotes and doubles each quote inside it, the usual CSV escaping: a"b
// becomes "a""b".
std::string csv_field(const std::string& v) {
    std::string q = "\"";
    for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

std::string as_csv(const std::string& eol) {
    std::string s = "Include on Export,Export Containing Keywords,Export Synonyms,Synonyms,Keyword" + eol;
    for (const auto& l : kTree) {
        const std::string v = std::string(static_cast<std::size_t>(l.depth), '\t') +
                              (l.synonym ? "{" + l.name + "}" : l.name);
        // Odd depths are quoted and even depths bare, so one file exercises both forms. The prefix
        // fills four columns, the last of them empty, which puts the keyword with its tabs into
        // the fifth.
        s += "1,1,1,," + (l.depth % 2 ? csv_field(v) : v) + eol;
    }
    return s;
}

// Only keywords without children appear, in the order of kTree. "Renard roux" keeps a synonym
// equal to its own name.
const Leaves kWant = {
    leaf({"Animaux", "Oiseaux", "Mésange charbonnière", "Parus major"}),
    leaf({"Animaux", "Oiseaux", "Mésange charbonnière", "Great Tit"}, {"Kohlmeise"}),
    leaf({"Animaux", "Oiseaux", "Rougegorge familier", "Erithacus rubecula"}),
    leaf({"Animaux", "Mammifères 🦊", "Renard roux"}, {"Renard roux", "Vulpes vulpes"}),
    leaf({"Lieux"}),
};

// The bytes `iconv` makes of UTF-8 text in another encoding.
std::vector<std::uint8_t> iconv_to(const quillo_test::TempDir& dir, const std::string& text, const std::string& to) {
    const auto in = dir / "in.txt";
    const auto out = dir / "out.txt";
    // The temporary stream is flushed and closed at the end of this statement, before the command
    // below opens the file. Holding it in a named variable would need an explicit close.
    std::ofstream(in, std::ios::binary) << text;
    const std::string cmd = "iconv -f UTF-8 -t " + to + " < '" + in.string() + "' > '" + out.string() + "'";
    // An empty result stands for failure, which the caller's check for empty bytes turns into
    // "iconv failed".
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream f(out, std::ios::binary);
    // The output is read into memory before returning, because the next call with the same
    // directory overwrites both files.
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs two formats, two line endings and four encodings, 16 inputs in all, against one expected
// list, then builds the same tree as catalog records.
TEST(ThesaurusFiles, OneTreeInEveryFormatAndEncodingGivesTheSameLeaves) {
    quillo_test::TempDir dir;
    const std::string bom = "\xEF\xBB\xBF";
    for (const bool csv : {false, true}) {
        for (const std::string eol : {"\n", "\r\n"}) {
            const std::string text = csv ? as_csv(eol) : as_text(eol);
            struct Variant {
                std::string name;
                std::vector<std::uint8_t> bytes;
            };
            // iconv turns the UTF-8 mark into the UTF-16 mark of each byte order.
            const std::vector<Variant> variants = {
                {"UTF-8", bytes_of(text)},
                {"UTF-8 with a mark", bytes_of(bom + text)},
                {"UTF-16LE", iconv_to(dir, bom + text, "UTF-16LE")},
                {"UTF-16BE", iconv_to(dir, bom + text, "UTF-16BE")},
            };
            for (const auto& v : variants) {
                SCOPED_TRACE(fmt::format("{} {} {}", csv ? "csv" : "text", eol.size() == 2 ? "CRLF" : "LF", v.name));
                ASSERT_FALSE(v.bytes.empty()) << "iconv failed";
                if (v.name.starts_with("UTF-16")) {
                    // The decoder drops a last odd byte, so a truncated conversion could otherwise
                    // pass unnoticed.
                    ASSERT_EQ(v.bytes.size() % 2, 0u);
                }
                const auto got = th::parse_thesaurus(th::decode_text(v.bytes));
                ASSERT_TRUE(got) << got.error().to_string();
                EXPECT_EQ(*got, kWant) << describe(*got);
            }
        }
    }

    // The same tree as a catalog keeps it: a nameless root keyword, ids in
    // no particular order, synonyms by keyword id.
    std::vector<th::KeywordNode> nodes = {{1, std::nullopt, std::nullopt}};
    std::map<std::int64_t, std::vector<std::string>> synonyms;
    // Holds the ids from the top keyword down to the latest one, so its size is that keyword's
    // depth plus one.
    std::vector<std::int64_t> stack;  // id per depth
    // Ids count down by 7, from 993 to 930 for the ten keywords. Children thus have smaller ids
    // than their parents, and none meets the root's id 1.
    std::int64_t next = 1000;
    for (const auto& l : kTree) {
        if (l.synonym) {
            // The stack is not cut for a synonym. Cutting it to depth 2 for the synonyms of
            // "Renard roux" would remove that keyword and hand them to its parent.
            synonyms[stack.back()].push_back(l.name);
            continue;
        }
        // Drops the previous branch and leaves just the ancestors. At "Rougegorge familier", depth
        // 2, four ids shrink to those of "Animaux" and "Oiseaux", and the last one is the parent.
        stack.resize(static_cast<std::size_t>(l.depth));
        const std::int64_t id = next -= 7;
        nodes.push_back({id, stack.empty() ? 1 : stack.back(), l.name});
        stack.push_back(id);
    }
    // Puts children before their parents, so the result cannot depend on a parent being read
    // first.
    std::reverse(nodes.begin(), nodes.end());
    auto want = kWant;
    // Leaves from records come back ordered by path key, not in file order, so the expected copy
    // is sorted alike: "Mammifères 🦊" moves ahead of "Oiseaux". No two keys here are equal, so the
    // unstable sort has one outcome.
    std::sort(want.begin(), want.end(),
              [](const auto& a, const auto& b) { return th::path_key(a.segments) < th::path_key(b.segments); });
    const auto from_tree = th::leaves_from_tree(nodes, synonyms);
    EXPECT_EQ(from_tree, want) << describe(from_tree);
}

TEST(LeavesFromTree, CatalogTrees) {
    using N = th::KeywordNode;
    struct Case {
        const char* name;
        std::vector<N> nodes;
        std::map<std::int64_t, std::vector<std::string>> synonyms;
        Leaves want;
    };
    // "Aves" disappears because its keyword has a child. In the last case the records give the
    // keys b, a, b, a; ids 1 and 2 win, and the synonym of the dropped id 3 is not merged into the
    // kept leaf.
    const Case cases[] = {
        {"a nameless root adds no segment; a keyword with children is never a leaf",
         {{1, {}, {}}, {2, 1, "Animals"}, {3, 2, " Birds "}, {4, 3, "Parus major"}},
         {{4, {"Great Tit"}}, {3, {"Aves"}}},
         {leaf({"Animals", "Birds", "Parus major"}, {"Great Tit"})}},
        {"nameless and blank keywords are skipped as leaves and as ancestors",
         {{1, {}, "Animals"}, {2, 1, "  "}, {3, 2, "Owls"}, {4, 1, std::nullopt}, {5, 1, ""}},
         {},
         {leaf({"Animals", "Owls"})}},
        {"an unknown parent ends the path", {{7, 99, "Owls"}}, {}, {leaf({"Owls"})}},
        {"sorted by path key, the first of a key kept",
         {{1, {}, "b"}, {2, {}, "A"}, {3, {}, "B"}, {4, {}, "a"}},
         {{3, {"second"}}},
         {leaf({"A"}), leaf({"b"})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = th::leaves_from_tree(c.nodes, c.synonyms);
        EXPECT_EQ(got, c.want) << describe(got);
    }

}

// A cycle of parents is cut once, at its keyword of the smallest id, so no
// path goes round it repeating its names; a chain deeper than the walk's
// bound still ends after 64 ancestors.
TEST(LeavesFromTree, ParentCyclesAreCutOnce) {
    using N = th::KeywordNode;
    // A 100-keyword cycle: k_i under k_i+1, k100 under k1; two leaves on it.
    std::vector<N> ring;
    for (std::int64_t i = 1; i <= 100; ++i) ring.push_back({i, i == 100 ? 1 : i + 1, fmt::format("k{}", i)});
    ring.push_back({500, 3, "on k3"});
    ring.push_back({501, 100, "on k100"});
    std::vector<std::string> from_k66;  // k1 made a root: 98 ancestors above "on k3", 64 of them walked
    // Built from the farthest ancestor to the nearest, as a path reads: k66 down to k3 is 64
    // names.
    for (int i = 66; i >= 3; --i) from_k66.push_back(fmt::format("k{}", i));
    from_k66.push_back("on k3");
    // A chain of 80 without a cycle.
    std::vector<N> chain;
    for (std::int64_t i = 1; i <= 80; ++i)
        chain.push_back({i, i == 1 ? std::optional<std::int64_t>() : i - 1, fmt::format("c{}", i)});
    chain.push_back({900, 80, "deep"});
    std::vector<std::string> from_c17;
    // The same bound seen on a plain chain: c17 to c80 is 64 names, and c1 to c16 fall off the
    // top.
    for (int i = 17; i <= 80; ++i) from_c17.push_back(fmt::format("c{}", i));
    from_c17.push_back("deep");

    struct Case {
        const char* name;
        std::vector<N> nodes;
        std::size_t cycles;
        // The cut of the cycle met first in record order, not the smallest id of all: with cycles
        // cut at 5 and at 1 it is 5. It stays empty without a cycle.
        std::optional<std::int64_t> first_cut;
        Leaves want;
    };
    // A keyword whose only child was cut away still does not count as a leaf: "Down" loses "Up"
    // but is not listed, and neither is k2 in the long cycle.
    const Case cases[] = {
        {"two keywords in a cycle", {{1, 2, "Up"}, {2, 1, "Down"}, {3, 1, "Leaf"}}, 1, 1, {leaf({"Up", "Leaf"})}},
        {"a keyword its own parent", {{7, 7, "Self"}, {8, 7, "Leaf"}}, 1, 7, {leaf({"Self", "Leaf"})}},
        {"the cut does not depend on the record order", {{3, 1, "Leaf"}, {2, 1, "Down"}, {1, 2, "Up"}}, 1, 1,
         {leaf({"Up", "Leaf"})}},
        {"two cycles, each cut at its smallest id",
         {{5, 6, "a"}, {6, 5, "b"}, {7, 6, "x"}, {1, 2, "c"}, {2, 1, "d"}, {3, 2, "y"}}, 2, 5,
         {leaf({"a", "b", "x"}), leaf({"c", "d", "y"})}},
        {"a long cycle", ring, 1, 1, {leaf({"k1", "k100", "on k100"}), leaf(from_k66)}},
        {"a deep chain keeps its 64 nearest ancestors", chain, 0, std::nullopt, {leaf(from_c17)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the counts start from zero.
        th::TreeRepairs repairs;
        const auto got = th::leaves_from_tree(c.nodes, {}, &repairs);
        EXPECT_EQ(got, c.want) << describe(got);
        EXPECT_EQ(repairs.cycles, c.cycles);
        EXPECT_EQ(repairs.first_cut, c.first_cut);
    }
}

// Leaves on one chain share its keywords, yet each keeps its own path: its
// own 64 steps up, a nameless keyword costing a step without a segment,
// ordered by the bytes of the whole key.
TEST(LeavesFromTree, LeavesSharingAncestorsKeepTheirOwnPaths) {
    using N = th::KeywordNode;
    // c1 at the top, c_i under c_i-1, c50 nameless; three leaves at three depths.
    std::vector<N> chain;
    // The nameless keyword 50 still uses up one of the 64 steps. "deep" therefore starts at c17
    // and shows 63 ancestor names, not 64 from c16.
    for (std::int64_t i = 1; i <= 80; ++i)
        chain.push_back({i, i == 1 ? std::optional<std::int64_t>() : i - 1,
                         i == 50 ? std::optional<std::string>() : fmt::format("c{}", i)});
    chain.push_back({900, 80, "deep"});
    chain.push_back({901, 70, "mid"});
    chain.push_back({902, 10, "high"});
    // Expected path from the far ancestor to the near one, both included, with the nameless 50
    // left out.
    auto path = [](int from, int to, const char* leaf_name) {
        std::vector<std::string> out;
        for (int i = from; i <= to; ++i)
            if (i != 50) out.push_back(fmt::format("c{}", i));
        out.emplace_back(leaf_name);
        return out;
    };
    const std::string long_top = "Birds of the world and more";  // longer than a sort's first look
    struct Case {
        const char* name;
        std::vector<N> nodes;
        Leaves want;
    };
    // "mid" hangs under 70, so its 64 steps reach c7, while "high" runs out of ancestors at c1. In
    // the last case "a" and "A" share a key and the earlier record stays; "b" sorts before "b c"
    // as its prefix.
    const Case cases[] = {
        // Keys "c17|...", "c1|...", "c7|...": '7' sorts before '|'.
        {"three windows of one chain", chain,
         {leaf(path(17, 80, "deep")), leaf(path(1, 10, "high")), leaf(path(7, 70, "mid"))}},
        {"a repeated id: its first record is the parent",
         {{1, {}, "Top"}, {1, {}, "Other"}, {2, 1, "Leaf"}},
         {leaf({"Top", "Leaf"})}},
        {"keys alike past their first bytes",
         {{1, {}, long_top}, {2, 1, "b"}, {3, 1, "a"}, {4, 1, "A"}, {5, 1, "b c"}},
         {leaf({long_top, "a"}), leaf({long_top, "b"}), leaf({long_top, "b c"})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = th::leaves_from_tree(c.nodes, {});
        EXPECT_EQ(got, c.want) << describe(got);
    }
}

// Leaves given whole keep their segments and synonyms exactly when their
// equal ancestors are held once.
TEST(LeafPaths, SharedAncestorsKeepEveryLeafAsGiven) {
    // The leaves hold 11 segments but need 8 nodes, because nodes are shared by exact spelling and
    // not by key: "Birds " does not reuse "Birds". The leaf without segments adds no node, yet
    // keeps its synonym.
    const Leaves given = {
        leaf({"Birds", "Tits", "Parus major"}, {"Great Tit"}),
        leaf({"Birds", "Tits", "Cyanistes caeruleus"}),
        leaf({"Birds", "Robin"}),
        leaf({"Birds ", " ROBIN"}),  // another spelling, the same key
        leaf({"a|b"}),
        leaf({}, {"orphan synonym"}),
    };
    // Runs parallel to the leaves above and is read by the same index, so each added leaf needs
    // its key at the same position.
    const char* keys[] = {"birds|tits|parus major", "birds|tits|cyanistes caeruleus", "birds|robin", "birds|robin",
                          "a|b", ""};
    const auto paths = th::LeafPaths::of(given);
    ASSERT_EQ(paths.size(), given.size());
    for (std::size_t i = 0; i < given.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(paths.leaf(i), given[i]);
        EXPECT_EQ(paths.path_key(i), keys[i]);
    }
    // Birds, Tits, Parus major, Cyanistes caeruleus, Robin, "Birds ", " ROBIN", "a|b".
    EXPECT_EQ(paths.node_count(), 8u);
}

TEST(PathKey, TrimsLowersAndJoins) {
    struct Case {
        std::vector<std::string> segments;
        std::string want;
    };
    // The dotted capital İ lowers to "i" plus the combining dot U+0307, so a key can be longer
    // than its name. As a bar inside a name is kept, {"a|b", "c"} and {"a", "b", "c"} give the
    // same key, and a key cannot be split back into segments.
    const Case cases[] = {
        {{" Animals ", "BIRDS", "Parus Major\t"}, "animals|birds|parus major"},
        {{"ÉTÉ", "\xC2\xA0Ölfleck"}, "été|ölfleck"},
        {{"İstanbul"}, "i\xCC\x87stanbul"},  // full lower-casing, not byte-wise
        {{"a|b", "c"}, "a|b|c"},              // no escaping
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(th::path_key(c.segments), c.want);
}

}  // namespace
