// The photo grid's filter: the browse parameters (a GET query or the text
// fields of a JSON body) read once into plain data, together with the card
// scope built from the same parameters, ready for the browse query.
//
// Nothing here touches the database; no parameter value ever becomes SQL
// text (the scope's clause carries placeholders only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/review/card_scope.h"
#include "core/review/collections/sections.h"

namespace quillo_core::browse {

using Params = std::map<std::string, std::string, std::less<>>;

// Which photos the grid lists: those holding a kept box (the default), those
// without any box, or both.
struct AnimalsFilter {
    enum Kind : std::uint8_t { With, Without, All };
    Kind kind = With;

    constexpr AnimalsFilter(Kind k = With) : kind(k) {}  // NOLINT(google-explicit-constructor)
    // Trimmed, ASCII letters lower-cased: "all", "without"; anything else
    // (absent, blank, "with", ...) is `With`.
    static AnimalsFilter parse(std::optional<std::string_view> value);
    bool operator==(const AnimalsFilter&) const = default;
};

// Sort orders of the grid.
enum class BrowseOrder : std::uint8_t { Newest = 0, Oldest = 1, Rating = 2, Rarity = 3, Best = 4 };

struct BrowseFilter {
    std::optional<std::int64_t> session;
    std::optional<std::int64_t> since_days;
    std::optional<std::size_t> limit;
    std::optional<std::int32_t> min_rating;
    std::optional<float> threshold;  // lower bound of the detector confidence
    bool keep_threshold = false;     // apply `threshold` even to an id list
    std::optional<float> iucn_min, iucn_max;
    bool identified = true;
    AnimalsFilter animals;
    std::uint8_t order = 0;  // a `BrowseOrder`
    std::vector<std::string> classes;
    std::vector<std::string> ids;
    std::vector<std::string> families;  // the scope's sections ("fams")
    std::optional<collections::SectionMap> section_map;  // filled by the route when `families` is set
    collections::GearGroupMap groups;
    std::optional<std::string> species;  // current accepted name
    std::optional<std::string> breed;    // trimmed; may be the word "none"
    std::optional<std::string> focus, color, country, country_code, place, from, to, catalog, dir, lens, camera;
    std::string scope_clause;
    quillo_tauri::server::ScopeBinds scope_binds;
    std::string det_clause;
    quillo_tauri::server::ScopeBinds det_binds;
};

// Never fails: a value that does not parse leaves its field at its default.
// `threshold` is the server's current detector threshold.
BrowseFilter build_browse_filter(const Params& params, float threshold);

}  // namespace quillo_core::browse
