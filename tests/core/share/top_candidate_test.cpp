/*
 * Holds top_candidate, which picks four members of the first candidate out of a JSON text, to the
 * reading that nlohmann's full parser gives. Fixed texts state the expected members directly. The
 * malformed and randomly edited ones go through expect_same, which derives class, labels and
 * binomial by both routes and wants them equal, so no expected value has to be written down for
 * them.
 */
#include "core/share/top_candidate.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/review/collections/binomial.h"
#include "core/review/collections/detection_taxonomy.h"

namespace share = quillo_core::share;
namespace collections = quillo_core::collections;
using nlohmann::json;

namespace {

// What the summaries read of a text, through nlohmann's parser: the class,
// the binomial and the label, for a box of each kind of state.
struct Reading {
    std::string cls;
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> labels;
    bool operator==(const Reading&) const = default;
};

// Two names under three states give six labels, so a member that matters to only one kind of box
// still shows up as a difference.
Reading reading_of(const json& candidates) {
    Reading r{collections::class_of_from(candidates), {}};
    const std::optional<std::string> none, named = std::string("Bubo bubo (Eagle owl)");
    for (const char* state : {"to_review", "validated", "rejected"})
        for (const auto* v : {&none, &named}) r.labels.push_back(collections::species_label_from(state, *v, candidates));
    return r;
}

// Compares what callers derive, not the parsed trees: candidates_of rebuilds a small list from the
// four members, and that list must lead to the same answers as the whole document.
void expect_same(const std::string& text) {
    const Reading ours = reading_of(share::candidates_of(share::top_candidate(text)));
    const Reading peer = reading_of(collections::parse_candidates(text));
    EXPECT_EQ(ours, peer) << text;
    // The binomial on its own, from the text, as the travel statistics read it.
    EXPECT_EQ(collections::binomial_from("to_review", std::nullopt, share::candidates_of(share::top_candidate(text))),
              collections::binomial("to_review", std::nullopt, text))
        << text;
}

// The raw strings need the delimiter j because the label contains a parenthesis followed by a
// quote, which would end a plain raw string.
const std::string kOwl =
    R"j([{"label":"Strix aluco (Tawny owl)","taxonomy":{"kingdom":"Animalia","class":"Aves","family":"Strigidae",)j"
    R"j("genus":"Strix","species":"aluco"},"commonName":"Tawny owl","confidence":0.91,"catalogId":12},)j"
    R"j({"label":"Bubo bubo","taxonomy":{"class":"Aves","genus":"Bubo","species":"bubo"},"confidence":0.05}])j";

}  // namespace

TEST(TopCandidate, MembersOfTheFirstCandidate) {
    const auto got = share::top_candidate(kOwl);
    EXPECT_EQ(got, (share::TopCandidate{"Aves", "Strix", "aluco", "Tawny owl"}));
    // Escapes decode; an empty or non-string member is missing; the last of
    // repeated keys counts, at both levels.
    EXPECT_EQ(share::top_candidate(R"j([{"taxonomy":{"class":"Av\u00e9s\ud83d\ude00","genus":"","species":5},)j"
                                   R"j("commonName":"a\"b\\\/\n"}])j"),
              (share::TopCandidate{"Avés\xF0\x9F\x98\x80", std::nullopt, std::nullopt, "a\"b\\/\n"}));
    // The later taxonomy replaces the earlier one whole instead of merging with it, so class "A"
    // is gone; within it the later genus "H" wins.
    EXPECT_EQ(share::top_candidate(R"j([{"taxonomy":{"class":"A"},"taxonomy":{"genus":"G","genus":"H"}}])j"),
              (share::TopCandidate{std::nullopt, "H", std::nullopt, std::nullopt}));
    // A later value of the wrong type also replaces the earlier one: null leaves no common name,
    // and the array on the next line leaves no taxonomy.
    EXPECT_EQ(share::top_candidate(R"j([{"commonName":"x","commonName":null}])j"), share::TopCandidate{});
    EXPECT_EQ(share::top_candidate(R"j([{"taxonomy":{"class":"A"},"taxonomy":[]}])j"), share::TopCandidate{});
    // Only the first element, and only an object in an array.
    EXPECT_EQ(share::top_candidate(R"j([1, {"commonName":"x"}])j"), share::TopCandidate{});
    EXPECT_EQ(share::top_candidate(R"j({"0": {"commonName":"x"}})j"), share::TopCandidate{});
    // The right names at the wrong depth do not count.
    EXPECT_EQ(share::top_candidate(R"j([{"x":{"taxonomy":{"class":"A"}},"y":[{"commonName":"z"}]}])j"),
              share::TopCandidate{});
}

