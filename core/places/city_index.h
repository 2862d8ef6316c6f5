// The offline city index: the populated place that best names a point
// (nearest, weighted by population) and the place that carries a name.
// Cities sit in a one-degree grid, so a search looks at a few cells only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/places/city.h"

namespace quillo_core::geo {

class CityIndex {
public:
    // TAB-separated rows: name, lat, lon, country code, population. Never
    // fails: rows that cannot be read are skipped.
    static CityIndex from_tsv(std::string_view text);
    // The process-wide index over the compiled-in cities table, built by the
    // first caller (others wait) and kept until exit.
    static const CityIndex& bundled();

    CityIndex(CityIndex&&) noexcept;
    CityIndex& operator=(CityIndex&&) noexcept;
    ~CityIndex();

    // The best-scoring city within `radius_km` of the point, or nullptr.
    const City* nearest(double lat, double lon, double radius_km) const;
    // The most populous city whose folded name matches, optionally limited to
    // one country code (compared ignoring ASCII case), or nullptr.
    const City* find_by_name(std::string_view name, std::optional<std::string_view> country_code) const;

    std::size_t size() const { return size_; }

private:
    CityIndex();
    struct NameIndex;
    std::unordered_map<std::int64_t, std::vector<City>> cells_;
    std::size_t size_ = 0;
    std::unique_ptr<NameIndex> names_;  // built on first find_by_name
};

// The nearest city within 40 km, as "City" or "City, Country" when a country
// text is given and not blank.
std::optional<std::string> city_label(const CityIndex& index, std::optional<std::string_view> country, double lat,
                                      double lon);

}  // namespace quillo_core::geo
