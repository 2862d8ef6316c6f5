/*
 * Chooses the place that names a photo's point, and turns a country lookup into a label, a country
 * and a code. pick_place measures the distance from the point to each candidate once, then tries
 * its rules in a fixed order and returns the first hit: a close small place when the point is
 * outside every town, then three scored searches that differ in size and reach. The result points
 * into the caller's candidates and lives no longer than they do. No state is kept between calls.
 */
#include "core/places/places.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "core/text/text.h"

namespace quillo_core::geo {

namespace {

constexpr std::uint32_t kLargePlace = 15'000;

// Great-circle distance in km on a sphere of diameter 12,742 km.
double haversine_km(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kRad = std::numbers::pi / 180.0;
    double p1 = lat1 * kRad, p2 = lat2 * kRad;
    double dp = (lat2 - lat1) * kRad, dl = (lon2 - lon1) * kRad;
    double a = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    // Rounding can push the root just above 1 for opposite points of the globe, where asin would
    // give NaN.
    return 12742.0 * std::asin(std::min(std::sqrt(a), 1.0));
}

// Lower is better. The 2 km added keep population in play at distance 0, and the fourth root damps
// it: 8 km from 10,000 people gives 10 / 10 = 1, while 3 km from a single person gives 5. A
// population of 0 counts as 1, which avoids a division by zero.
double score(double d, std::uint32_t population) {
    return (d + 2.0) / std::pow(static_cast<double>(std::max<std::uint32_t>(population, 1)), 0.25);
}

// The lowest score among candidates passing `keep`; earlier wins ties.
template <class Keep>
const City* best_scored(std::span<const City> cands, std::span<const double> dist, Keep keep) {
    const City* best = nullptr;
    double best_score = 0;
    for (std::size_t i = 0; i < cands.size(); ++i) {
        if (!keep(cands[i], dist[i])) continue;
        double s = score(dist[i], cands[i].population);
        if (!best || s < best_score) {
            best = &cands[i];
            best_score = s;
        }
    }
    return best;
}

}  // namespace

const City* pick_place(std::span<const City> candidates, double lat, double lon) {
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::abs(lat) > 90.0 || std::abs(lon) > 180.0) return nullptr;
    std::vector<double> dist;
    dist.reserve(candidates.size());
    for (const auto& c : candidates) dist.push_back(haversine_km(lat, lon, c.lat, c.lon));

    // Inside a town (a disc holding its population at 4,000 inhabitants per
    // km²), a district or village next door does not win by proximity alone.
    bool urban = false;
    for (std::size_t i = 0; i < candidates.size() && !urban; ++i) {
        const auto& c = candidates[i];
        if (c.population < kLargePlace) continue;
        // 15,000 inhabitants give a radius of about 1.1 km, a million about 8.9 km.
        double radius = std::sqrt(static_cast<double>(c.population) / (4000.0 * std::numbers::pi));
        urban = dist[i] <= radius;
    }
    if (!urban) {
        const City* close = nullptr;
        double close_d = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const auto& c = candidates[i];
            // Written as a negated test so that a NaN distance is dropped too.
            if (c.population == 0 || c.section || !(dist[i] <= 3.0)) continue;
            if (!close || dist[i] < close_d) {
                close = &c;
                close_d = dist[i];
            }
        }
        if (close) return close;
    }
    // Each search runs when the one before found nothing, so a large place 14 km away beats a
    // village 4 km away.
    if (auto* p = best_scored(candidates, dist,
                              [](const City& c, double d) { return c.population >= kLargePlace && d <= 15.0; }))
        return p;
    if (auto* p = best_scored(candidates, dist, [](const City&, double d) { return d <= 15.0; })) return p;
    return best_scored(candidates, dist,
                       [](const City& c, double d) { return c.population >= kLargePlace && d <= 40.0; });
}

std::string place_label(const City& place, std::optional<std::string_view> country) {
    std::string_view c = country ? taxonomy::trim_unicode(*country) : std::string_view();
    if (c.empty()) return place.name;
    return place.name + ", " + std::string(c);
}

std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>
label_and_country_for_point(const GeoResult& result, std::optional<std::string_view> location) {
    std::optional<std::string> code;
    if (!result.code.empty() && result.code != "XX") code = result.code;
    std::optional<std::string> country;
    if (!result.country.empty()) country = result.country;
    std::optional<std::string> label;
    std::string_view loc = location ? taxonomy::trim_unicode(*location) : std::string_view();
    if (!loc.empty()) label = std::string(loc);
    else label = country;
    return {label, country, code};
}

}  // namespace quillo_core::geo
