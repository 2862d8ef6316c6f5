#include "core/migrations/table_rebuild.h"

#include <unistd.h>

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/migrations/db_fatal.h"

namespace quillo_core::database_migrations {

using db::params;

namespace {

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// One line of the scan log (quillo-scan-perf.log), echoed on standard error.
void scan_line(std::string_view text) {
    std::string line = fmt::format("[quillo] {}\n", text);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    if (auto path = applog::scan_perf_log_path()) applog::append_line(*path, line, false, false);
}

struct IndexDef {
    std::string name;
    std::string sql;
};

// The user table of that name in the current database and schema (temporary
// tables of the same name are not it).
constexpr std::string_view kOwnTable =
    "database_name = current_database() AND schema_name = current_schema() AND table_name = ?";

Result<std::vector<IndexDef>> secondary_indexes(db::Connection& conn, std::string_view table) {
    auto rows = TRY(TRY(conn.query(fmt::format("SELECT index_name, sql FROM duckdb_indexes() WHERE {} "
                                               "AND sql IS NOT NULL ORDER BY index_name",
                                               kOwnTable),
                                   params(table)))
                        .rows());
    std::vector<IndexDef> out;
    for (const auto& r : rows) out.push_back({r.str(0), r.str(1)});
    return out;
}

Result<std::string> table_ddl(db::Connection& conn, std::string_view table) {
    auto ddl = TRY(conn.query_str(
        fmt::format("SELECT sql FROM duckdb_tables() WHERE {} AND NOT temporary", kOwnTable), params(table)));
    if (!ddl || ddl->empty()) return fail("no table {}", table);
    return *ddl;
}

}  // namespace

Result<std::size_t> repair_table_indexes(db::Connection& conn, std::string_view table) {
    auto indexes = TRY_CTX(fmt::format("list indexes of {}", table), secondary_indexes(conn, table));
    if (indexes.empty()) return std::size_t{0};
    // The indexes of a table no statement has touched since the database
    // opened are not loaded yet, and committing a new index beside them
    // aborts the process. A delete that matches nothing loads them.
    TRY_CTX(fmt::format("load indexes of {}", table),
            conn.exec(fmt::format("DELETE FROM {} WHERE false", db::quote_ident(table))));
    // One transaction: an index whose CREATE fails is not left dropped.
    auto tx = TRY(db::Transaction::begin(conn));
    for (const auto& ix : indexes) {
        TRY_CTX(fmt::format("drop index {}", ix.name), conn.exec("DROP INDEX " + db::quote_ident(ix.name)));
        TRY_CTX(fmt::format("recreate index {}", ix.name), conn.exec(ix.sql));
    }
    TRY_CTX(fmt::format("repair indexes of {}", table), tx.commit());
    return indexes.size();
}

Result<> rebuild_table_keeping(db::Connection& conn, std::string_view table, const SqlCondition& keep) {
    if (keep.sql.empty()) return fail("rebuild {}: empty keep condition", table);
    std::string ddl = TRY_CTX(fmt::format("rebuild {}", table), table_ddl(conn, table));
    auto indexes = TRY_CTX(fmt::format("rebuild {}: list indexes", table), secondary_indexes(conn, table));

    const std::string target = db::quote_ident(table);
    // The kept rows wait in a temporary table of this connection.
    const std::string kept_name = db::quote_ident(fmt::format("quillo_rebuild_{}", table));
    const std::string kept = "temp.main." + kept_name;

    // Inside a caller's transaction the rebuild joins it, so that it commits
    // (or rolls back) with the caller's other writes.
    std::optional<db::Transaction> own;
    if (!conn.in_transaction()) own.emplace(TRY_CTX(fmt::format("rebuild {}", table), db::Transaction::begin(conn)));
    auto step = [&](std::string_view what, Result<> r) -> Result<> {
        if (!r) return std::unexpected(std::move(r).error().context(fmt::format("rebuild {}: {}", table, what)));
        return ok();
    };
    auto run = [&](std::string_view sql, const db::Params& p = {}) -> Result<> {
        auto r = conn.execute(sql, p);
        if (!r) return std::unexpected(std::move(r).error());
        return ok();
    };
    TRY(step("copy kept rows",
             run(fmt::format("CREATE OR REPLACE TEMP TABLE {} AS SELECT * FROM {} WHERE ({})", kept_name,
                             target, keep.sql),
                 keep.params)));
    TRY(step("drop table", conn.exec("DROP TABLE " + target)));
    // The table's own DDL brings back its columns, defaults and constraints.
    TRY(step("recreate table", conn.exec(ddl)));
    TRY(step("restore rows", conn.exec(fmt::format("INSERT INTO {} SELECT * FROM {}", target, kept))));
    for (const auto& ix : indexes) TRY(step(fmt::format("recreate index {}", ix.name), conn.exec(ix.sql)));
    TRY(step("drop copy", conn.exec("DROP TABLE " + kept)));
    if (own) TRY(step("commit", own->commit()));
    return ok();
}

Result<> prune_detections(db::Connection& conn, const SqlCondition& remove, const SqlCondition& keep) {
    auto start = std::chrono::steady_clock::now();
    auto deleted = conn.execute(fmt::format("DELETE FROM detections WHERE ({})", remove.sql), remove.params);
    if (deleted) {
        scan_line(fmt::format("prune_detections: DELETE {} rows in {}ms", *deleted, elapsed_ms(start)));
        return ok();
    }
    applog::durable(fmt::format("prune_detections: DELETE failed after {}ms ({}) — falling back to the full rebuild",
                                elapsed_ms(start), deleted.error().to_string()));
    // A failed DELETE usually means damaged indexes: have the next start repair them.
    note_db_fatal("prune_detections");
    return rebuild_table_keeping(conn, "detections", keep);
}

Result<> rebuild_images_keeping(db::Connection& conn, const SqlCondition& keep) {
    return rebuild_table_keeping(conn, "images", keep);
}

}  // namespace quillo_core::database_migrations
