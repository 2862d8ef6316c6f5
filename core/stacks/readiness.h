// Whether each source's photos can take part in burst stacks as they are,
// or the source must be read again first (its metadata revision mark is
// older than the current one), or it cannot be reached.
#pragma once

#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"

namespace quillo_core::stacks {

// {"currentRev", "needsSync": {"photos", "sources"}, "sources": [...],
// "unreachable": {"photos", "sources"}}. Never fails: a failing source
// query gives no sources.
nlohmann::json readiness(db::Connection& conn);

}  // namespace quillo_core::stacks
