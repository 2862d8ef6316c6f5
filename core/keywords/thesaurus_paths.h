// The user's own keyword paths for a species. Where the photographer's
// keyword thesaurus maps a species (or one of its forms), those paths are
// written in place of the built-in lineage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/keywords/lineage.h"
#include "core/support/error.h"

namespace quillo_core::db {
class Connection;
}

namespace quillo_core::keywords {

// Keyword names root first, as the thesaurus stores them; two paths are the
// same when their names are equal byte for byte, in order.
using ThesaurusPath = std::vector<std::string>;

// The distinct mapped paths of the species `label` names, stored under its
// name or under its current name: with `form`, those of the bare species and
// those of that form; without, only those of the bare species. A failed
// read is an error, for callers that must not mistake it for "no paths"
// (the paths other detections of a photo keep).
Result<std::vector<ThesaurusPath>> thesaurus_paths_checked(db::Connection& conn, std::string_view label,
                                                           const std::optional<std::string>& form, TaxonomyDb* db);

// The same where a failed read may count as no paths: what is added.
std::vector<ThesaurusPath> thesaurus_paths(db::Connection& conn, std::string_view label,
                                           const std::optional<std::string>& form, TaxonomyDb* db);

// `thesaurus_paths` with the form stored on detection `id`.
std::vector<ThesaurusPath> detection_thesaurus_paths(db::Connection& conn, std::int64_t detection_id,
                                                     std::string_view label, TaxonomyDb* db);

}  // namespace quillo_core::keywords
