// Names of sources: every `catalogs` row has a unique display name.
#pragma once

#include <string>

#include "core/db/duckdb.h"

namespace quillo_tauri::server {

// The wanted name when no `catalogs` row has it, else the first free
// "<wanted> (n)" for n counting from 2. A failed lookup counts as a free
// name (the insert that follows then reports the clash). Holds no lock of
// its own: call it under the writer lock that also covers the insert.
std::string dedupe_catalog_name(quillo_core::db::Connection& conn, const std::string& wanted);

}  // namespace quillo_tauri::server
