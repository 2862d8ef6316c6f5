/*
 * Adjusts species candidates by how well their range fits the place of a photo. reweight scales
 * the scores by range status and brings them back to a sum of one; constrained_order sorts
 * positions by prior score and then lets present or domestic entries rise on their posterior
 * score, within limits. is_domestic is a separate name test. The functions share no state, and
 * constrained_order returns positions without moving the data.
 */
#include "core/geo_prior.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <string>
#include <tuple>

namespace quillo_core::geo_prior {

namespace {

std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Distant and unlikely keep a third of their weight and unbadged_damped about 0.577; the others
// keep it whole. The values are rounded to float before being widened, so they differ slightly
// from the exact double fractions.
double factor(GeoStatus s) {
    switch (s) {
    case GeoStatus::distant:
    case GeoStatus::unlikely: return static_cast<double>(1.0f / 3.0f);
    case GeoStatus::unbadged_damped: return static_cast<double>(static_cast<float>(1.0 / std::sqrt(3.0)));
    default: return 1.0;
    }
}

// Puts NaN after every number and treats two NaNs as equal, which keeps this a valid ordering for
// the sort.
bool greater_prior(float a, float b) {
    // A NaN never moves ahead.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

}  // namespace

bool is_domestic(std::string_view scientific_name, std::optional<std::string_view> breed) {
    std::string_view name = trim_ws(scientific_name);
    // Has to come before the list, because "Canis lupus" itself is on it and would count as
    // domestic.
    if (name.starts_with("Canis lupus") && breed && trim_ws(*breed) == "wolf") return false;
    static constexpr std::array<std::string_view, 14> kDomestic = {
        "Canis lupus", "Canis familiaris", "Felis catus", "Equus caballus", "Equus asinus",
        "Bos taurus", "Ovis aries", "Capra hircus", "Sus scrofa", "Sus domesticus",
        "Gallus gallus", "Lama glama", "Lama pacos", "Vicugna pacos"};
    return std::any_of(kDomestic.begin(), kDomestic.end(),
                       [&](std::string_view d) { return iequals_ascii(name, d); });
}

void reweight(std::vector<std::tuple<float, GeoStatus, double>>& items) {
    if (items.empty()) return;
    std::vector<double> w(items.size());
    double sum = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        float s = std::get<0>(items[i]);
        // NaN and negative scores weigh nothing. Scores 0.6 (present) and 0.3 (distant) weigh 0.6
        // and 0.1, and end as about 0.857 and 0.143.
        double base = std::isnan(s) ? 0.0 : std::max(static_cast<double>(s), 0.0);
        w[i] = base * factor(std::get<1>(items[i]));
        sum += w[i];
    }
    if (!(sum > 0) || !std::isfinite(sum)) return;
    for (std::size_t i = 0; i < items.size(); ++i) std::get<0>(items[i]) = static_cast<float>(w[i] / sum);
}

// The three vectors are read by the same position, so `posterior` and `statuses` must be at least
// as long as `prior`.
std::vector<std::size_t> constrained_order(const std::vector<float>& prior,
                                           const std::vector<float>& posterior,
                                           const std::vector<std::pair<GeoStatus, double>>& statuses) {
    std::vector<std::size_t> order(prior.size());
    std::iota(order.begin(), order.end(), 0);
    if (order.size() <= 1) return order;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return greater_prior(prior[a], prior[b]); });
    std::size_t tier_start = 0;
    // An insertion sort in which only present and domestic entries climb. An entry stops at the
    // first neighbour it does not strictly beat, so ties and NaN stay put; others can still be
    // pushed down.
    auto settle = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from + 1; k < to; ++k) {
            std::size_t j = k;
            while (j > from) {
                std::size_t cur = order[j], prev = order[j - 1];
                GeoStatus st = statuses[cur].first;
                bool may_rise = st == GeoStatus::present || st == GeoStatus::domestic;
                if (!may_rise || !(posterior[cur] > posterior[prev])) break;
                std::swap(order[j], order[j - 1]);
                --j;
            }
        }
    };
    for (std::size_t k = 1; k < order.size(); ++k) {
        float cur = prior[order[k]], prev = prior[order[k - 1]];
        // Compares neighbours, not the tier's first score: 0.9, 0.4, 0.15 stay one tier, with
        // ratios 2.25 and 2.67. Testing `cur` first avoids dividing by zero.
        bool new_tier = !(cur > 0) || (prev / cur > 3.0f);
        if (new_tier) {
            settle(tier_start, k);
            tier_start = k;
        }
    }
    settle(tier_start, order.size());
    return order;
}

}  // namespace quillo_core::geo_prior
