// The photos of the sessions files dropped on the application are filed
// under (source 'independent_drop'), as the interface shows the last drop.
// Every function reads on the connection the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// The `lr_id` of every photo of the source `catalog`.
Result<std::unordered_set<std::string>> catalog_lr_ids(db::Connection& conn, std::string_view catalog);

// The newest drop session of the source `catalog`; none when it has none.
Result<std::optional<std::int64_t>> newest_drop_session(db::Connection& conn, std::string_view catalog);

// Photos of session `session` with at least one box at or above the
// detector floor `floor` that counts as an identified animal.
Result<std::int64_t> session_identified_photos(db::Connection& conn, std::int64_t session, double floor);

// Photos of session `session` with at least one box at or above the
// detector floor that the insect gate held back (identified or not).
Result<std::int64_t> session_insect_held_photos(db::Connection& conn, std::int64_t session, double floor);

// The `lr_id` of the photos of session `session`, in the order they were
// stored; rows without an identifier are left out.
Result<std::vector<std::string>> session_lr_ids(db::Connection& conn, std::int64_t session);

}  // namespace quillo_core::store
