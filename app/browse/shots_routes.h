// GET and POST /browse-shots: the photo grid. The same browse parameters as
// a query string or as a JSON object of strings; a page of shots, its
// count, the number of matching photos and, on request, of species.
#pragma once

#include "app/browse/browse_context.h"
#include "app/http/router.h"
#include "core/browse/browse_filter.h"

namespace quillo_tauri::server::browse {

// Answers through `res` from a blocking task: 200 with {"shots", "count",
// "total", "species"}, the empty answer at once for an "ids" without any
// id, 400 {"error": "bad_date"} for a date bound the database cannot read,
// 500 {"error": text} when the query fails.
void browse_shots_impl(const BrowseContext& state, quillo_core::browse::Params params, Responder res);

void handle_browse_shots(const BrowseContext& state, Request& req, Responder res);
void handle_browse_shots_post(const BrowseContext& state, Request& req, quillo_core::browse::Params body,
                              Responder res);

void register_shot_routes(Router& router, const BrowseContext& state);

}  // namespace quillo_tauri::server::browse
