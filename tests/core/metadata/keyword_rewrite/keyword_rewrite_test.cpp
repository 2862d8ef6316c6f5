/*
 * Feeds tables of paths, roots and wire texts to the keyword rewriter and checks which
 * hierarchical keywords count as the system's and which stay the photographer's. The shapes from
 * blackbird() and a list of roots decide that: split_path cuts a path at its bars, is_quillo_path
 * holds the segments against roots and shapes, and rewrite_paths drops what matches and adds the
 * wanted lineages. RewriteWire carries the same roots and shapes as JSON, and its reader is
 * checked against exact error texts, so a new wording there breaks these tests.
 */
#include "core/metadata/keyword_rewrite/keyword_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace kr = quillo_core::keyword_rewrite;
using V = std::vector<std::string>;

const std::string kRoot = "Quillo Tree Of Life";

// One chain, one group and two leaves: the photo of a blackbird written in
// full detail (chain A|B|C) and in simple detail (Birds|Turdidae).
kr::QuilloShapes blackbird() {
    kr::QuilloShapes s;
    // Neither the chain nor the group holds a root or a leaf. Leaves are listed apart, so either
    // of them may end a path that follows the chain or the group.
    s.push_chain({"A", "B", "C"});
    s.push_group({"Birds", "Turdidae"});
    s.push_unique("Blackbird");
    s.push_unique("Turdus merula");
    return s;
}

