/*
 * Keeps the life of a run in its `state` and `last_seen` columns, each change being one UPDATE.
 * Expiry, refresh and state moves test the current state inside the WHERE, so there is no gap
 * between checking and writing. A run in another state, or an unknown id, therefore changes
 * nothing and still returns ok; a caller that needs the outcome reads it with `read_api_run`.
 */
#include "core/store/api_runs.h"

namespace quillo_core::store {

using db::params;

Result<> expire_idle_runs(db::Connection& conn, std::int64_t bound_us) {
    // The bound is strict: with `bound_us` at 1000, a run seen at 999 expires and one seen at 1000
    // stays.
    TRY(conn.execute("UPDATE api_runs SET state = 'expired' "
                     "WHERE state IN ('active', 'paused') AND last_seen < make_timestamp(?)",
                     params(bound_us)));
    return ok();
}

Result<> insert_api_run(db::Connection& conn, std::string_view id, std::string_view client,
                        const std::optional<std::string>& catalog, std::optional<std::int64_t> total,
                        std::int64_t now_us) {
    TRY(conn.execute("INSERT INTO api_runs (id, client, catalog, state, total, done, created_at, last_seen) "
                     "VALUES (?, ?, ?, 'active', ?, 0, make_timestamp(?), make_timestamp(?))",
                     params(id, client, catalog, total, now_us, now_us)));
    return ok();
}

Result<> refresh_api_run(db::Connection& conn, std::string_view id, std::int64_t now_us) {
    TRY(conn.execute("UPDATE api_runs SET last_seen = make_timestamp(?) WHERE id = ? AND state IN ('active', 'paused')",
                     params(now_us, id)));
    return ok();
}

Result<> set_api_run_state(db::Connection& conn, std::string_view id, std::string_view new_state, bool from_active,
                           bool from_paused, std::int64_t now_us) {
    if (!from_active && !from_paused) return ok();
    // Each flag switches on one branch: with only `from_active` set, a paused run fails both and
    // keeps its state and `last_seen`.
    TRY(conn.execute("UPDATE api_runs SET state = ?, last_seen = make_timestamp(?) "
                     "WHERE id = ? AND ((state = 'active' AND ?) OR (state = 'paused' AND ?))",
                     params(new_state, now_us, id, from_active, from_paused)));
    return ok();
}

Result<> count_api_run_frame(db::Connection& conn, std::string_view id, std::int64_t now_us) {
    // NULL + 1 is NULL in SQL, so without the COALESCE a run with no count would never start
    // counting. `total` is not consulted, so `done` may pass it.
    TRY(conn.execute("UPDATE api_runs SET done = COALESCE(done, 0) + 1, last_seen = make_timestamp(?) WHERE id = ?",
                     params(now_us, id)));
    return ok();
}

Result<std::optional<ApiRunRow>> read_api_run(db::Connection& conn, std::string_view id) {
    auto row = TRY(conn.query_row("SELECT state, COALESCE(done, 0), total, client, catalog FROM api_runs WHERE id = ?",
                                  params(id)));
    if (!row) return std::optional<ApiRunRow>();
    return std::optional<ApiRunRow>(ApiRunRow{row->str(0), row->i64(1), row->opt_i64(2), row->opt_str(3), row->opt_str(4)});
}

}  // namespace quillo_core::store
