// The photos of a browse filter read once for the trip track: per photo its
// place and its species, per species the section most of its boxes vote
// for.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/browse/browse_filter.h"
#include "core/db/duckdb.h"
#include "core/review/collections/sections.h"
#include "core/support/error.h"

namespace quillo_core::browse {

struct PhotoFacts {
    // (scientific name, label), each name once, in the order first met.
    std::vector<std::pair<std::string, std::optional<std::string>>> species;
    std::optional<std::string> place;  // the first non-empty location
    bool operator==(const PhotoFacts&) const = default;
};

// Fails only when the browse rows cannot be read. Rank-level names
// ("Corvus sp.") add neither a species nor a vote.
Result<std::pair<std::unordered_map<std::string, PhotoFacts>, collections::SectionMap>> photo_facts_and_families(
    db::Connection& conn, const BrowseFilter& filter);

}  // namespace quillo_core::browse
