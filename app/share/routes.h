// The sharing routes of the interface.
#pragma once

#include "app/http/router.h"
#include "app/share/share_state.h"

namespace quillo_tauri::server::share_routes {

// GET /recap?year=: {"stats", "year"}; 400 "missing year" / "bad year",
// 500 with the database's message.
void handle_recap(const ShareState& state, Request& req, Responder res);

// GET /share/top?session=&limit=: {"count", "shots"}; 500 with the
// database's message.
void handle_top(const ShareState& state, Request& req, Responder res);

// Also the image export (share_export.h) and the subject cut-out
// (share_subject.h).
void register_routes(Router& router, const ShareState& state);

}  // namespace quillo_tauri::server::share_routes
