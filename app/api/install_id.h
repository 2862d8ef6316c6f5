// This installation's id as the external API answers it: a random
// version-4 UUID created once per database (setting `install_id`). Clients
// store it beside what they mirror; another id tells them they face another
// installation or a restored database.
#pragma once

#include <string>

#include "app/api/api_context.h"
#include "core/db/duckdb.h"

namespace quillo_tauri::server::v1 {

struct ApiState;

// The id, created and stored when the database holds none, on the writer
// connection. Kept in `api` for the rest of the run; an id that cannot be
// stored is logged and kept all the same, and stored by a later call.
std::string install_id(quillo_core::db::Connection& writer, ApiState& api);

// The id for a handler: the one kept in memory once the database holds it;
// else read on a pooled connection, and only when the database has none,
// made under the writer lock by `install_id`.
std::string install_id_of(const ApiContext& ctx);

}  // namespace quillo_tauri::server::v1
