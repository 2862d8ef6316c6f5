// The stored keyword thesaurus (`thesaurus_leaves`): one row per leaf of the
// photographer's keyword tree with its species mapping.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "core/thesaurus/model.h"

namespace quillo_core::store {

// Every stored leaf, ordered by path key. Unreadable column content never
// fails the read: bad JSON lists read empty, an unknown status as
// unresolved, an unknown method as absent. Only a database error fails it.
Result<std::vector<thesaurus::MappedLeaf>> load_thesaurus(db::Connection& conn);

// Replaces the whole stored thesaurus with `leaves`, in one transaction, so
// the table holds either the old or the new thesaurus. Path keys are
// recomputed from the segments; a leaf without segments, or whose path key
// an earlier leaf of the list already has, is not stored.
Result<> save_thesaurus(db::Connection& conn, std::span<const thesaurus::MappedLeaf> leaves);

// The distinct paths, sorted, of the mapped (resolved or manual) leaves of
// any of `scientific_names`: without `form`, only leaves of the bare
// species; with it, those and the leaves of that form (compared trimmed and
// lower-cased). A failed read is an error, so that a caller protecting
// keywords never mistakes it for "no paths".
Result<std::vector<std::vector<std::string>>> thesaurus_paths_for(db::Connection& conn,
                                                                   std::span<const std::string> scientific_names,
                                                                   std::optional<std::string_view> form);

}  // namespace quillo_core::store
