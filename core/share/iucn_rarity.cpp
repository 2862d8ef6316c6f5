#include "core/share/iucn_rarity.h"

#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace quillo_core::share {

float iucn_rarity_score(std::string_view category) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = category.find_first_not_of(ws);
    if (b == std::string_view::npos) return 0.0f;
    category = category.substr(b, category.find_last_not_of(ws) - b + 1);
    std::string up(category);
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::array<std::pair<std::string_view, float>, 7> kScores = {
        {{"LC", 0.1f}, {"NT", 0.3f}, {"VU", 0.5f}, {"EN", 0.7f}, {"CR", 0.9f}, {"EW", 1.0f}, {"EX", 1.0f}}};
    for (const auto& [code, score] : kScores)
        if (up == code) return score;
    return 0.0f;
}

}  // namespace quillo_core::share
