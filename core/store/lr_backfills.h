// The rows the catalogs' date and place repairs read and write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// (name, path) of every Lightroom Classic catalog with a path, in the order
// the database returns them.
Result<std::vector<std::pair<std::string, std::string>>> lightroom_catalog_paths(db::Connection& conn);

// The photos of `catalog` without a capture date.
Result<std::vector<std::string>> photos_without_capture(db::Connection& conn, std::string_view catalog);
// The photos of `catalog` whose place was not set by hand.
Result<std::vector<std::string>> photos_not_placed_by_hand(db::Connection& conn, std::string_view catalog);

// Sets the capture date of one photo from a timestamp text where it has
// none and the text reads as a timestamp; the number of rows changed.
Result<std::int64_t> fill_capture_date(db::Connection& conn, std::string_view lr_id, std::string_view catalog,
                                       std::string_view time);

}  // namespace quillo_core::store
