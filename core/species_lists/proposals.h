// Proposed entries of a species list, from the local range cells of an
// area, from GBIF occurrence facets, or from pasted names. The taxonomy
// reads are methods of the taxonomy handle (declared with it, defined in
// proposals.cpp); this header holds the record and the pure steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/species_lists/species_lists.h"
#include "core/support/error.h"

namespace quillo_core::species_lists {

// One proposed entry.
struct Proposal {
    std::int64_t node_id = 0;
    std::string scientific_name;
    std::optional<std::string> class_;
    std::uint64_t records = 0;
    bool identifiable = false;  // the node has a classifier catalog entry
    bool operator==(const Proposal&) const = default;
};
// {"class", "identifiable", "nodeId", "records", "scientificName"}.
nlohmann::json to_json(const Proposal& p);

// A GBIF species key with its record count.
using FacetPair = std::pair<std::int64_t, std::uint64_t>;

// One proposal per node (later duplicates add their records to the first and
// are dropped), by records descending, then scientific name (bytes).
std::vector<Proposal> merge_proposals(std::vector<Proposal> proposals);

// GBIF keys looked up per statement.
inline constexpr std::size_t kGbifChunk = 1000;
// The species keys the generate route asks GBIF for.
inline constexpr std::uint64_t kGbifFacetLimit = 3000;
// The public GBIF API, used unless configuration names another address.
inline constexpr std::string_view kDefaultGbifApi = "https://api.gbif.org";

// The GBIF API's base address: the environment variable QUILLO_GBIF_API
// when set and not blank (tests point it at a server on 127.0.0.1), else the
// public API. A trailing '/' is dropped.
std::string gbif_api_base();

// The occurrence-search address asking for the species facet of animals
// recorded present in the area, without records: coordinates with exactly 4
// decimals, south,north then west,east.
std::string gbif_facet_url(std::string_view api_base, const Area& area, std::uint64_t limit);

// The (species key, count) pairs of the "speciesKey" facets of a GBIF
// answer, by count descending, then key; "no facets in GBIF answer" when
// "facets" is not an array. Malformed elements are skipped.
Result<std::vector<FacetPair>> parse_gbif_species_facet(const nlohmann::json& answer);

}  // namespace quillo_core::species_lists
