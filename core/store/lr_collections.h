// The plug-in's copy of a catalog's collections and their members.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// The `lr_id`s listed as members of the collections of `catalog` whose
// catalog-local ids are `local_ids`, in the order the database returns
// them (a photo in two of them comes twice).
Result<std::vector<std::string>> lr_collection_member_ids(db::Connection& conn, std::string_view catalog,
                                                          const std::vector<std::string>& local_ids);

}  // namespace quillo_core::store
