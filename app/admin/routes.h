// Maintenance routes: emptying the database and resetting acceleration.
#pragma once

#include <vector>

#include "app/http/router.h"
#include "app/admin/admin_context.h"

namespace quillo_tauri::server::admin {

// The tables POST /admin/reset empties, in this order.
const std::vector<const char*>& reset_tables();

// Empties every table of `reset_tables` that exists, in one transaction.
quillo_core::Result<> reset_database(quillo_core::db::Connection& writer);

void register_routes(Router& router, const AdminContext& state);

}  // namespace quillo_tauri::server::admin
