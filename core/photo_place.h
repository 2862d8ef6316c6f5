// Whether a photo has a place of its own, as SQL.
#pragma once

#include <string>
#include <string_view>

namespace quillo_core::photo_place {

// The condition, over the columns of `alias` (for example "i."), that the
// photo has coordinates (both lat and lon), a country code or a country.
// `alias` is our own text, never user input: identifier characters and a
// final dot only (anything else is a programmer error and throws).
std::string has_prior_place_sql(std::string_view alias);

}  // namespace quillo_core::photo_place
