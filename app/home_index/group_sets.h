// Per key (a place, a time bucket) and per dashboard group, the photos that
// have a box of that group, read in one statement; and the photos of one key
// that fall in any group of the request's families list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/db/duckdb.h"
#include "core/review/card_scope.h"
#include "core/review/collections/sections.h"

namespace quillo_tauri::server {

using GroupSets =
    std::unordered_map<std::string, std::unordered_map<std::string, std::unordered_set<std::int64_t>>>;

// Every box that is not rejected, passes the floor and `extra` (appended to
// the WHERE clause as it comes, with `binds` for its placeholders and the
// relation's) puts its photo in sets[key][group]. `relation` stands after
// JOIN with alias i; `key_expr` is evaluated per box. Both are the caller's
// fixed texts, never request text. The group is the species vote's when
// `sections` holds the box's species key, else `groups`'. Never fails: a
// failed read keeps what was read before it and sets `*failed` when given.
GroupSets group_sets(quillo_core::db::Connection& conn, const quillo_core::collections::GearGroupMap& groups,
                     const quillo_core::collections::SectionMap& sections, std::string_view relation,
                     std::string_view key_expr, float threshold, std::string_view extra, const ScopeBinds& binds,
                     bool* failed = nullptr);

// The distinct photos of `key` over the sets of the listed groups.
std::size_t fams_union_len(const GroupSets& sets, std::string_view key, const std::vector<std::string>& fams);

// Per species key (with "#" and the breed of a dog's breed card when the
// scope asks for breed cards) and group, the photos of the scope's boxes
// that are not rejected and pass the floor, each box under the group the
// species vote gave its species. Empty when the families list is; never
// fails: a failed read, of the vote or of the sets, gives fewer sets and
// sets `*failed` when given.
GroupSets fams_species_sets(quillo_core::db::Connection& conn, const CardScope& scope,
                            const quillo_core::collections::GearGroupMap& groups, float threshold,
                            bool* failed = nullptr);
// The photos of every key over the sets of the listed groups; empty for an
// empty list.
std::unordered_set<std::int64_t> fams_photo_union(const GroupSets& sets, const std::vector<std::string>& fams);
std::size_t fams_distinct_from_sets(const GroupSets& sets, const std::vector<std::string>& fams);

// The identified-box condition on alias d.
inline constexpr std::string_view kIdentifiedSql =
    "(((d.candidates IS NOT NULL AND d.candidates NOT IN ('', '[]', 'null')) OR d.validated_species IS NOT NULL OR "
    "d.state IN ('validated','overridden')) AND COALESCE(d.state, '') <> 'rejected')";

}  // namespace quillo_tauri::server
