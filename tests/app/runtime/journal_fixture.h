// The database the change-journal tests need (the real schema).
#pragma once

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_test {

// Creates `settings`, `images` (with `rev`), `detections` and `changes`
// with its sequence `changes_seq`.
quillo_core::Result<> create_journal_schema(quillo_core::db::Connection& conn);

}  // namespace quillo_test
