/*
 * Scores a category by exact match against a small table after trimming and upper-casing: " vu "
 * gives 0.5, while "VU D1" matches nothing and gives 0.
 */
#include "core/share/iucn_rarity.h"

#include <array>
#include <string>
#include <utility>

#include "core/text/text.h"

namespace quillo_core::share {

float iucn_rarity_score(std::string_view category) {
    const std::string up = taxonomy::ascii_upper(taxonomy::trim_ascii(category));
    static constexpr std::array<std::pair<std::string_view, float>, 7> kScores = {
        {{"LC", 0.1f}, {"NT", 0.3f}, {"VU", 0.5f}, {"EN", 0.7f}, {"CR", 0.9f}, {"EW", 1.0f}, {"EX", 1.0f}}};
    for (const auto& [code, score] : kScores)
        if (up == code) return score;
    return 0.0f;
}

}  // namespace quillo_core::share
