/*
 * Supplies the arithmetic of a geographic prior as functions without shared state. Place::make
 * filters coordinates, while ring and cell_key express a place in one-degree cells.
 * candidate_pairs reads stored JSON into ids and scores. The status functions give each GeoStatus
 * its weight, badge and rank; reweight applies the weights to the scores, and constrained_order
 * takes two score lists and lets the second reorder the first only within limits.
 */
#include "core/places/geo_prior.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include <nlohmann/json.hpp>

#include "core/text/text.h"

namespace quillo_core::geo_prior {

std::optional<Place> Place::make(std::optional<double> lat, std::optional<double> lon,
                                 std::optional<std::int64_t> accuracy_m) {
    if (!lat || !lon) return std::nullopt;
    double la = *lat, lo = *lon;
    // NaN has to be caught here: its comparisons with 90 and 180 are false, so the range test
    // alone would let it through.
    if (!std::isfinite(la) || !std::isfinite(lo)) return std::nullopt;
    if (std::abs(la) > 90.0 || std::abs(lo) > 180.0) return std::nullopt;
    if (std::abs(la) < 1e-6 && std::abs(lo) < 1e-6) return std::nullopt;
    return Place{accuracy_m, la, lo};
}

std::int32_t Place::ring() const {
    if (!accuracy_m || *accuracy_m <= 0) return 1;
    // 500,000 m is about 4.5 cells and gives 5; 25,000 m gives 1. Clamping before the cast keeps a
    // huge accuracy within the integer's range.
    double cells = std::ceil(static_cast<double>(*accuracy_m) / 1000.0 / 111.0);
    return static_cast<std::int32_t>(std::clamp(cells, 1.0, 12.0));
}

// floor puts -0.5 in cell -1, where a plain cast would put it in cell 0. The offset makes the
// corner (-90, -180) key 0, and (48.85, 2.35) gives 48 * 361 + 2 + 32670 = 50000. A longitude of
// exactly 180 has index 360 and still fits in its row.
std::int32_t cell_key(double lat, double lon) {
    return static_cast<std::int32_t>(std::floor(lat)) * 361 + static_cast<std::int32_t>(std::floor(lon)) + kNullCell;
}

double status_factor(GeoStatus s) {
    switch (s) {
    case GeoStatus::distant:
    case GeoStatus::unlikely: return static_cast<double>(1.0f / 3.0f);
    case GeoStatus::unbadged_damped: return static_cast<double>(static_cast<float>(1.0 / std::sqrt(3.0)));
    case GeoStatus::present:
    case GeoStatus::domestic: return 1.0;
    }
    return 1.0;
}

std::optional<std::string> status_badge(GeoStatus s) {
    switch (s) {
    case GeoStatus::present: return "present";
    case GeoStatus::distant: return "distant";
    case GeoStatus::unlikely: return "unlikely";
    case GeoStatus::domestic: return "domestic";
    case GeoStatus::unbadged_damped: return std::nullopt;
    }
    return std::nullopt;
}

bool status_keeps_km(GeoStatus s) {
    return s == GeoStatus::present || s == GeoStatus::distant || s == GeoStatus::unlikely;
}

bool status_may_rise(GeoStatus s) { return s == GeoStatus::present || s == GeoStatus::domestic; }

// Rank does not follow the factor: unbadged_damped comes last although its factor, about 0.58, is
// larger than the 0.33 of distant and unlikely.
int status_rank(GeoStatus s) {
    switch (s) {
    case GeoStatus::present:
    case GeoStatus::domestic: return 0;
    case GeoStatus::distant: return 1;
    case GeoStatus::unlikely: return 2;
    case GeoStatus::unbadged_damped: return 3;
    }
    return 3;
}

bool is_domestic(std::string_view name, std::optional<std::string_view> breed) {
    std::string_view n = taxonomy::trim_ascii(name);
    // A wolf photographed where dogs are common must stay a wild animal; the
    // breed classifier says "wolf" for it.
    if (n == "Canis lupus" && breed && taxonomy::trim_ascii(*breed) == "wolf") return false;
    static constexpr std::array<std::string_view, 14> kDomestic = {
        "Canis lupus", "Canis familiaris", "Felis catus", "Equus caballus", "Equus asinus",
        "Bos taurus",  "Ovis aries",       "Capra hircus", "Sus scrofa",    "Sus domesticus",
        "Gallus gallus", "Lama glama",     "Lama pacos",   "Vicugna pacos"};
    return std::any_of(kDomestic.begin(), kDomestic.end(),
                       [&](std::string_view d) { return taxonomy::iequals_ascii(n, d); });
}

void reweight(std::vector<std::tuple<float, GeoStatus, double>>& candidates) {
    if (candidates.empty()) return;
    std::vector<double> w(candidates.size());
    double sum = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        float s = std::get<0>(candidates[i]);
        // max(NaN, 0) is 0: a score that is not a number weighs nothing.
        double base = (std::isnan(s) || s < 0.0f) ? 0.0 : static_cast<double>(s);
        w[i] = base * status_factor(std::get<1>(candidates[i]));
        sum += w[i];
    }
    // Scores of 0.6 distant and 0.3 present weigh 0.2 and 0.3, sum to 0.5 and become 0.4 and 0.6.
    // A zero or infinite sum would make the division meaningless, so the scores stay.
    if (!std::isfinite(sum) || !(sum > 0)) return;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        std::get<0>(candidates[i]) = static_cast<float>(w[i] / sum);
}

