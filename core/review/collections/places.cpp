#include "core/review/collections/places.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text/text.h"

namespace quillo_core::collections {

namespace {

// A bare "lat, lon" pair that reverse geocoding left in the location.
constexpr std::string_view kCoordinatePair = "-?[0-9]{1,3}([.][0-9]+)?[ ]*,[ ]*-?[0-9]{1,3}([.][0-9]+)?";

// Road names that map services give when a road has none.
constexpr std::string_view kPlaceholderRoads =
    "'unnamed road', 'unnamed rd', 'unnamed', 'route sans nom', 'rue sans nom', 'chemin sans nom', "
    "'calle sin nombre', 'camino sin nombre', 'strada senza nome', 'via senza nome', 'rua sem nome', "
    "'unbenannte straße', 'unbenannte strasse'";

constexpr std::array<std::string_view, 13> kPlaceholderRoadList = {
    "unnamed road",     "unnamed rd",         "unnamed",           "route sans nom", "rue sans nom",
    "chemin sans nom",  "calle sin nombre",   "camino sin nombre", "strada senza nome",
    "via senza nome",   "rua sem nome",       "unbenannte straße", "unbenannte strasse"};

// The photo's own location text when it names a place, else NULL. A pair
// holds a comma: the pattern is tried on the texts that have one only, as
// a whole library of places would otherwise each go through it.
std::string meaningful_location(std::string_view a) {
    return fmt::format(
        "CASE WHEN nullif({a}.location, '') IS NULL THEN NULL "
        "WHEN contains({a}.location, ',') AND regexp_full_match(trim(coalesce({a}.location, '')), '{re}') THEN NULL "
        "WHEN lower(trim(coalesce({a}.location, ''))) IN ({roads}) THEN NULL "
        "ELSE {a}.location END",
        fmt::arg("a", a), fmt::arg("re", kCoordinatePair), fmt::arg("roads", kPlaceholderRoads));
}

bool has_country_suffix(const std::string& p) { return p.ends_with(')') && p.find(" (") != std::string::npos; }

std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += k ? ",?" : "?";
    return out;
}

}  // namespace

bool is_placeholder_place(std::string_view text) {
    const std::string folded = taxonomy::unicode_lower(taxonomy::trim_unicode(text));
    return std::find(kPlaceholderRoadList.begin(), kPlaceholderRoadList.end(), folded) != kPlaceholderRoadList.end();
}

std::string place_label_sql(std::string_view alias) {
    return fmt::format("coalesce({}, nullif({}.geo_city, ''))", meaningful_location(alias), alias);
}

std::string place_key_sql(std::string_view alias) {
    return fmt::format("coalesce({}, nullif({}.geo_city, ''), {}.country)", meaningful_location(alias), alias, alias);
}

std::string places_match_sql(const std::vector<std::string>& places) {
    const std::string all = placeholders(places.size());
    const std::string key = place_key_sql("i");
    std::size_t suffixed = 0;
    for (const auto& p : places) suffixed += has_country_suffix(p);
    if (suffixed == 0) return fmt::format("(i.country IN ({0}) OR {1} IN ({0}))", all, key);
    return fmt::format("(i.country IN ({0}) OR {1} IN ({0}) OR ({1} || ' (' || upper(i.country_code) || ')') IN ({2}))",
                       all, key, placeholders(suffixed));
}

std::vector<std::string> places_match_binds(const std::vector<std::string>& places) {
    std::vector<std::string> out(places.begin(), places.end());
    out.insert(out.end(), places.begin(), places.end());
    for (const auto& p : places)
        if (has_country_suffix(p)) out.push_back(p);
    return out;
}

}  // namespace quillo_core::collections
