// Rows of `catalogs`, the registered photo sources, as other areas read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

struct CatalogRow {
    std::string path;  // empty when none is stored
    std::string kind;  // "lightroom" when none is stored
};

// The source registered under exactly `name`, or none.
Result<std::optional<CatalogRow>> catalog_row(db::Connection& conn, std::string_view name);

// Whether a source kind is a Lightroom Classic catalog: every kind but the
// other sources' own ("apple", "folder", "google", "lrcloud",
// "independent", "vantor"); an empty or unknown kind counts as one.
bool is_lightroom_kind(std::string_view kind);

}  // namespace quillo_core::store
