// The frame every dashboard route answers through: a stored answer while it
// is valid, else one computation per key however many identical requests
// arrive meanwhile, run under the shared side of the removal gate on a
// pooled reader, serialised once and stored with the data generation it
// reflects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/home_index/home_index_context.h"
#include "app/home_index/places_sql.h"
#include "app/http/http.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

// A route's computation on the pooled reader: its value, or an error text
// (answered 500). A value marked `failed` met a failed statement: it is
// answered as it is and never stored, so the next request computes again.
using DashComputation = std::function<quillo_core::Result<DashValue>(quillo_core::db::Connection&)>;

// Answers `res` for the key of `route`, `params` and `suffix`. Runs on the
// calling thread (a blocking lane). An identical request that arrives while
// a computation runs returns at once, leaving `res` to be answered with that
// computation's result: waiters hold no lane thread, so a lane full of them
// cannot starve the leader they wait for.
void cached_read_json(const HomeIndexContext& ctx, std::string_view route, const QueryMap& params,
                      std::string_view suffix, const DashComputation& compute, const Responder& res);

// The data generation answers are stored under now, and whether an answer
// of another generation may be served now (while a batch runs or is paused,
// or background writers are busy), as cached_read_json judges them, for a
// route that keeps its answers in the same cache by itself.
std::uint64_t dashboard_generation(const HomeIndexContext& ctx);
bool dashboard_stale_allowed(const HomeIndexContext& ctx);

// The shortest decimal text that reads back as the same float, without
// exponent and without a fraction when whole: 0.5 → "0.5", 1 → "1".
std::string floor_text(float floor);

// The detection floor the dashboards count with now.
float dashboard_floor(const HomeIndexContext& ctx);
// True when the detector slot holds a model.
bool detector_loaded(const HomeIndexContext& ctx);

}  // namespace quillo_tauri::server
