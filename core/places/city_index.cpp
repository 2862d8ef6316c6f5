/*
 * Loads populated places into a one-degree grid, then finds the place that best names a point or
 * the one that carries a name. from_tsv fills the grid, nearest scans the cells that can hold a
 * match, and find_by_name adds a table of folded names on its first call. The City pointers they
 * return belong to the index and must not outlive it. city_label turns the result of nearest into
 * display text.
 */
#include "core/places/city_index.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cmath>
#include <mutex>
#include <numbers>

#include "core/places/country_names.h"
#include "core/places/bundled_tables.h"
#include "core/text/text.h"

namespace quillo_core::geo {
namespace {

constexpr double kEarthDiameterKm = 12742.0;
constexpr double kKmPerDegree = 111.32;
// One degree of a great circle on the haversine's sphere.
constexpr double kKmPerDegreeOfArc = kEarthDiameterKm / 2 * std::numbers::pi / 180.0;
constexpr double kLabelRadiusKm = 40.0;

// The row fills the upper 32 bits. The column passes through uint32_t so that a negative one does
// not spread its sign over the row: -1 becomes 0xFFFFFFFF in the lower half.
std::int64_t cell_key(std::int32_t row, std::int32_t col) {
    return (static_cast<std::int64_t>(row) << 32) | static_cast<std::uint32_t>(col);
}

// Floor as a 32-bit cell number, saturating (a wild row gets a far cell
// rather than an undefined conversion).
std::int32_t floor_i32(double v) {
    const double f = std::floor(v);
    // Written as a negation so that NaN, which fails every comparison, also ends here and never
    // reaches the cast.
    if (!(f >= static_cast<double>(INT32_MIN))) return INT32_MIN;
    if (f >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    return static_cast<std::int32_t>(f);
}

std::optional<double> parse_double(std::string_view s) {
    // from_chars does not accept a leading plus sign.
    if (s.starts_with('+')) s.remove_prefix(1);
    double v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole field must be consumed, so "48.8x" is refused rather than read as 48.8.
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
    std::uint32_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

double radians(double deg) { return deg * std::numbers::pi / 180.0; }

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
    const double p1 = radians(lat1), p2 = radians(lat2);
    const double dp = p2 - p1, dl = radians(lon2) - radians(lon1);
    const double a = std::pow(std::sin(dp / 2), 2) + std::cos(p1) * std::cos(p2) * std::pow(std::sin(dl / 2), 2);
    // Rounding can push the root slightly above 1 for opposite points, where asin would give NaN.
    return kEarthDiameterKm * std::asin(std::min(std::sqrt(a), 1.0));
}

}  // namespace

// The pointers aim into the vectors of cells_, so these must not change once the table is built.
// Moving an index hands over the map's nodes and keeps them valid.
struct CityIndex::NameIndex {
    std::once_flag once;
    std::unordered_map<std::string, std::vector<const City*>> by_name;
};

// A once_flag cannot be moved, so it sits behind a pointer to keep the index movable. A moved-from
// index has lost it and must not be searched by name.
CityIndex::CityIndex() : names_(std::make_unique<NameIndex>()) {}
CityIndex::CityIndex(CityIndex&&) noexcept = default;
CityIndex& CityIndex::operator=(CityIndex&&) noexcept = default;
CityIndex::~CityIndex() = default;

CityIndex CityIndex::from_tsv(std::string_view text) {
    CityIndex idx;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with('#') || taxonomy::trim_ascii(line).empty()) continue;
        std::string_view f[5];
        std::size_t n = 0;
        // Splits off five fields at most and ignores further columns. Four are enough; the
        // population is then 0.
        for (std::string_view rest = line; n < 5;) {
            const auto tab = rest.find('\t');
            f[n++] = rest.substr(0, tab);
            if (tab == std::string_view::npos) break;
            rest.remove_prefix(tab + 1);
        }
        if (n < 4) continue;
        const auto lat = parse_double(f[1]);
        const auto lon = parse_double(f[2]);
        // A non-finite coordinate has no cell and no distance.
        if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) continue;
        City c;
        c.name = std::string(f[0]);
        c.country_code = std::string(f[3]);
        c.lat = *lat;
        c.lon = *lon;
        c.population = n >= 5 ? parse_u32(f[4]).value_or(0) : 0;
        c.section = false;
        // Floor, not truncation, picks the cell: latitude -0.5 belongs to row -1, and nearest
        // computes its rows the same way.
        idx.cells_[cell_key(floor_i32(*lat), floor_i32(*lon))].push_back(std::move(c));
        ++idx.size_;
    }
    return idx;
}

const CityIndex& CityIndex::bundled() {
    static const CityIndex index = from_tsv(cities15000());
    return index;
}

