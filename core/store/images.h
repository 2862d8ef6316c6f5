// Creating photo and session rows. Both run on the writer connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::database_migrations {

// The `images.id` of the photo `lr_id`, creating its row when missing with
// the given values (an empty catalog is stored as NULL). On a row that
// already exists, `thumbnail_path` is filled only where it is NULL and
// `lr_path` only where it is NULL or empty; nothing else changes. A failure
// to create the row is an error.
Result<std::int64_t> insert_image(db::Connection& conn, std::int64_t session_id, std::string_view lr_id,
                                  std::optional<float> lat, std::optional<float> lon, std::string_view catalog,
                                  std::optional<std::string_view> lr_path,
                                  std::optional<std::string_view> thumbnail_path);

// Opens a plug-in analysis session for `catalog` and returns its id, taken
// from the insert itself (never from the largest id in the table).
Result<std::int64_t> insert_session(db::Connection& conn, std::string_view catalog);

}  // namespace quillo_core::database_migrations
