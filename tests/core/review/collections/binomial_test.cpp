/*
 * Checks how a detection gets its scientific name and how a conservation category becomes a rarity
 * score. A validated or overridden box is named by its decision text, and other boxes, or a blank
 * decision, by the first candidate's genus and epithet. The two functions share nothing.
 */
#include "core/review/collections/binomial.h"

#include <gtest/gtest.h>

#include "core/share/iucn_rarity.h"

using quillo_core::collections::binomial;

TEST(Binomial, DecisionFirstThenTopCandidate) {
    // The j delimiter is needed because the label ends in a parenthesis and a quote, which would
    // close a plain raw string.
    const std::string fox =
        R"j([{"label":"Vulpes vulpes (Red Fox)","taxonomy":{"genus":"Vulpes","species":"vulpes"}},)j"
        R"j({"label":"Canis lupus","taxonomy":{"genus":"Canis","species":"lupus"}}])j";
    struct Case {
        const char* name;
        const char* state;
        std::optional<std::string> validated;
        std::string candidates;
        std::optional<std::string> want;
    };
    // "  (x)" is blank once cut at the parenthesis, so the fox answers. The epithet can stand
    // alone, but a genus without an epithet gives no name.
    for (const auto& c : std::vector<Case>{
             {"validated text before the parenthesis", "validated", " Canis lupus (Dog) ", fox, "Canis lupus"},
             {"overridden", "overridden", "Felis catus", fox, "Felis catus"},
             {"undecided box ignores the text", "to_review", "Felis catus", fox, "Vulpes vulpes"},
             {"blank decision falls to the candidate", "validated", "  (x)", fox, "Vulpes vulpes"},
             {"no genus: epithet alone", "to_review", std::nullopt, R"j([{"taxonomy":{"species":"sp"}}])j", "sp"},
             {"empty genus", "to_review", std::nullopt, R"j([{"taxonomy":{"genus":"","species":"sp"}}])j", "sp"},
             {"no species member", "to_review", std::nullopt, R"j([{"taxonomy":{"genus":"Aus"}}])j", std::nullopt},
             {"empty species", "to_review", std::nullopt, R"j([{"taxonomy":{"genus":"Aus","species":""}}])j",
              std::nullopt},
             {"not an array", "to_review", std::nullopt, "nonsense", std::nullopt},
             {"empty list", "to_review", std::nullopt, "[]", std::nullopt},
         }) {
        EXPECT_EQ(binomial(c.state, c.validated, c.candidates), c.want) << c.name;
    }
}

TEST(IucnRarity, CategoryTable) {
    using quillo_core::share::iucn_rarity_score;
    struct Case {
        const char* category;
        float score;
    };
    // Blanks and letter case are ignored, but the whole code must match: "CRX" scores 0, as do
    // unknown and empty categories.
    for (const auto& c : std::vector<Case>{{"LC", 0.1f}, {"NT", 0.3f}, {"VU", 0.5f}, {"EN", 0.7f}, {" cr ", 0.9f},
                                           {"EW", 1.0f}, {"ex", 1.0f}, {"NE", 0.0f}, {"DD", 0.0f}, {"", 0.0f},
                                           {"CRX", 0.0f}}) {
        EXPECT_EQ(iucn_rarity_score(c.category), c.score) << c.category;
    }
}
