// The records of the common-name picker: per language of the user's
// cascade, every name the taxonomy offers for a species with its source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_core::taxonomy {

// One offered name, as stored (entities are not decoded).
struct NameOption {
    std::string name;
    std::string source;
    bool is_resolved = false;  // the picker's default name
    bool operator==(const NameOption&) const = default;
};
nlohmann::json to_json(const NameOption& o);

// One language of the picker.
struct NameGroup {
    std::string code;          // lower-cased cascade code
    std::string display_name;  // from `locales`, else the code
    std::uint32_t tier = 0;    // 1-based position in the cascade
    std::vector<NameOption> items;
    bool operator==(const NameGroup&) const = default;
};
nlohmann::json to_json(const NameGroup& g);

// The whole picker of one species.
struct NameGroups {
    std::vector<NameGroup> groups;          // one per cascade code, empty ones included
    std::vector<std::string> scientific;    // distinct synonyms, ascending
    std::optional<std::string> resolved;    // first name of the first non-empty group
    bool operator==(const NameGroups&) const = default;
};

// One alias-search answer: the species, the common name that matched the
// typed words and that name's language.
struct AliasMatch {
    std::string scientific;
    std::string matched;
    std::string language;
    bool operator==(const AliasMatch&) const = default;
};

}  // namespace quillo_core::taxonomy
