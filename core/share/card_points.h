// The score of a share card: its points, the six factors behind them, the
// split of the points among the factors and the reasons shown beside the
// card; and the shareability score of one detection. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_core::share {

// The facts of one card; an absent fact that decides a factor is reported
// in `missing`.
struct CardInput {
    std::optional<std::int64_t> library_count;  // distinct photos of the species
    std::optional<double> country_share;        // share of the library in the photo's country
    std::optional<std::string> focus_label;
    std::optional<float> iucn;        // detections.iucn_rarity_score
    std::optional<float> aesthetics;  // 0..1
    std::optional<float> box_area;    // bbox_w × bbox_h
    std::optional<bool> first;        // the species' first dated photo
};

// The six factors, each in [0, 1], rounded to three decimals.
struct CardFactors {
    double iucn = 0, library = 0, country = 0, quality = 0, size = 0, first = 0;
};

// The factor names in factor order; the order decides every tie.
inline constexpr std::array<std::string_view, 6> kCardFactorNames = {"iucn",    "library", "country",
                                                                     "quality", "size",    "first"};

struct CardFacts {
    int points = 30;                  // 30 + earned, a multiple of 10 up to 250
    CardFactors factors;
    std::array<int, 6> parts{};       // earned points per factor, in factor order
    std::vector<std::string> why;     // factors with a part, largest first
    std::vector<std::string> missing; // factors whose input was absent, in factor order
};

CardFacts card_points(const CardInput& input);

// {"factors": {...}, "missing": [...], "parts": {...}, "points": n, "why": [...]}
nlohmann::json card_facts_json(const CardFacts& facts);

// The shareability of one detection: framing, review state, focus score
// (0..100, 0 when absent) and rarity (0..1). In [0.06, 1.0].
float share_score(std::string_view state, std::string_view shot_type, float focus_score, float rarity);

}  // namespace quillo_core::share
