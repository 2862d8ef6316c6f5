#include "core/share/card_points.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/text/text.h"

namespace quillo_core::share {
namespace {

constexpr std::array<double, 6> kWeights = {0.3, 0.25, 0.1, 0.2, 0.1, 0.05};

// Limits to [0, 1]; a value that is not a number counts as 0.
double clamp01(double v) {
    if (std::isnan(v)) return 0.0;
    return std::clamp(v, 0.0, 1.0);
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// The sharpness bonus of a focus label; none for a label that is not one of
// the six known words.
std::optional<double> focus_bonus(const std::optional<std::string>& label) {
    if (!label) return std::nullopt;
    const std::string l = taxonomy::ascii_lower(taxonomy::trim_ascii(*label));
    if (l == "net" || l == "sharp") return 0.4;
    if (l == "soft" || l == "acceptable") return 0.2;
    // Kept as the product, as stored scores were computed.
    if (l == "flou" || l == "blurry") return 0.4 * 0.2;
    return std::nullopt;
}

}  // namespace

CardFacts card_points(const CardInput& in) {
    CardFacts out;
    std::array<double, 6> f{};
    auto missing = [&](std::size_t i) { out.missing.emplace_back(kCardFactorNames[i]); };

    // 0 iucn: a non-finite value is present but worth nothing.
    if (!in.iucn) missing(0);
    else f[0] = std::isfinite(*in.iucn) ? clamp01(static_cast<double>(*in.iucn)) : 0.0;

    // 1 library: one photo scores 1, 500 or more score 0.
    if (!in.library_count || *in.library_count < 1) missing(1);
    else f[1] = clamp01(1.0 - std::log(static_cast<double>(*in.library_count)) / std::log(500.0));

    // 2 country: a country holding little of the library scores high.
    if (!in.country_share) missing(2);
    else f[2] = clamp01(1.0 - *in.country_share);

    // 3 quality: aesthetics base plus a sharpness bonus.
    {
        const auto bonus = focus_bonus(in.focus_label);
        if (!in.aesthetics && !bonus) missing(3);
        else {
            double base = 0.0;
            if (in.aesthetics && std::isfinite(*in.aesthetics)) base = 0.6 * clamp01(static_cast<double>(*in.aesthetics));
            f[3] = base + bonus.value_or(0.0);
        }
    }

    // 4 size: an area of 0.36 or more scores 1.
    if (in.box_area && std::isfinite(*in.box_area) && *in.box_area > 0.0f)
        f[4] = std::min(1.0, std::sqrt(static_cast<double>(*in.box_area)) / 0.6);
    else missing(4);

    // 5 first.
    if (!in.first) missing(5);
    else f[5] = *in.first ? 1.0 : 0.0;

    double o = 0.0;
    for (std::size_t i = 0; i < 6; ++i) o += kWeights[i] * f[i];
    o = clamp01(o);
    const double earned = 10.0 * std::round(22.0 * o);
    out.points = static_cast<int>(earned) + 30;

    // Largest remainder: floor the exact shares, then hand out what is left
    // by fractional part, two passes at most, never to a zero share.
    std::array<double, 6> exact{};
    if (o > 0.0)
        for (std::size_t i = 0; i < 6; ++i) exact[i] = kWeights[i] * (f[i] * earned) / o;
    int given = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        out.parts[i] = static_cast<int>(std::floor(exact[i]));
        given += out.parts[i];
    }
    int remainder = static_cast<int>(earned) - given;
    if (remainder > 0) {
        std::array<std::size_t, 6> order{};
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return exact[a] - std::floor(exact[a]) > exact[b] - std::floor(exact[b]);
        });
        for (int step = 0; step < 12 && remainder > 0; ++step) {
            const std::size_t i = order[static_cast<std::size_t>(step) % 6];
            if (exact[i] > 0.0) {
                ++out.parts[i];
                --remainder;
            }
        }
    }

    std::array<std::size_t, 6> by_part{};
    std::iota(by_part.begin(), by_part.end(), std::size_t{0});
    std::stable_sort(by_part.begin(), by_part.end(),
                     [&](std::size_t a, std::size_t b) { return out.parts[a] > out.parts[b]; });
    for (std::size_t i : by_part)
        if (out.parts[i] > 0) out.why.emplace_back(kCardFactorNames[i]);

    out.factors = {round3(f[0]), round3(f[1]), round3(f[2]), round3(f[3]), round3(f[4]), round3(f[5])};
    return out;
}

nlohmann::json card_facts_json(const CardFacts& facts) {
    const auto& fa = facts.factors;
    nlohmann::json factors = {{"iucn", fa.iucn},       {"library", fa.library}, {"country", fa.country},
                              {"quality", fa.quality}, {"size", fa.size},       {"first", fa.first}};
    nlohmann::json parts = nlohmann::json::object();
    for (std::size_t i = 0; i < 6; ++i) parts[std::string(kCardFactorNames[i])] = facts.parts[i];
    return {{"points", facts.points},
            {"factors", std::move(factors)},
            {"parts", std::move(parts)},
            {"why", facts.why},
            {"missing", facts.missing}};
}

float share_score(std::string_view state, std::string_view shot_type, float focus_score, float rarity) {
    const std::string shot = taxonomy::ascii_lower(shot_type);
    const float framing = shot == "full" ? 0.14f : shot == "closeup" ? 0.2f : 0.06f;
    const float review = (state == "validated" || state == "overridden") ? 0.1f : 0.0f;
    auto clampf = [](float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); };
    float score = 0.45f * clampf(focus_score / 100.0f);
    score += 0.25f * clampf(rarity);
    score += framing;
    score += review;
    return score;
}

}  // namespace quillo_core::share
