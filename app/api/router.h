// The external API's route table, mounted by the server at /v1.
#pragma once

#include <functional>
#include <memory>

#include "app/api/api_context.h"
#include "app/http/router.h"

namespace quillo_tauri::server {

namespace v1_ingest {
struct IngestServices;
// Adds the routes that push work in: analysis runs, frames, metadata
// patches and deletions. Without the services (ingest_services.h) only the
// runs are registered.
Router& routes(Router& router, const v1::ApiContext& ctx, std::shared_ptr<const IngestServices> services);
}  // namespace v1_ingest

namespace v1 {

// Routes another area serves under /v1, each registered at its place in
// the table, so that this area links neither of them.
struct HandedRoutes {
    std::function<void(Router&)> thumbnail;  // GET /photos/{id}/thumbnail
    std::function<void(Router&)> sources;    // GET /sources
    std::function<void(Router&)> open;       // POST /open
    // What the ingest routes call in other areas (ingest_services.h).
    std::shared_ptr<const v1_ingest::IngestServices> ingest;
};

// The /v1 table: the ingest routes, then the API's own. Every route needs
// the installation's token, as every route that reads the user's data does.
Router router(const ApiContext& ctx, const HandedRoutes& handed);

}  // namespace v1

}  // namespace quillo_tauri::server