// Texts on which a lenient reader and nlohmann's disagree, each read as
// nlohmann reads it.
TEST(TopCandidate, AcceptsExactlyWhatTheDocumentParserAccepts) {
    // A complete first candidate that stands before the damage in many of the texts. A reader that
    // stopped once it had its four members would answer "Aves" where the full parser rejects the
    // whole text.
    const std::string top = R"j({"taxonomy":{"class":"Aves","genus":"Strix","species":"aluco"},"commonName":"Owl"})j";
    const std::vector<std::string> texts = {
        "[" + top + "]", "\xEF\xBB\xBF[" + top + "]", "\xEF\xBB[" + top + "]", " \t\r\n[" + top + "] \n",
        "[" + top + ",]", "[" + top + "] x", "[" + top + "]]", "[" + top + "", "[" + top + ",NaN]",
        "[" + top + ",Infinity]", "[" + top + ",-inf]", "[" + top + ",1e999]", "[" + top + ",-1e-999]",
        "[" + top + ",1E+2,0.5e-3,-0,12345678901234567890123]", "[" + top + "," + std::string(400, '9') + "]",
        "[" + top + ",01]", "[" + top + ",1.]", "[" + top + ",.5]", "[" + top + ",-]", "[" + top + ",+1]",
        "[" + top + ",tru]", "[" + top + ",nul]", "[" + top + ",true,false,null]", "[" + top + "/*c*/]",
        "[" + top + ",\"\\ud800\"]", "[" + top + ",\"\\udc00\"]", "[" + top + ",\"\\ud800\\u0041\"]",
        "[" + top + ",\"\\x\"]", "[" + top + ",\"\\u12G4\"]", "[" + top + ",\"a\tb\"]",
        "[" + top + ",\"\xC3\"]", "[" + top + ",\"\xC0\xAF\"]", "[" + top + ",\"\xED\xA0\x80\"]",
        "[" + top + ",\"\xF4\x90\x80\x80\"]", "[" + top + ",\"\xE2\x82\xAC\"]", "[" + top + ",{\"a\":1,}]",
        "[" + top + ",{\"a\" 1}]", "[" + top + ",{1:2}]", "[" + top + " " + top + "]", "[,]", "[]", "", " ",
        "null", "\"x\"", "{bad", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
        std::string(100000, '[') + std::string(100000, ']'),
        std::string("[") + '\0' + "]", "[\"a\\u0000b\"]"};
    for (const auto& t : texts) expect_same(t);
}

// Random edits of real lists: every text reads as nlohmann reads it.
TEST(TopCandidate, RandomEditsReadAsTheDocumentParserReads) {
    // Only the raw output of mt19937 is used, and the standard fixes that sequence, so a failing
    // text comes up again on the next run.
    std::mt19937 rng(65);
    const std::vector<std::string> pieces = {",", "]", "}", "[", "{", "\"", "\\", "\\u00e9", "\\ud83d", ":",
                                             " ", "0", "1e5", "-", ".", "null", "\xC3\xA9", "\xC3", "\"class\"",
                                             "\"taxonomy\"", "\"commonName\":\"Z\"", "\"genus\":\"X\",",
                                             "{\"taxonomy\":{\"species\":\"y\"}}", "NaN", "\xEF\xBB\xBF"};
    const std::vector<std::string> seeds = {
        kOwl, R"j([{"taxonomy":{"class":"Aves","species":"aluco"},"commonName":"Owl"}])j",
        R"j([{"commonName":"Fox","taxonomy":{"genus":"Vulpes","species":"vulpes","class":"Mammalia"}}])j"};
    for (int i = 0; i < 20000; ++i) {
        std::string t = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length, even for an empty text, so the modulus is never
            // zero. std::string allows that position: insert and replace then append, and erase
            // removes nothing. Edits work on bytes and may split a UTF-8 character, which is
            // wanted here.
            const std::size_t at = rng() % (t.size() + 1);
            switch (rng() % 3) {
                case 0: t.insert(at, pieces[rng() % pieces.size()]); break;
                case 1: t.erase(at, 1 + rng() % 4); break;
                default: t.replace(at, 1, pieces[rng() % pieces.size()]);
            }
        }
        expect_same(t);
        // One differing text is enough to look into; without the break a single fault could print
        // thousands of them.
        if (HasFailure()) break;
    }
}
