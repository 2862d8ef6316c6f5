// Country names written in many ways (index names, names typed in other
// languages, with or without a code) turned into one canonical English name
// and a two-letter code, plus the folding key every accent-insensitive
// comparison of place names uses.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillo_core::db {
class Connection;
}

namespace quillo_core::country_names {

// Canonical English name and two-letter code.
struct CountryName {
    std::string name;
    std::string code;
};

// The alias table (TAB-separated code, canonical name, alias) as maps.
class NameTable {
public:
    static NameTable from_text(std::string_view text);
    // The table compiled into the program, built on first use.
    static const NameTable& bundled();

    std::optional<CountryName> resolve_name(std::string_view name) const;
    std::optional<CountryName> canonical(std::string_view name, std::optional<std::string_view> code) const;

private:
    std::unordered_map<std::string, std::string> canonical_by_code_;
    std::unordered_map<std::string, std::set<std::string>> aliases_by_code_;
    std::unordered_map<std::string, std::optional<std::string>> code_by_alias_;  // nullopt: ambiguous
};

// Trims Unicode white space, lower-cases (full Unicode mapping), removes the
// common Latin accents, unifies apostrophes and collapses white space runs.
std::string fold(std::string_view text);

// The country a name designates, by any of its aliases; nothing when the name
// is unknown or designates two countries.
std::optional<CountryName> resolve_name(std::string_view name);

// What a stored (country, code) pair should become, or nothing when it is
// already right or nothing can be decided.
std::optional<CountryName> canonical(std::string_view name, std::optional<std::string_view> code);

// Rewrites every photo's country to its canonical pair; returns the number of
// rows changed. Never fails: database errors count as no change.
std::int64_t normalize_all(db::Connection& conn);
// The same for one photo (`images.id`); returns 0 or 1.
std::int64_t normalize_photo(db::Connection& conn, std::int64_t image_id);

}  // namespace quillo_core::country_names
