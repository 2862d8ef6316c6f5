// The three covers of a card: best score first, equal scores by photo id
// text in byte order, never more than three.
#include "core/home_index/species_cards_agg.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using quillo_core::home_index_agg::CoverEntry;
using quillo_core::home_index_agg::push_cover;

namespace {

std::string ids(const std::vector<CoverEntry>& covers) {
    std::string out;
    for (const auto& c : covers) out += std::string(c.lr_id) + ";";
    return out;
}

TEST(PushCover, KeepsTheThreeBestWithTiesByPhotoIdText) {
    struct Step {
        const char* lr_id;
        float score;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* want;
    };
    const Case cases[] = {
        {"fewer than three, in score order", {{"a", 1}, {"b", 3}, {"c", 2}}, "b;c;a;"},
        {"a fourth better photo pushes the third out", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, "d;c;b;"},
        {"a fourth worse photo changes nothing", {{"a", 4}, {"b", 3}, {"c", 2}, {"d", 1}}, "a;b;c;"},
        {"equal scores by id text", {{"d", 5}, {"b", 5}, {"c", 5}, {"a", 5}}, "a;b;c;"},
        {"an equal score with a larger id than the third stays out", {{"a", 5}, {"b", 5}, {"c", 5}, {"e", 5}},
         "a;b;c;"},
        // Byte order, not numbers: "10" < "9", and a prefix is smaller.
        {"byte order of ids", {{"9", 1}, {"10", 1}, {"1", 1}}, "1;10;9;"},
        {"upper case before lower case", {{"b", 1}, {"B", 1}}, "B;b;"},
        {"a higher score beats a smaller id", {{"a", 1}, {"z", 2}}, "z;a;"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> keep;  // the views point into these
        keep.reserve(c.steps.size());
        std::vector<CoverEntry> covers;
        std::uint32_t row = 0;
        for (const auto& s : c.steps) {
            keep.emplace_back(s.lr_id);
            push_cover(covers, CoverEntry{row++, keep.back(), s.score, {}});
            EXPECT_LE(covers.size(), 3u) << c.name;
        }
        EXPECT_EQ(ids(covers), c.want) << c.name;
    }
}

}  // namespace
