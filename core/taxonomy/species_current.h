// The renames the taxonomy knows, kept in the application database
// (`species_current`) and in one process-wide map, so that a species is
// grouped under its current name whatever name a detection carries.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "core/taxonomy/types.h"

namespace quillo_core::species_current {

// Kingdom, phylum, class, order, family, genus, species.
using Chain = std::array<std::string, 7>;

class CurrentMap {
public:
    // Never fails: a failed read gives an empty map, an unreadable row is
    // skipped.
    static CurrentMap load(db::Connection& conn);

    // Current name, kingdom … genus of an old name.
    struct Entry {
        std::string current_name, kingdom, phylum, class_, order, family, genus;
    };
    const Entry* find(std::string_view old_name) const;
    std::vector<std::string> other_names(std::string_view name) const;
    Chain chain(Chain c) const;
    std::size_t size() const { return by_old_.size(); }

private:
    std::unordered_map<std::string, Entry> by_old_;
    std::unordered_map<std::string, std::vector<std::string>> by_current_;
};

// Rewrites `species_current` from `renames` on the writer connection; 0 when
// the table already held exactly these rows.
Result<std::size_t> refresh(db::Connection& conn, std::span<const taxonomy::RenamedSpecies> renames);

// Replaces the process-wide map (none empties it).
void install(std::optional<CurrentMap> map);
std::string current_name(std::string name);
Chain current_chain(Chain c);
std::vector<std::string> other_names(std::string_view name);

// SQL wrapping of expression `x` (the caller's own expression, never user
// text) that maps a former name to its current name.
std::string current_species_sql(std::string_view x);

}  // namespace quillo_core::species_current
