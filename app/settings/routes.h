// GET and POST /settings, over the keys the subsystems registered.
#pragma once

#include <memory>

#include "app/http/router.h"
#include "core/db/gate.h"

namespace quillo_core::database_migrations {
class SettingsRegistry;
}

namespace quillo_tauri::server {
class BlockingPool;
}

namespace quillo_tauri::server::settings {

// The routes read through `read_pool` and write through `writer`, on
// `blocking`; each handler keeps what it was given alive.
void register_routes(Router& router, std::shared_ptr<quillo_core::database_migrations::SettingsRegistry> registry,
                     std::shared_ptr<quillo_core::db::ReadPool> read_pool, std::shared_ptr<quillo_core::db::WriterDb> writer,
                     std::shared_ptr<BlockingPool> blocking);

}  // namespace quillo_tauri::server::settings
