/*
 * Builds the server's router by letting each feature area add its routes to it with the same
 * state; a second router holds the versioned image routes and is nested under /v1.
 */
#include "app/runtime/routes.h"

#include "app/admin/routes.h"
#include "app/batch/routes.h"
#include "app/review/routes.h"
#include "app/heartbeat/routes.h"
#include "app/images/routes.h"
#include "app/analysis/identify_route.h"
#include "app/settings/routes.h"
#include "app/sources/routes.h"
#include "app/sources/source_exclusions/routes.h"

namespace quillo_tauri::server {

Router build_router(const ServerState& state) {
    Router r;
    settings::add_routes(r, state);
    admin::add_routes(r, state);
    batch::add_routes(r, state);
    heartbeat::add_routes(r, state);
    images::add_routes(r, state);
    detections::add_routes(r, state);
    source::add_routes(r, state);
    source_exclusions::add_routes(r, state);
    add_identify_route(r, state);
    // Collected apart so that a single nest call gives these routes their prefix.
    Router v1;
    images::add_v1_routes(v1, state);
    r.nest("/v1", v1);
    return r;
}

}  // namespace quillo_tauri::server
