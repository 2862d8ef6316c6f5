// Judging a keyword species against a box's candidates or its validated
// species, and reading candidate lists.
#include "core/keywords/keyword_check.h"

#include <map>

#include <gtest/gtest.h>

namespace {

namespace kw = quillo_core::keywords;
using kw::Agree;
using kw::Cand;
using kw::Contradicted;
using kw::Unknown;

// "Corvus oldus" is a former name of the carrion crow.
const kw::CurrentName kCurrent = [](const std::string& n) {
    // Names without an entry come back unchanged, so a species that was not renamed compares under
    // its own name.
    static const std::map<std::string, std::string> renamed{{"Corvus oldus", "Corvus corone"}};
    auto it = renamed.find(n);
    return it == renamed.end() ? n : it->second;
};

// Derives the species from the label, so the two cannot disagree: "Corvus corone (Carrion Crow)"
// gives the species "Corvus corone" and keeps the note in the label.
Cand cand(const char* label, double score) { return {kw::binomial_of(label), label, score}; }

TEST(KeywordJudge, BinomialOfAndWordCount) {
    EXPECT_EQ(kw::binomial_of("Turdus merula (Linnaeus, 1758)"), "Turdus merula");
    EXPECT_EQ(kw::binomial_of("Turdus merula merula"), "Turdus merula");
    EXPECT_EQ(kw::binomial_of("Turdus"), "Turdus");
    EXPECT_EQ(kw::binomial_of(""), "");
    // The bytes are a no-break space and an ideographic space. Both separate words as a tab does,
    // and the result is joined with one plain space.
    EXPECT_EQ(kw::binomial_of(" \xC2\xA0Turdus\t\xE3\x80\x80merula (x)"), "Turdus merula");
    // An em space separates too, and "sp." counts as a word. Two words therefore do not prove that
    // a species is named, which is why "Corvus sp." has its own cases below.
    EXPECT_EQ(kw::word_count("  Corvus \xE2\x80\x83 sp. "), 2u);
    EXPECT_EQ(kw::word_count("\t "), 0u);
}

TEST(KeywordJudge, ParseCandidatesKeepsLabelledObjectsInOrder) {
    // Blank or non-string labels and entries that are not objects drop out, while a label with an
    // unusable confidence stays with score 0. The integer 1 reads as 1.0.
    const std::vector<Cand> want = {{"Corvus corone", "Corvus corone (Carrion Crow)", 0.9},
                                    {"Pica pica", "Pica pica", 0},
                                    {"Passer domesticus", "Passer domesticus", 1.0}};
    EXPECT_EQ(kw::parse_candidates(R"([{"label":" Corvus corone (Carrion Crow) ","confidence":0.9},)"
                                   R"({"label":"  ","confidence":0.5},{"label":3},"x",null,)"
                                   R"({"label":"Pica pica","confidence":"high"},)"
                                   R"({"label":"Passer domesticus","confidence":1}])"),
              want);
    EXPECT_TRUE(kw::parse_candidates("not json").empty());
    EXPECT_TRUE(kw::parse_candidates(R"({"label":"Pica pica"})").empty());
    EXPECT_TRUE(kw::parse_candidates("").empty());
}

TEST(KeywordJudge, JudgeAgainstCandidates) {
    const Cand crow90 = cand("Corvus corone (Carrion Crow)", 0.9);
    // The first two members are the keyword species' zero-based position and score among the
    // candidates, empty when it is absent. The rest describe the top answer.
    const Contradicted by_crow90{std::nullopt, std::nullopt, "Corvus corone (Carrion Crow)", "Corvus corone", 0.9};
    struct Case {
        const char* name;
        const char* keyword;
        std::vector<Cand> candidates;
        kw::Verdict want;
    };
    // The top answer contradicts from 0.8 upwards, that value included; 0.7 is too unsure. Even
    // then the keyword species blocks the contradiction when it scores 0.1 itself, but not at
    // 0.04, where the verdict reports its position 2 instead.
    const Case cases[] = {
        {"no candidates", "Corvus frugilegus", {}, Unknown{}},
        {"a one-word keyword species", "Corvus", {crow90}, Unknown{}},
        {"the top answer names the keyword species, however unsure", "Corvus corone (Carrion Crow)",
         {cand("Corvus corone", 0.3)}, Agree{}},
        {"through the current name", "Corvus oldus", {crow90}, Agree{}},
        {"an unsure top answer", "Corvus frugilegus", {cand("Corvus corone", 0.7)}, Unknown{}},
        {"a confident other answer, keyword species absent", "Corvus frugilegus", {crow90}, by_crow90},
        {"exactly 0.8 is confident", "Corvus frugilegus", {cand("Corvus corone", 0.8)},
         Contradicted{std::nullopt, std::nullopt, "Corvus corone", "Corvus corone", 0.8}},
        {"the keyword species far down the list", "Corvus frugilegus",
         {crow90, cand("Pica pica", 0.06), cand("Corvus frugilegus (Rook)", 0.04)},
         Contradicted{2, 0.04, "Corvus corone (Carrion Crow)", "Corvus corone", 0.9}},
        {"the keyword species a serious candidate", "Corvus frugilegus", {crow90, cand("Corvus frugilegus", 0.1)},
         Unknown{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kw::judge(c.keyword, c.candidates, kCurrent), c.want);
    }
}

TEST(KeywordJudge, JudgeAgainstAValidatedSpecies) {
    struct Case {
        const char* name;
        const char* keyword;
        const char* validated;
        kw::Verdict want;
    };
    // A validated species has no candidate list, so a contradiction carries no position and the
    // score 1.0. Here the former name stands on the validated side, where the candidate test had
    // it on the keyword's side; both must resolve to the current name before they are compared.
    const Case cases[] = {
        {"another species", "Corvus frugilegus", "Corvus corone (Carrion Crow)",
         Contradicted{std::nullopt, std::nullopt, "Corvus corone (Carrion Crow)", "Corvus corone", 1.0}},
        {"the same species", "Corvus frugilegus (Rook)", "Corvus frugilegus (Rook)", Agree{}},
        {"the same through a former name", "Corvus corone", "Corvus oldus", Agree{}},
        {"a genus only, with a dot", "Corvus frugilegus", "Corvus sp.", Unknown{}},
        {"a genus only, without", "Corvus frugilegus", "Corvus sp", Unknown{}},
        {"one word", "Corvus frugilegus", "Corvus", Unknown{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kw::judge_confirmed(c.keyword, c.validated, kCurrent), c.want);
    }
}

}  // namespace
