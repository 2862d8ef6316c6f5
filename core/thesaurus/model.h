// The records of the user's keyword thesaurus: a leaf as imported, its
// mapping to a species, and the JSON the thesaurus dialog exchanges.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace quillo_core::thesaurus {

// One leaf of an imported keyword tree, before mapping.
struct ThesaurusLeaf {
    std::vector<std::string> segments;  // root first, the leaf keyword last; each trimmed
    std::vector<std::string> synonyms;
    bool operator==(const ThesaurusLeaf&) const = default;
};

// The mapping state of a leaf.
enum class Status { resolved, manual, unresolved, not_species };

// How a mapping or a suggestion was found.
enum class Method { exact, normalized, sibling, spelling, manual };

std::string_view status_text(Status s);
std::optional<Status> parse_status(std::string_view text);
std::string_view method_text(Method m);
std::optional<Method> parse_method(std::string_view text);

// One species an ambiguous leaf may name.
struct Alternative {
    std::int64_t node_id = 0;
    std::string scientific;
    std::optional<std::string> form;  // trinomial of a regional form
    bool operator==(const Alternative&) const = default;
};

// A leaf with its mapping: one row of the stored thesaurus.
struct MappedLeaf {
    std::string path_key;
    std::vector<std::string> segments;
    std::vector<std::string> synonyms;
    Status status = Status::unresolved;
    std::optional<Method> method;
    std::optional<std::int64_t> node_id;
    std::optional<std::string> scientific;  // current binomial of the mapped species
    std::optional<std::string> form;        // trinomial when mapped to a subspecies
    std::optional<std::string> warning;     // "ambiguous" or "siblings_disagree"
    std::optional<std::int64_t> suggestion_node_id;
    std::optional<std::string> suggestion;
    std::optional<std::string> suggestion_form;
    std::vector<Alternative> alternatives;
    std::string source;  // "csv:<file name>" or "lrcat:<catalog name>"
    bool operator==(const MappedLeaf&) const = default;
};

// What merging a re-import with the stored thesaurus changed.
struct MergeStats {
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::uint64_t moved = 0;
    std::uint64_t kept_manual = 0;
    bool operator==(const MergeStats&) const = default;
};

// The identity of a keyword path: every segment trimmed and lower-cased
// (full Unicode), joined with "|" without escaping. Two paths with the same
// key are one keyword, as the catalog itself treats them.
std::string path_key(std::span<const std::string> segments);

// Every key present; absent values as null, empty lists as [].
nlohmann::json to_json(const Alternative& a);
nlohmann::json to_json(const MappedLeaf& leaf);
nlohmann::json to_json(const MergeStats& stats);

// Reads one leaf sent by the thesaurus dialog. `pathKey`, `segments` and
// `status` are required; the other keys default when absent and may be null
// where the value is optional; a value of the wrong type or an unknown
// status or method rejects the leaf. Unknown keys are ignored.
Result<MappedLeaf> mapped_leaf_from_json(const nlohmann::json& j);
Result<Alternative> alternative_from_json(const nlohmann::json& j);

}  // namespace quillo_core::thesaurus
