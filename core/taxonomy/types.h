// The records the taxonomy handle gives out, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace quillo_core::taxonomy {

// One node of the taxonomy tree, with its best English common name.
struct Taxon {
    std::int64_t id = 0;
    std::string rank;
    std::string name;
    std::optional<std::string> common;
    std::optional<std::int64_t> parent_id;
    bool operator==(const Taxon&) const = default;
};
nlohmann::json to_json(const Taxon& t);

// The seven-rank lineage of a species; `species` holds the epithet when the
// tree fills it.
struct Taxonomy {
    std::optional<std::string> kingdom, phylum, class_, order, family, genus, species;
    bool operator==(const Taxonomy&) const = default;
};
nlohmann::json to_json(const Taxonomy& t);
// Reads members by name; unknown members are ignored, missing ones absent.
Result<Taxonomy> taxonomy_from_json(const nlohmann::json& j);

// The current accepted node of one name.
struct CurrentNode {
    std::string scientific_name;
    std::optional<std::string> via_synonym;
    std::int64_t id = 0;
    bool operator==(const CurrentNode&) const = default;
};

// One common-name row as the in-memory choice reads it.
struct NameRow {
    std::string name;
    std::string source;
    std::optional<std::int32_t> source_ordinal;
    bool is_preferred = false;
    bool is_canonical = true;
};

// One row of `locales`.
struct Locale {
    std::string code;
    std::string display_name;
    std::optional<std::string> fallback_code;
    std::int64_t name_count = 0;
    bool is_core = false;
};
nlohmann::json to_json(const Locale& l);

// How a classifier label reached its node.
struct OriginDirect {};
struct OriginRenamed {
    std::string from;
};
struct OriginSplitMember {
    std::string from;
    bool tied = false;
};
struct OriginAlsoKnownAs {
    std::string target;
    std::string confidence;
};
struct OriginHomonym {
    std::vector<std::string> targets;
};
using CandidateOrigin =
    std::variant<OriginDirect, OriginRenamed, OriginSplitMember, OriginAlsoKnownAs, OriginHomonym>;
nlohmann::json to_json(const CandidateOrigin& o);

// One re-ranked candidate on a current species node.
struct ResolvedCandidate {
    std::optional<std::int64_t> catalog_id;
    std::int64_t node_id = 0;
    std::string scientific_name;
    float score = 0;
    CandidateOrigin origin;
    bool has_range = false;
    std::optional<std::string> geo_badge;
    std::optional<double> geo_km;
    bool domestic = false;
    Taxonomy taxonomy;
};
nlohmann::json to_json(const ResolvedCandidate& c);

// One member of a split, as the taxon profile lists it.
struct SplitMemberInfo {
    std::int64_t node_id = 0;
    std::string name;
    bool nominate = false;
    bool operator==(const SplitMemberInfo&) const = default;
};
nlohmann::json to_json(const SplitMemberInfo& s);

// One rename known to the taxonomy, with the current name's lineage.
struct RenamedSpecies {
    std::string old_name, current_name;
    std::string kingdom, phylum, class_, order, family, genus;
    bool operator==(const RenamedSpecies&) const = default;
};

// Distribution values.
struct RangeRun {
    std::int32_t lat = 0;
    std::int32_t lon_start = 0;
    std::int64_t cells = 0;
    bool operator==(const RangeRun&) const = default;
};
struct RangeQuality {
    std::string quality;
    std::optional<std::string> note, source;
};
struct GlobeCell {
    std::int32_t lat = 0, lon = 0;
    std::string class_;
    bool operator==(const GlobeCell&) const = default;
};
// South, north, west, east in degrees.
struct SearchBox {
    float south = 0, north = 0, west = 0, east = 0;
};

}  // namespace quillo_core::taxonomy
