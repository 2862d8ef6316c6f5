// The `sessions` rows: the analysis runs photos are filed under. Everything
// runs on the connection the caller holds (the writer for the writes), inside
// the caller's transaction when it opened one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::database_migrations {

// Opens a plug-in analysis session for `catalog` and returns its id, taken
// from the insert itself (never from the largest id in the table).
Result<std::int64_t> insert_session(db::Connection& conn, std::string_view catalog);

}  // namespace quillo_core::database_migrations

namespace quillo_core::store {

// Opens an analysis session of the origin `source` ("lr_plugin",
// "folder_scan", ...) for `catalog` and returns its id, taken from the
// insert itself (never from the largest id in the table).
// `photos` is the count it starts with: a session opened in the transaction
// of the photos it holds counts them at once.
Result<std::int64_t> open_session(db::Connection& conn, std::string_view catalog, std::string_view source,
                                  std::int64_t photos = 0);

// Whether the session row `id` exists; a failed read counts as no row.
bool session_exists(db::Connection& conn, std::int64_t id);

// Counts one more photo in the session `id` (nothing when it has no row).
Result<> count_session_image(db::Connection& conn, std::int64_t id);
// Counts `photos` more photos in the session `id` (nothing when it has no row).
Result<> count_session_images(db::Connection& conn, std::int64_t id, std::int64_t photos);

}  // namespace quillo_core::store

namespace quillo_core::store {

// Deletes the session `id` when no photo was counted in it; the number of
// rows deleted (0 when it holds photos or has no row).
Result<std::int64_t> delete_session_if_empty(db::Connection& conn, std::int64_t id);

}  // namespace quillo_core::store

namespace quillo_core::store {

// The analysis sessions of `catalog` (every catalog when none), newest
// start first, each {"id", "catalog", "startedAt", "detections", "photos",
// "analyzed"}: its boxes whose detector confidence is missing or at least
// `floor`, the photos holding one of them, and the photos it analysed.
Result<std::vector<nlohmann::json>> session_rows(db::Connection& conn, const std::optional<std::string>& catalog,
                                                 float floor);

}  // namespace quillo_core::store
