/*
 * Resolves a typed place and optional coordinates to one point, trying the readings in a fixed
 * order and stopping at the first that fits. The radius is checked before anything else, then
 * coordinates win over text; text alone is read as a country, as a place with its country, and
 * last as a city name. Country and city hits go through two small builders that supply the default
 * accuracy, while the coordinate branch fills in its own result. No state is kept between calls.
 */
#include "core/trips/trip_place.h"

#include <cmath>

#include <fmt/format.h>

#include "core/places/country_names.h"
#include "core/places/places.h"
#include "core/text/text.h"

namespace quillo_core::trips {

namespace {

constexpr std::int64_t kPointAccuracy = 25'000;
constexpr std::int64_t kCountryAccuracy = 500'000;

// The country comes from looking up the city's own point, not from the country typed beside it.
// The label found there is dropped because the place keeps the user's wording.
ResolvedPlace city_result(std::string_view text, const geo::City& city, std::optional<std::int64_t> accuracy,
                          const geo::GeoIndex& countries) {
    auto [label, country, code] =
        geo::label_and_country_for_point(countries.lookup(static_cast<float>(city.lat), static_cast<float>(city.lon)),
                                         std::nullopt);
    (void)label;
    return {std::string(text), city.lat, city.lon, accuracy.value_or(kPointAccuracy), country, code, Precision::city};
}

ResolvedPlace country_result(std::string place, const geo::CountryPoint& c, std::optional<std::int64_t> accuracy) {
    return {std::move(place), c.lat, c.lon, accuracy.value_or(kCountryAccuracy), c.name, c.code, Precision::country};
}

}  // namespace

std::optional<geo::CountryPoint> country_by_text(std::string_view text, const geo::GeoIndex& countries) {
    text = taxonomy::trim_unicode(text);
    // A name whose code the index cannot resolve does not end the search; the text still gets its
    // chance as a two-letter code.
    if (auto named = country_names::resolve_name(text))
        if (auto c = countries.resolve_country(named->code)) return c;
    if (text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z')
        return countries.resolve_country(text);
    return std::nullopt;
}

std::expected<ResolvedPlace, TripError> resolve_place(std::string_view text, std::optional<double> lat,
                                                      std::optional<double> lon, std::optional<double> radius_km,
                                                      const geo::GeoIndex& countries, const geo::CityIndex& cities) {
    // 1.
    text = taxonomy::trim_unicode(text);
    // 2. The radius comes first: a bad radius is named even with bad coordinates.
    std::optional<std::int64_t> accuracy;
    if (radius_km) {
        if (!std::isfinite(*radius_km) || *radius_km <= 0 || *radius_km > 20'000)
            return std::unexpected(TripError::bad_radius);
        accuracy = static_cast<std::int64_t>(std::round(*radius_km * 1000));
    }
    // 3. Coordinates.
    if (lat) {
        // A latitude needs its longitude, and the point 0, 0 is refused to within a millionth of a
        // degree on both axes.
        if (!lon || !std::isfinite(*lat) || !std::isfinite(*lon) || std::abs(*lat) > 90 || std::abs(*lon) > 180 ||
            (std::abs(*lat) < 1e-6 && std::abs(*lon) < 1e-6))
            return std::unexpected(TripError::bad_coordinates);
        auto [label, country, code] = geo::label_and_country_for_point(
            countries.lookup(static_cast<float>(*lat), static_cast<float>(*lon)),
            text.empty() ? std::nullopt : std::optional(text));
        // Without a label the point names itself: 48.85661 and 2.35222 become "48.8566, 2.3522".
        std::string place = label ? *label : fmt::format("{:.4f}, {:.4f}", *lat, *lon);
        return ResolvedPlace{std::move(place), *lat, *lon, accuracy.value_or(kPointAccuracy), country, code,
                             Precision::point};
    }
    // 4.
    if (lon) return std::unexpected(TripError::bad_coordinates);
    // 5.
    if (text.empty()) return std::unexpected(TripError::missing_place);
    // 6. The whole text is a country.
    if (auto c = country_by_text(text, countries)) return country_result(c->name, *c, accuracy);
    // 7. A place and its country: "Place (Country)" or "Place, Country".
    std::optional<std::pair<std::string_view, std::string_view>> split;
    // "Paris (France)" has 14 bytes and its bracket at 6, so the country is the 6 bytes from 7 on.
    if (auto open = text.rfind('('); open != std::string_view::npos && text.ends_with(')')) {
        split = {taxonomy::trim_unicode(text.substr(0, open)),
                 taxonomy::trim_unicode(text.substr(open + 1, text.size() - open - 2))};
    } else if (auto comma = text.rfind(','); comma != std::string_view::npos) {
        // The last comma splits, so earlier commas stay in the place half.
        split = {taxonomy::trim_unicode(text.substr(0, comma)), taxonomy::trim_unicode(text.substr(comma + 1))};
    }
    // 8. A city of that country, else the country with the text as typed.
    if (split)
        if (auto c = country_by_text(split->second, countries)) {
            if (const geo::City* city = cities.find_by_name(split->first, std::string_view(c->code)))
                return city_result(text, *city, accuracy, countries);
            // The country is known but the city is not, so the point is the country's, with the
            // wider default accuracy.
            return country_result(std::string(text), *c, accuracy);
        }
    // 9. A city of any country.
    if (const geo::City* city = cities.find_by_name(text, std::nullopt)) return city_result(text, *city, accuracy, countries);
    return std::unexpected(TripError::unknown_place);
}

}  // namespace quillo_core::trips
