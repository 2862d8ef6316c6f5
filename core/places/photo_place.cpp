#include "core/places/photo_place.h"

#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "core/places/city_index.h"
#include "core/places/country_index.h"
#include "core/places/country_names.h"
#include "core/text/text.h"

namespace quillo_core::photo_place {

namespace {

bool is_text_or_null(const db::Row& row, std::size_t col) {
    return row.is_null(col) || std::holds_alternative<std::string>(row.at(col));
}

}  // namespace

std::string has_prior_place_sql(std::string_view a) {
    // The alias is ours, never user input: identifier characters and a final
    // dot only, so the text can never change what the statement does.
    for (std::size_t i = 0; i < a.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(a[i]);
        const bool last_dot = c == '.' && i + 1 == a.size();
        if (!(std::isalnum(c) || c == '_' || last_dot)) throw std::invalid_argument("table alias");
    }
    return fmt::format("(({0}lat IS NOT NULL AND {0}lon IS NOT NULL) OR nullif(trim({0}country_code), '') IS NOT NULL "
                       "OR nullif(trim({0}country), '') IS NOT NULL)",
                       a);
}

std::string prior_place_columns(std::string_view a) {
    return fmt::format("{0}lat, {0}lon, {0}location_accuracy_m, {0}country_code, {0}country, {0}location", a);
}

Result<PlaceFacts> PlaceFacts::from_row(const db::Row& row, std::size_t first) {
    if (row.size() < first + 6) return fail("place columns missing from the row");
    PlaceFacts f;
    auto number = [&](std::size_t col, std::optional<double>& out) -> Result<> {
        if (row.is_null(col)) return ok();
        out = row.opt_f64(col);
        if (!out) return fail("place column {} is not a number", col);
        return ok();
    };
    TRY(number(first, f.lat));
    TRY(number(first + 1, f.lon));
    if (!row.is_null(first + 2)) {
        f.accuracy_m = row.opt_i64(first + 2);
        if (!f.accuracy_m) return fail("place column {} is not an integer", first + 2);
    }
    for (std::size_t k = 3; k < 6; ++k)
        if (!is_text_or_null(row, first + k)) return fail("place column {} is not a text", first + k);
    f.country_code = row.opt_str(first + 3);
    f.country = row.opt_str(first + 4);
    f.location = row.opt_str(first + 5);
    return f;
}

std::string_view precision_name(Precision p) {
    switch (p) {
        case Precision::point: return "point";
        case Precision::city: return "city";
        case Precision::country: return "country";
    }
    return "point";
}

std::optional<PriorPlace> prior_place(const PlaceFacts& facts, const geo::GeoIndex* countries,
                                      const geo::CityIndex& cities) {
    // 1. The photo's own coordinates.
    if (auto own = geo_prior::Place::make(facts.lat, facts.lon, facts.accuracy_m))
        return PriorPlace{*own, Precision::point};
    // 2. Without the country index nothing else can be placed.
    if (!countries) return std::nullopt;
    auto text = [](const std::optional<std::string>& s) {
        return s ? taxonomy::trim_unicode(*s) : std::string_view();
    };
    // 3. The country: a stored code can be stale after the name was edited,
    // so the code the name designates wins over one that disagrees.
    std::optional<std::string> code;
    if (std::string_view name = text(facts.country); !name.empty())
        if (auto named = country_names::resolve_name(name)) code = named->code;
    if (!code)
        if (std::string_view stored = text(facts.country_code); !stored.empty())
            code = taxonomy::ascii_upper(stored);
    if (!code) return std::nullopt;
    // 4. A code the index does not know places nothing.
    auto country = countries->resolve_country(*code);
    if (!country) return std::nullopt;
    // 5. The city its location names within that country.
    if (std::string_view loc = text(facts.location); !loc.empty())
        if (const geo::City* city = cities.find_by_name(loc, std::string_view(country->code))) {
            auto p = geo_prior::Place::make(city->lat, city->lon, 25'000);
            if (!p) return std::nullopt;
            return PriorPlace{*p, Precision::city};
        }
    // 6. Else the country's interior point.
    auto p = geo_prior::Place::make(country->lat, country->lon, 500'000);
    if (!p) return std::nullopt;
    return PriorPlace{*p, Precision::country};
}

}  // namespace quillo_core::photo_place