std::vector<std::size_t> constrained_order(const std::vector<float>& base, const std::vector<float>& next,
                                           const std::vector<StatusKm>& statuses) {
    const std::size_t n = base.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    if (n <= 1) return order;

    // Stable insertion sort, highest base first. An element moves ahead only
    // past a strictly smaller value, so a NaN (never greater, never smaller)
    // leaves its pair as it is. Classifier lists are short.
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = i; j > 0 && base[order[j]] > base[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);

    // Inside one run, a present or domestic element moves ahead while its
    // re-weighted score beats the one before it; others only get pushed back.
    auto settle = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from + 1; k < to; ++k) {
            std::size_t j = k;
            while (j > from && status_may_rise(statuses[order[j]].first) && next[order[j]] > next[order[j - 1]]) {
                std::swap(order[j], order[j - 1]);
                --j;
            }
        }
    };
    std::size_t run_start = 0;
    for (std::size_t k = 1; k < n; ++k) {
        float cur = base[order[k]];
        float prev = base[order[k - 1]];
        // The positive test also guards the division. For 0.5, 0.3 and 0.05 the ratios are about
        // 1.7 and 6, so the third starts a new run and cannot pass the first two. Neighbours are
        // compared, not the run's top: 0.9, 0.4 and 0.15 stay one run.
        if (!(cur > 0.0f) || prev / cur > 3.0f) {
            // Only the closed run before k is reordered, so later cuts are still judged on the
            // classifier's order.
            settle(run_start, k);
            run_start = k;
        }
    }
    settle(run_start, n);
    return order;
}

std::optional<CandidatePairs> candidate_pairs(std::string_view candidates_json) {
    // The last argument turns exceptions off: malformed text gives a discarded value, which is not
    // an array.
    auto arr = nlohmann::json::parse(candidates_json, nullptr, false);
    if (!arr.is_array()) return std::nullopt;
    return candidate_pairs(arr);
}

CandidatePairs candidate_pairs(const nlohmann::json& arr) {
    CandidatePairs out;
    if (!arr.is_array()) return out;
    for (const auto& e : arr) {
        if (!e.is_object()) continue;
        auto cid = e.find("catalogId");
        // Integers only: a fractional id, or one beyond the signed range, is
        // no catalogue entry.
        if (cid == e.end() || !cid->is_number_integer()) continue;
        // The parser holds non-negative integers as unsigned, and the signed get below would turn
        // one above the signed maximum into a negative id.
        if (cid->is_number_unsigned() &&
            cid->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            continue;
        std::int64_t id = cid->get<std::int64_t>();
        float conf = 0;
        if (auto c = e.find("confidence"); c != e.end() && c->is_number()) conf = static_cast<float>(c->get<double>());
        // An id that occurs twice gives two pairs, in list order, while emplace keeps its first
        // name.
        out.pairs.emplace_back(id, conf);
        if (auto cn = e.find("commonName"); cn != e.end() && cn->is_string() && !cn->get_ref<const std::string&>().empty())
            out.common_names.emplace(id, cn->get<std::string>());
    }
    return out;
}

}  // namespace quillo_core::geo_prior
