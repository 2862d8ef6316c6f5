// The source routes: POST /source/add and POST /source/scan, and the routes
// of the dropped files (see independent_routes.h). All behind the
// local token, with JSON bodies.
#pragma once

#include "app/http/router.h"
#include "app/sources/sources_context.h"

namespace quillo_tauri::server::source {

void register_routes(Router& router, const SourcesContext& state);

}  // namespace quillo_tauri::server::source
