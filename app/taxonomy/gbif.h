// The GBIF occurrence API as the species-list generator asks it: the species
// recorded in a map rectangle (one facet request), and the names of species
// keys the taxonomy does not know (concurrent species-record requests).
//
// Every request shares one deadline, so a generation never waits longer
// than one time-out in all; every answer is read up to kMaxGbifBody bytes.
// The address is https (plain http only to a loopback test server).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/models/http_get.h"
#include "core/species_lists/proposals.h"
#include "core/support/error.h"

namespace quillo_tauri::server::gbif {

inline constexpr std::string_view kUserAgent = "Quillo/1.0.1 (species list generator)";
inline constexpr std::chrono::seconds kTimeout{25};
inline constexpr std::size_t kMaxGbifBody = 16u * 1024 * 1024;
// Unmatched species keys looked up by name in one generation.
inline constexpr std::size_t kMaxNameLookups = 40;

// A client of the API at `base` (no trailing slash needed) with the
// generator's user agent and time-out.
quillo_core::Result<HttpClient> gbif_client(std::string_view base);

// The (species key, occurrence count) pairs of animals recorded present in
// the area, at most the facet limit. Fails with the transport's text, with
// "GBIF HTTP <code> <reason>" for a status outside 2xx, with the JSON
// reader's text for a body that is not JSON, or with "no facets in GBIF
// answer".
quillo_core::Result<std::vector<quillo_core::species_lists::FacetPair>> gbif_species_in_area(
    const HttpClient& client, const quillo_core::species_lists::Area& area,
    std::chrono::steady_clock::time_point deadline);

// The names of the species keys, all asked at once: "canonicalName", else
// "species", each paired with its count. A key whose request fails or whose
// answer names nothing is left out.
std::vector<std::pair<std::string, std::uint64_t>> gbif_names(
    const HttpClient& client, std::span<const quillo_core::species_lists::FacetPair> pairs,
    std::chrono::steady_clock::time_point deadline);

}  // namespace quillo_tauri::server::gbif