// The order is part of the result: the current root, the default root, then the earlier ones as
// given. Roots are trimmed before they are compared, so " Wildlife" in the history is the root
// already in force and appears once.
TEST(KeywordRewrite, RootsToSweep) {
    struct Case {
        const char* name;
        std::optional<std::string> current;
        V earlier;
        V roots;
    };
    const Case cases[] = {
        {"default root always swept", std::nullopt, {}, {kRoot}},
        {"current first, trimmed", std::string("  Wildlife "), {"Old", " Wildlife"}, {"Wildlife", kRoot, "Old"}},
        {"default not repeated", std::string(kRoot), {kRoot, "Old", "Old"}, {kRoot, "Old"}},
        // A blank root wrote lineages with no root: one empty entry says so.
        {"blank current root", std::string(" "), {}, {"", kRoot}},
        {"blank root in the history", std::string("Wildlife"), {"Old", "", " \t"}, {"Wildlife", kRoot, "Old", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(kr::roots_to_sweep(c.current, c.earlier), c.roots) << c.name;
}

// Under a listed root a chain may be cut short but not skipped through: Quillo Tree Of Life|A is
// the system's, Quillo Tree Of Life|A|C is not. Without a root the match asks for more: A|B counts
// but A alone does not, and the group needs a leaf after it. Two leaves may follow the full chain,
// three may not.
TEST(KeywordRewrite, WhichPathsAreTheSystems) {
    const kr::QuilloShapes shapes = blackbird();
    const V rooted{kRoot};
    // The empty entry stands for lineages written without a root. It turns the root-less forms on
    // and changes nothing for the rooted ones.
    const V rootless{kRoot, ""};  // a blank root was once in force
    struct Case {
        const char* path;
        bool with_root;     // roots: the default root only
        bool without_root;  // roots: the default root and a blank one
    };
    const Case cases[] = {
        // Paths under no root are the system's only while lineages may have
        // gone out without one; otherwise they are the photographer's.
        {"A|B|C|Blackbird", false, true},
        {"A|B|C|Blackbird|Turdus merula", false, true},
        {"A|B", false, true},
        {"Birds|Turdidae|Blackbird", false, true},
        {"Quillo Tree Of Life|A", true, true},
        {"Quillo Tree Of Life|Birds|Turdidae", true, true},
        {"Quillo Tree Of Life|A|B|C|Blackbird", true, true},
        {"Quillo Tree Of Life|A|B|C|Turdus merula|Blackbird", true, true},
        {"A", false, false},
        {"A|B|C|Robin", false, false},
        {"A|B|C|Blackbird|Robin", false, false},
        {"A|B|C|Blackbird|Blackbird|Blackbird", false, false},
        {"Birds|Turdidae", false, false},  // a group alone is too common a keyword
        {"Birds", false, false},
        {"Quillo Tree Of Life", false, false},
        {"Quillo Tree Of Life|Mammals", false, false},
        {"Quillo Tree Of Life|A|C", false, false},
        {"quillo tree of life|A", false, false},  // roots compare exactly
        {"Trips|A|B", false, false},
    };
    for (const Case& c : cases) {
        const V segs = kr::split_path(c.path);
        EXPECT_EQ(kr::is_quillo_path(segs, rooted, shapes), c.with_root) << c.path << " under the root only";
        EXPECT_EQ(kr::is_quillo_path(segs, rootless, shapes), c.without_root) << c.path << " after a blank root";
    }
    // No roots at all: nothing under a root, nothing without one.
    EXPECT_FALSE(kr::is_quillo_path(kr::split_path("Quillo Tree Of Life|A"), {}, shapes));
    EXPECT_FALSE(kr::is_quillo_path(kr::split_path("A|B"), {}, shapes));
    // A root of white space never matches a first segment of white space.
    EXPECT_FALSE(kr::is_quillo_path(V{"  ", "A"}, V{"  "}, shapes));
    // Empty shapes make nothing the system's.
    EXPECT_FALSE(kr::is_quillo_path(kr::split_path("Quillo Tree Of Life|A|B"), rootless, kr::QuilloShapes{}));
    EXPECT_FALSE(kr::is_quillo_path(V{}, rootless, shapes));
}

TEST(KeywordRewrite, LeavesOfAnyLanguageFollowAChain) {
    // Leaves are tied to no chain or group, so this one call makes the name valid after A|B|C and
    // after Birds|Turdidae alike.
    kr::QuilloShapes shapes = blackbird();
    shapes.push_unique("Merle noir");  // from the common names of every language
    EXPECT_TRUE(kr::is_quillo_path(kr::split_path("Quillo Tree Of Life|A|B|C|Merle noir"), V{kRoot}, shapes));
    EXPECT_TRUE(kr::is_quillo_path(kr::split_path("Old|Birds|Turdidae|Merle noir"), V{kRoot, "Old"}, shapes));
}

TEST(KeywordRewrite, SplitPathKeepsSegmentsAsTheyAre) {
    EXPECT_EQ(kr::split_path(""), V{""});
    // Two bars give three segments, the last one empty, and the spaces stay. Trimming here could
    // make a photographer's path with stray spaces equal to one of the system's.
    EXPECT_EQ(kr::split_path(" a | b|"), (V{" a ", " b", ""}));
}

// Kept paths come first in their old order, then the wanted paths that were not there yet. A path
// goes when it has one of the system's old forms, repeats an earlier path or is an ancestor of a
// wanted path, unless that ancestor is wanted itself.
TEST(KeywordRewrite, RewritePaths) {
    const kr::QuilloShapes shapes = blackbird();
    const std::vector<V> lineage{{kRoot, "Aves", "Turdidae", "Blackbird"}};
    const std::string wanted = "Quillo Tree Of Life|Aves|Turdidae|Blackbird";
    struct Case {
        const char* name;
        V current;
        std::vector<V> lineages;
        V roots;
        // Shapes vary by case because empty ones switch recognition off: Quillo Tree Of Life|A|B
        // then stays although its root is in the list.
        kr::QuilloShapes shapes;
        V result;
    };
    const Case cases[] = {
        {"old forms dropped, photographer's kept in place",
         {"Trips|Spain", "Old|A|B|C|Blackbird", "Quillo Tree Of Life|Birds|Turdidae|Turdus merula", "Garden"},
         lineage, {kRoot, "Old"}, shapes, {"Trips|Spain", "Garden", wanted}},
        {"wanted path kept at its place, its copy and ancestors dropped",
         {"Quillo Tree Of Life|Aves", wanted, "Mine", wanted, "Quillo Tree Of Life"},
         lineage, {kRoot}, shapes, {wanted, "Mine"}},
        {"empty shapes: only ancestors and repeats go",
         {"Quillo Tree Of Life|A|B", "Quillo Tree Of Life|Aves|Turdidae", "X", "X"},
         lineage, {kRoot}, kr::QuilloShapes{}, {"Quillo Tree Of Life|A|B", "X", wanted}},
        {"root-less old form is the photographer's under a root",
         {"A|B|C|Blackbird"}, lineage, {kRoot}, shapes, {"A|B|C|Blackbird", wanted}},
        {"root-less old form goes after a blank root",
         {"A|B|C|Blackbird"}, lineage, {"Wildlife", kRoot, ""}, shapes, {wanted}},
        {"empty and repeated lineages",
         {"Old|A|B"}, {{}, lineage[0], lineage[0], {"Other", "Leaf"}}, {"Old"}, shapes, {wanted, "Other|Leaf"}},
        {"no lineage: the system's paths only go", {"Old|A|B", "Mine"}, {}, {"Old"}, shapes, {"Mine"}},
        // A family-level finding beside a species of that family: both
        // wanted, the family path is an ancestor of the species path.
        {"a wanted ancestor keeps its place",
         {"Quillo Tree Of Life|Aves|Turdidae", "Mine"},
         {{kRoot, "Aves", "Turdidae"}, lineage[0]}, {kRoot}, shapes,
         {"Quillo Tree Of Life|Aves|Turdidae", "Mine", wanted}},
    };
    for (const Case& c : cases) {
        // The result is fed back below with the same lineages, roots and shapes. For that to
        // change nothing, a wanted path already present must keep its place: if it were dropped
        // and appended again, the list "wanted, Mine" would turn into "Mine, wanted" on the second
        // call.
        const V once = kr::rewrite_paths(c.current, c.lineages, c.roots, c.shapes);
        EXPECT_EQ(once, c.result) << c.name;
        // A photo already in its new form is left as it is.
        EXPECT_EQ(kr::rewrite_paths(once, c.lineages, c.roots, c.shapes), once) << c.name;
    }
}

// Repeats are judged by exact text and by the whole list: robin stays beside Robin, and the chain
// A stays beside A|B although A|B begins with it.
TEST(KeywordRewrite, ShapesHoldNoRepeats) {
    kr::QuilloShapes s;
    s.push_unique("Robin");
    s.push_unique("Robin");
    s.push_unique("robin");
    s.push_chain({"A", "B"});
    s.push_chain({"A", "B"});
    s.push_chain({"A"});
    s.push_group({"Birds"});
    s.push_group({"Birds"});
    EXPECT_EQ(s.leaves, (V{"Robin", "robin"}));
    EXPECT_EQ(s.chains, (std::vector<V>{{"A", "B"}, {"A"}}));
    EXPECT_EQ(s.groups, (std::vector<V>{{"Birds"}}));
}

TEST(KeywordRewrite, WireTextAndReadBack) {
    const std::vector<V> lineages{{kRoot, "Aves", "Blackbird"}, {}, {"Mine", "Bird \"x\""}};
    kr::RewriteWire w = kr::RewriteWire::make(lineages, V{kRoot, "Old"}, blackbird());
    EXPECT_TRUE(w.mark.empty());
    // The text is compared whole, so the order of the keys is fixed too. The empty lineage leaves
    // no keyword behind, and an empty mark is written as [] although the reader accepts its
    // absence.
    EXPECT_EQ(w.to_json(),
              R"({"keywords":["Quillo Tree Of Life|Aves|Blackbird","Mine|Bird \"x\""],)"
              R"("roots":["Quillo Tree Of Life","Old"],"chains":["A|B|C"],"groups":["Birds|Turdidae"],)"
              R"("leaves":["Blackbird","Turdus merula"],"mark":[]})");
    // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992. Equality after
    // the round trip shows that ids stay integers all the way, and -1 that they are signed.
    w.mark = {7, -1, 9007199254740993};
    const auto back = kr::RewriteWire::from_json(w.to_json());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, w);
}

