// The `api_runs` rows: the analysis runs outside hosts open to group the
// frames they push. Times are written from the caller's UTC clock in
// microseconds since the epoch (`make_timestamp`), never the database's
// `now()`, so that the idle rule reads the same in every time zone. Runs on
// the writer connection the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

struct ApiRunRow {
    std::string state;
    std::int64_t done = 0;  // 0 when the column is null
    std::optional<std::int64_t> total;
    std::optional<std::string> client;
    std::optional<std::string> catalog;
    bool operator==(const ApiRunRow&) const = default;
};

// Every active or paused run last seen before `bound_us` becomes "expired".
Result<> expire_idle_runs(db::Connection& conn, std::int64_t bound_us);
// A new "active" run with nothing counted, created and seen at `now_us`.
Result<> insert_api_run(db::Connection& conn, std::string_view id, std::string_view client,
                        const std::optional<std::string>& catalog, std::optional<std::int64_t> total,
                        std::int64_t now_us);
// Marks an active or paused run as seen at `now_us`.
Result<> refresh_api_run(db::Connection& conn, std::string_view id, std::int64_t now_us);
// Moves the run to `new_state` (seen at `now_us`) when it is "active", or
// "paused", as `from_active` and `from_paused` allow; otherwise nothing.
Result<> set_api_run_state(db::Connection& conn, std::string_view id, std::string_view new_state, bool from_active,
                           bool from_paused, std::int64_t now_us);
// Counts one frame in the run, whatever its state, seen at `now_us`.
Result<> count_api_run_frame(db::Connection& conn, std::string_view id, std::int64_t now_us);
// The run's row; none when there is no run of this id.
Result<std::optional<ApiRunRow>> read_api_run(db::Connection& conn, std::string_view id);

}  // namespace quillo_core::store
