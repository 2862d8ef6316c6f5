// Work that must wait until what a connection wrote can be seen by others.
//
// A writer that appends rows inside its transaction and tells readers about
// them at once wakes readers that cannot see the rows yet: DuckDB shows
// them only after COMMIT. Such a writer also queues the same news here, and
// the readers are told again once the rows are visible.
#pragma once

#include <functional>

#include "core/db/duckdb.h"

namespace quillo_core::db {

// Runs `work` after the transaction open on `conn` commits, or at once when
// no transaction is open. Work queued under a key that already has work
// queued in the same transaction is dropped: it runs once per key and
// transaction, in the order the keys were first queued. A rollback (a failed
// commit included) drops everything queued. `work` must not throw: what it
// throws is logged and ignored.
void after_commit(Connection& conn, const void* key, std::function<void()> work);

}  // namespace quillo_core::db