TEST(KeywordRewrite, WireReaderIsStrict) {
    const std::string five = R"("keywords":["k"],"roots":["r"],"chains":[],"groups":["g"],"leaves":["l"])";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: accepted
    };
    // A wrong value gets a prefix with the name of its field, while missing and repeated keys are
    // named in the message itself. 9223372036854775808 is 2^63, one more than the largest i64, so
    // it is refused as a value, where 1.5 is refused as a type.
    const Case cases[] = {
        {"absent mark is empty", "{" + five + "}", ""},
        {"unknown key passed over", "{" + five + R"(,"extra":{"deep":[[1]]}})", ""},
        {"missing groups", R"({"keywords":[],"roots":[],"chains":[],"leaves":[]})", "missing field `groups`"},
        {"missing keywords", R"({"roots":[],"chains":[],"groups":[],"leaves":[]})", "missing field `keywords`"},
        {"key given twice", "{" + five + R"(,"mark":[1],"mark":[2]})", "duplicate field `mark`"},
        {"list key given twice", "{" + five + R"(,"roots":[]})", "duplicate field `roots`"},
        {"a number among texts", R"({"keywords":[1],"roots":[],"chains":[],"groups":[],"leaves":[]})",
         "field `keywords`: invalid type: integer `1`, expected a string"},
        {"a list nested in a list",
         R"({"keywords":[],"roots":[],"chains":[[["x"]]],"groups":[],"leaves":[]})",
         "field `chains`: invalid type: sequence, expected a string"},
        {"a text for a list", R"({"keywords":"k","roots":[],"chains":[],"groups":[],"leaves":[]})",
         "field `keywords`: invalid type: string \"k\", expected a sequence"},
        {"null mark", "{" + five + R"(,"mark":null})", "field `mark`: invalid type: null, expected a sequence"},
        {"fractional id", "{" + five + R"(,"mark":[1.5]})", "field `mark`: invalid type: floating point `1.5`, expected i64"},
        {"id beyond i64", "{" + five + R"(,"mark":[9223372036854775808]})",
         "field `mark`: invalid value: integer `9223372036854775808`, expected i64"},
        {"text id", "{" + five + R"(,"mark":["1"]})", "field `mark`: invalid type: string \"1\", expected i64"},
        {"not an object", "[]", "invalid type: sequence, expected struct RewriteWire"},
    };
    for (const Case& c : cases) {
        const auto r = kr::RewriteWire::from_json(c.text);
        // The accepted branch looks for the values held in five, so a case with an empty error has
        // to be built on that text and leave mark empty.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
            EXPECT_EQ(r->keywords, V{"k"}) << c.name;
            EXPECT_EQ(r->groups, V{"g"}) << c.name;
            EXPECT_TRUE(r->mark.empty()) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        }
    }
    // Text that is no JSON fails with the parser's own words.
    for (const char* bad : {"", "{", "{\"keywords\":[]} x", "{\"a\":\"\xC3\"}"})
        EXPECT_FALSE(kr::RewriteWire::from_json(bad)) << bad;
}

}  // namespace
