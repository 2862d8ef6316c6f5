// The place of a photo in SQL: the label the review grid shows, the key
// the place filters compare, and the place condition of a filter list.
//
// Every expression reads the photo table under an alias the caller names
// (our own text such as "i", never user input); filter values only ever
// travel as bind values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::collections {

// The photo's `location`, unless it is empty, a bare coordinate pair or a
// placeholder road name ("unnamed road", "route sans nom", ...), then its
// non-empty `geo_city`; NULL when neither.
std::string place_label_sql(std::string_view alias = "i");

// True when `text`, trimmed and lower-cased, is one of those placeholder
// road names: a map service's way of saying the road has none.
bool is_placeholder_place(std::string_view text);

// The same, falling back to `country` when there is no city either.
std::string place_key_sql(std::string_view alias = "i");

// One condition over the photo alias `i` for a non-empty list of place
// filters: a country name, a place key, or a place key followed by " (CC)"
// with its country code. Its placeholders take `places_match_binds(places)`.
std::string places_match_sql(const std::vector<std::string>& places);
std::vector<std::string> places_match_binds(const std::vector<std::string>& places);

}  // namespace quillo_core::collections
