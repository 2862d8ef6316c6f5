/*
 * Carries the need for an index repair from one run to the next through a marker file.
 * note_db_fatal writes it, and repair_indexes_if_marked looks for it at the same path, rebuilds
 * table by table and deletes it last. Only the marker's existence matters here; its text is not
 * read back. Failures go to the durable log and the StartRepair result, not to the caller as
 * errors.
 */
#include "core/migrations/db_fatal.h"

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/support/config.h"
#include "core/migrations/table_rebuild.h"

namespace quillo_core::database_migrations {

namespace fs = std::filesystem;

namespace {

Result<std::vector<std::string>> tables_with_indexes(db::Connection& conn) {
    // DISTINCT names a table once however many indexes it has, since the repair works on whole
    // tables.
    auto rows = TRY(TRY(conn.query("SELECT DISTINCT table_name FROM duckdb_indexes() WHERE database_name = "
                                   "current_database() AND schema_name = current_schema() AND sql IS NOT NULL "
                                   "ORDER BY table_name"))
                        .rows());
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.str(0));
    return out;
}

}  // namespace

fs::path repair_marker_path(const fs::path& data_dir) { return data_dir / ".repair-indexes"; }

void note_db_fatal(std::string_view route) { note_db_fatal(config::resolve_data_dir(), route); }

void note_db_fatal(const fs::path& data_dir, std::string_view route) {
    fs::path marker = repair_marker_path(data_dir);
    // A failed write is only logged; without the marker, the next start skips the repair.
    auto written = write_file_atomic(marker, fmt::format("{} {}\n", applog::utc_timestamp(), route));
    if (!written)
        applog::durable(fmt::format("note_db_fatal: marqueur {} non écrit ({}) — la réparation au démarrage n'aura "
                                    "pas lieu",
                                    marker.string(), written.error().to_string()));
}

StartRepair repair_indexes_if_marked(db::Connection& conn, const fs::path& data_dir) {
    StartRepair out;
    fs::path marker = repair_marker_path(data_dir);
    std::error_code ec;
    // The error_code overload does not throw; a failed lookup counts as no marker.
    if (!fs::exists(marker, ec)) return out;
    out.marker_found = true;

    auto start = std::chrono::steady_clock::now();
    auto tables = tables_with_indexes(conn);
    if (!tables) {
        applog::durable(fmt::format("repair at start: index list unreadable ({}); marker kept",
                                    tables.error().to_string()));
        return out;
    }

    bool all_ok = true;
    for (const auto& table : *tables) {
        auto n = repair_table_indexes(conn, table);
        if (!n) {
            // One failing table does not stop the others, but it is enough to keep the marker.
            all_ok = false;
            applog::durable(fmt::format("repair at start: indexes of {} not rebuilt ({})", table,
                                        n.error().to_string()));
            continue;
        }
        out.indexes += *n;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!all_ok) {
        applog::durable(fmt::format("repair at start: {} index(es) rebuilt in {}ms, some failed; marker kept",
                                    out.indexes, ms));
        return out;
    }
    // Removed only after every rebuild succeeded, so a crash before this point leaves the marker
    // for the next start. With no indexed tables the loop does nothing and the marker is removed
    // too.
    fs::remove(marker, ec);
    if (ec) {
        applog::durable(fmt::format("repair at start: {} index(es) rebuilt in {}ms; marker {} not removed ({})",
                                    out.indexes, ms, marker.string(), ec.message()));
        return out;
    }
    // Set only once the marker is gone: if the removal fails, repaired stays false although the
    // indexes were rebuilt, and the next start repeats the work.
    out.repaired = true;
    applog::durable(fmt::format("repair at start: {} index(es) rebuilt in {} table(s) in {}ms", out.indexes,
                                tables->size(), ms));
    return out;
}

}  // namespace quillo_core::database_migrations
