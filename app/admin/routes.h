// Maintenance routes: emptying the database and resetting acceleration.
#pragma once

#include <vector>

#include "app/http/router.h"
#include "app/admin/admin_context.h"
#include "core/sync/signal.h"

namespace quillo_tauri::server::admin {

// The tables POST /admin/reset empties, in this order.
const std::vector<const char*>& reset_tables();

// Empties every table of `reset_tables` that exists and appends a "reset"
// entry to the change journal, in one transaction. The journal itself is
// kept: its sequence goes on above every entry a reader has seen, so the
// reader's next poll finds the reset and knows the revisions it holds for
// photos are void (the photos, and their revisions, start afresh).
quillo_core::Result<> reset_database(quillo_core::db::Connection& writer,
                                     quillo_core::sync::Signal& journal_writes);

void register_routes(Router& router, const AdminContext& state);

}  // namespace quillo_tauri::server::admin
