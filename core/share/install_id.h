// This installation's id: a random version-4 UUID stored once in the
// setting `install_id`, which tells the photos and records of one
// installation apart from another's.
#pragma once

#include <optional>
#include <string>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::share {

// The stored id, or none while there is none; reads only.
std::optional<std::string> stored_install_id(db::Connection& conn);

// The stored id, created and stored first when absent. Runs on the writer
// connection, whose lock makes concurrent first calls agree on one id.
Result<std::string> install_id(db::Connection& writer);

// A new random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string new_uuid_v4();

}  // namespace quillo_core::share
