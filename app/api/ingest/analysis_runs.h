// Analysis runs: how an outside host groups the frames it pushes, learns
// when to send and when to hold them, and ends the group. Runs live only in
// `api_runs`; a run nobody touched for 600 seconds expires at the next
// sweep. An active run is held back ("waiting", control "pause") while one
// of the application's own batches is running or paused; the application's
// batches are never held back by runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/api/api_context.h"
#include "app/api/ingest/run_body.h"
#include "app/http/http.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_tauri::server::v1_ingest {

// 16 lowercase hex digits of eight random bytes.
std::string new_run_id();

// The run's effective state and control word for its stored state. Takes
// the batch-state lock only to read the batch's status.
std::pair<std::string_view, std::string_view> effective_run(const v1::ApiContext& ctx, std::string_view stored_state);

// The run's JSON, `runId` as the caller asked for it; none when there is
// no such run or it could not be read.
std::optional<nlohmann::json> run_json(const v1::ApiContext& ctx, quillo_core::db::Connection& conn,
                                       std::string_view run_id);

// Counts one recorded frame in the run (nothing without a run id); errors
// are ignored.
void touch_run(quillo_core::db::Connection& conn, const std::optional<std::string>& run_id);
// The same, telling a failure: for a caller whose transaction must not go
// on past one.
quillo_core::Result<> count_run_frame(quillo_core::db::Connection& conn, const std::optional<std::string>& run_id);

// Expires every active or paused run idle for more than 600 seconds;
// errors are ignored. Runs before any read of a run.
void sweep_idle_runs(quillo_core::db::Connection& conn);

// The bound of the sweep for a clock reading: microseconds since the epoch
// less 600 seconds (-600 s for a clock before the epoch).
std::int64_t idle_bound_us(std::int64_t now_us);

// The handlers of POST /analysis/runs, GET /analysis/runs/{id} and
// POST /analysis/runs/{id}/{action}.
Response open_run(const v1::ApiContext& ctx, std::string_view raw_body);
Response get_run(const v1::ApiContext& ctx, std::string_view run_id);
Response run_action(const v1::ApiContext& ctx, std::string_view run_id, std::string_view action);

}  // namespace quillo_tauri::server::v1_ingest
