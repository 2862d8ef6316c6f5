/*
 * Builds an SQL condition by pasting a checked alias in front of each column name, because a table
 * alias cannot be a bound parameter.
 */
#include "core/photo_place.h"

#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace quillo_core::photo_place {

std::string has_prior_place_sql(std::string_view alias) {
    for (std::size_t i = 0; i < alias.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(alias[i]);
        // A dot passes only in last place: "i." is accepted, "i.x" throws.
        const bool last_dot = c == '.' && i + 1 == alias.size();
        if (!(std::isalnum(c) || c == '_' || last_dot)) throw std::invalid_argument("table alias");
    }
    return fmt::format(
        "(({0}lat IS NOT NULL AND {0}lon IS NOT NULL) OR COALESCE(TRIM({0}country_code), '') <> '' OR "
        "COALESCE(TRIM({0}country), '') <> '')",
        alias);
}

}  // namespace quillo_core::photo_place