const City* CityIndex::nearest(double lat, double lon, double radius_km) const {
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::abs(lat) > 90 || std::abs(lon) > 180) return nullptr;
    const std::int32_t row0 = floor_i32(lat);
    const std::int32_t col0 = floor_i32(lon);
    // Columns narrow toward the poles, and the floor of 1 km avoids dividing by almost nothing.
    // For a 40 km radius, latitude 60 has columns of about 56 km and needs 1 on each side;
    // latitude 80 has about 19 km and needs 3.
    const double per_col = std::max(std::cos(radians(lat)) * kKmPerDegree, 1.0);
    double cols = std::ceil(radius_km / per_col);
    if (!(cols >= 1)) cols = 1;  // also a NaN radius
    std::int32_t col_lo = col0 - static_cast<std::int32_t>(std::min(cols, 180.0));
    std::int32_t col_hi = col0 + static_cast<std::int32_t>(std::min(cols, 180.0));
    std::int32_t row_lo = row0 - 1, row_hi = row0 + 1;
    // The rows and columns above are the usual reach. A wider radius, or a
    // cap near a pole, holds cities beyond them: every city within the
    // radius lies within `reach` degrees of latitude, and within the
    // longitude span of the spherical cap (asin(sin r / cos lat)), which
    // the linear estimate above understates at high latitudes.
    if (radius_km > 0) {
        // Slightly widened, so that rounding cannot drop a city on the edge. A radius of 40 km
        // reaches about 0.36 degrees.
        const double reach = std::min(radius_km / kKmPerDegreeOfArc, 180.0) * (1 + 1e-9) + 1e-9;
        row_lo = std::min(row_lo, floor_i32(std::max(lat - reach, -90.0)));
        row_hi = std::max(row_hi, floor_i32(std::min(lat + reach, 90.0)));
        double span = 180;
        // A cap that reaches a pole touches all longitudes, so the span then stays at 180 and the
        // formula is not used.
        if (std::abs(lat) + reach < 90)
            span = std::asin(std::min(std::sin(radians(reach)) / std::cos(radians(lat)), 1.0)) * 180.0 /
                       std::numbers::pi * (1 + 1e-9) + 1e-9;
        if (span >= 180) {
            col_lo = std::min(col_lo, col0 - 180);
            col_hi = std::max(col_hi, col0 + 179);
        } else {
            col_lo = std::min(col_lo, floor_i32(lon - span));
            col_hi = std::max(col_hi, floor_i32(lon + span));
        }
    }
    // Never the same column twice, however wide the span.
    col_hi = std::min(col_hi, col_lo + 359);
    const City* best = nullptr;
    double best_score = 0;
    for (std::int32_t row = row_lo; row <= row_hi; ++row) {
        for (std::int32_t c = col_lo; c <= col_hi; ++c) {
            // Wraps across the 180th meridian into -180 to 179: column 181 becomes -179 and -181
            // becomes 179. The second addition is needed because % keeps the sign of a negative
            // operand.
            const std::int32_t col = ((c + 180) % 360 + 360) % 360 - 180;
            const auto it = cells_.find(cell_key(row, col));
            if (it == cells_.end()) continue;
            for (const auto& city : it->second) {
                const double d = haversine_km(lat, lon, city.lat, city.lon);
                if (d > radius_km) continue;
                // 2 km of slack keeps a village next door from beating a
                // large town a little farther away.
                const double score = (d + 2.0) / std::pow(std::max<double>(city.population, 1.0), 0.25);
                // The lowest score wins. A town of 160,000 at 10 km scores 12 / 20 = 0.6 and beats
                // a village of 625 at 2 km, which scores 4 / 5 = 0.8. An unknown population counts
                // as 1.
                if (!best || score < best_score) {
                    best = &city;
                    best_score = score;
                }
            }
        }
    }
    return best;
}

const City* CityIndex::find_by_name(std::string_view name, std::optional<std::string_view> country_code) const {
    // The table is built once even when several threads make the first call together; the others
    // wait for it.
    std::call_once(names_->once, [this] {
        for (const auto& [key, cities] : cells_)
            for (const auto& c : cities) names_->by_name[country_names::fold(c.name)].push_back(&c);
    });
    const auto key = country_names::fold(name);
    // A name that folds to nothing would otherwise match rows whose own names fold to nothing.
    if (key.empty()) return nullptr;
    const auto it = names_->by_name.find(key);
    if (it == names_->by_name.end()) return nullptr;
    const City* best = nullptr;
    for (const City* c : it->second) {
        if (country_code && !taxonomy::iequals_ascii(c->country_code, *country_code)) continue;
        // The first of equally populous cities is kept.
        if (!best || c->population > best->population) best = c;
    }
    return best;
}

std::optional<std::string> city_label(const CityIndex& index, std::optional<std::string_view> country, double lat,
                                      double lon) {
    const City* c = index.nearest(lat, lon, kLabelRadiusKm);
    if (!c) return std::nullopt;
    if (country) {
        const auto t = taxonomy::trim_ascii(*country);
        // The country only completes the label; it does not limit which city is found.
        if (!t.empty()) return c->name + ", " + std::string(t);
    }
    return c->name;
}

}  // namespace quillo_core::geo
