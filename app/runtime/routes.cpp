#include "app/server/routes.h"

#include "app/server/admin/routes.h"
#include "app/server/batch/routes.h"
#include "app/server/detections/routes.h"
#include "app/server/heartbeat/routes.h"
#include "app/server/images/routes.h"
#include "app/server/ingest/identify_route.h"
#include "app/server/settings/routes.h"
#include "app/server/source/routes.h"
#include "app/server/source_exclusions/routes.h"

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
    Router v1;
    images::add_v1_routes(v1, state);
    r.nest("/v1", v1);
    return r;
}

}  // namespace quillo_tauri::server
