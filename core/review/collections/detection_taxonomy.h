// What one detection is, read alike by every grid, count and dashboard: the
// user's decision first (state, validated text, validated taxonomy), the
// classifier's top candidate second.
//
// A detection is decided when its state is exactly "validated" or
// "overridden"; for every other state its validated text and taxonomy are
// ignored. Candidates text that is not a JSON array counts as an empty list.
// The `_from` twins take the list parsed once, for callers that read a row
// several times.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/taxonomy/species_current.h"

namespace quillo_core::collections {

// Kingdom, phylum, class, order, family, genus, species; unknown ranks empty.
using TaxonomyChain = species_current::Chain;

// The candidates text parsed; anything but a JSON array gives an empty array.
nlohmann::json parse_candidates(std::string_view candidates_text);

// (class, family) of the detection: its validated taxonomy when that names
// a class; else, undecided or without validated text, the top candidate's;
// else the first candidate whose genus and epithet spell the validated
// binomial (ASCII case ignored). None when nothing names a class: a decided
// box never borrows the ranks of another species' candidate.
std::optional<std::pair<std::string, std::string>> taxonomy_ranks_for_detection_from(
    std::string_view state, const std::optional<std::string>& validated_species, const nlohmann::json& candidates,
    const std::optional<std::string>& validated_taxonomy);

// `group_for_taxon` of those ranks; the fallback (the detector's label)
// exactly as given when there are none or they name no group.
std::string group_for_detection(std::string_view state, const std::optional<std::string>& validated_species,
                                std::string_view candidates_text, std::string_view fallback,
                                const std::optional<std::string>& validated_taxonomy);
std::string group_for_detection_from(std::string_view state, const std::optional<std::string>& validated_species,
                                     const nlohmann::json& candidates, std::string_view fallback,
                                     const std::optional<std::string>& validated_taxonomy);

// The detection's chain: a decided box's validated taxonomy when it names a
// class; else a decided box's validated binomial over `top_chain` (genus and
// species replaced); else `top_chain` (the caller's reading of the top
// candidate). Always brought up to the current names.
TaxonomyChain taxonomy_chain_for_detection(std::string_view state,
                                           const std::optional<std::string>& validated_species,
                                           TaxonomyChain top_chain,
                                           const std::optional<std::string>& validated_taxonomy);

// The top candidate's class; empty when unknown. The decision is not read.
std::string class_of(std::string_view candidates_text);
std::string class_of_from(const nlohmann::json& candidates);

// (scientific name, label): the name is `binomial`; the label is the text a
// decided box's validated text holds in parentheses (trimmed, possibly
// empty), an undecided box's top common name, else the name itself.
std::pair<std::optional<std::string>, std::optional<std::string>> species_label(
    std::string_view state, const std::optional<std::string>& validated_species, std::string_view candidates_text);
std::pair<std::optional<std::string>, std::optional<std::string>> species_label_from(
    std::string_view state, const std::optional<std::string>& validated_species, const nlohmann::json& candidates);

}  // namespace quillo_core::collections
