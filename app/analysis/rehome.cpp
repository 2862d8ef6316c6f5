/*
 * Refiles photos from the placeholder catalog to a real one, chunk by chunk. rehome_unclassified
 * cuts the list; rehome_chunk moves the image rows first, then the marks, skips, parked keywords
 * and sessions that depend on them. Failures in the dependent steps are reported or passed over,
 * and don't undo the image move. The shared flag UNCLASSIFIED_MAY_HOLD lets later calls return
 * without touching the database once the placeholder catalog is empty.
 */
#include "app/analysis/rehome.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "core/migrations/table_rebuild.h"
#include "core/db/duckdb.h"
#include "core/store/images.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
namespace dm = quillo_core::database_migrations;

namespace {

// Builds the inside of an IN list: n = 3 gives "?,?,?". The number of marks must equal the number
// of identifiers bound by with_ids.
std::string placeholders(std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

// The bind list: the leading values, then the chunk's identifiers.
db::Params with_ids(db::Params lead, std::span<const std::string> ids) {
    for (const auto& id : ids) lead.push_back(id);
    return lead;
}

// The columns of pending_keywords copied for a moved photo: all but its
// catalog and its id, each quoted; empty when they cannot be read.
std::string pending_keyword_columns(db::Connection& conn) {
    // Reading the names from the table itself lets a newly added column be copied without a change
    // here.
    auto rows = conn.query("SELECT name FROM pragma_table_info('pending_keywords') ORDER BY cid");
    if (!rows) return {};
    auto all = rows->rows();
    if (!all) return {};
    std::string out;
    for (const auto& row : *all) {
        const std::string name = row.str(0);
        // The catalog is left out because the copy supplies the target instead, and the id because
        // copied rows take new ones.
        if (name == "catalog" || name == "id") continue;
        if (!out.empty()) out += ", ";
        out += db::quote_ident(name);
    }
    return out;
}

// Moves the parked keyword operations of the chunk: copies them under the
// target (new ids, same order), then rebuilds the table without the
// placeholder's rows. A failed rebuild leaves both copies rather than none.
void rehome_pending_keywords(db::Connection& conn, std::span<const std::string> ids, std::string_view target,
                             const std::string& in_list) {
    const std::string cols = pending_keyword_columns(conn);
    if (cols.empty()) return;
    // Parameters follow the order of the marks in the statement: target for the selected catalog
    // value, placeholder for the filter, then the identifiers.
    auto copied = conn.execute(
        fmt::format("INSERT INTO pending_keywords ({0}, catalog) SELECT {0}, ? FROM pending_keywords "
                    "WHERE catalog = ? AND lr_id IN ({1}) ORDER BY id",
                    cols, in_list),
        with_ids(db::params(target, kPlaceholderCatalog), ids));
    // When the copy failed or matched nothing, the rebuild must not run: after a failed copy it
    // would drop the only rows there are.
    if (!copied || *copied == 0) return;
    // The condition names the rows to keep, hence the NOT around the filter used by the copy.
    dm::SqlCondition keep{fmt::format("NOT (catalog = ? AND lr_id IN ({}))", in_list),
                          with_ids(db::params(kPlaceholderCatalog), ids)};
    if (auto r = dm::rebuild_table_keeping(conn, "pending_keywords", keep); !r)
        fmt::print(stderr, "[quillo] rehome pending keywords: {}\n", r.error().to_string());
}

std::uint64_t rehome_chunk(db::Connection& conn, std::span<const std::string> ids, std::string_view target) {
    const std::string in_list = placeholders(ids.size());
    auto moved = conn.execute(fmt::format("UPDATE images SET catalog = ? WHERE catalog = ? AND lr_id IN ({})", in_list),
                              with_ids(db::params(target, kPlaceholderCatalog), ids));
    // When no image row moved, the dependent tables are left alone.
    if (!moved || *moved <= 0) return 0;

    // What hangs off the photos follows them; each step is best effort.
    for (const char* table : {"keyword_live_marks", "analysis_skips"})
        quillo_core::best_effort(
            conn.execute(fmt::format("UPDATE {} SET catalog = ? WHERE catalog = ? AND lr_id IN ({})", table, in_list),
                         with_ids(db::params(target, kPlaceholderCatalog), ids)),
            fmt::format("rehome: {} not moved", table));
    rehome_pending_keywords(conn, ids, target, in_list);
    auto session_params = with_ids(db::params(target, kPlaceholderCatalog), ids);
    // The trailing value binds the last mark, the catalog compared inside NOT EXISTS.
    session_params.push_back(std::string(kPlaceholderCatalog));
    // This must follow the image update: NOT EXISTS looks for photos still under the placeholder,
    // and before the move the chunk's own photos would hold their session back. A session spread
    // over two chunks moves with the later one.
    quillo_core::best_effort(
        conn.execute(
            fmt::format("UPDATE sessions SET catalog = ? WHERE catalog = ? "
                        "AND id IN (SELECT DISTINCT session_id FROM images WHERE lr_id IN ({})) "
                        "AND NOT EXISTS (SELECT 1 FROM images i WHERE i.session_id = sessions.id AND i.catalog = ?)",
                        in_list),
            session_params),
        "rehome: sessions not moved");
    return static_cast<std::uint64_t>(*moved);
}

}  // namespace

std::uint64_t rehome_unclassified(db::Connection& conn, std::span<const std::string> lr_ids, std::string_view target) {
    if (lr_ids.empty() || target == kPlaceholderCatalog || !UNCLASSIFIED_MAY_HOLD.load()) return 0;

    std::uint64_t total = 0;
    // With a chunk of 500, 1200 identifiers are handled as 500, 500 and 200; the min keeps the
    // last span inside the list.
    for (std::size_t at = 0; at < lr_ids.size(); at += kRehomeChunk)
        total += rehome_chunk(conn, lr_ids.subspan(at, std::min(kRehomeChunk, lr_ids.size() - at)), target);

    if (total > 0)
        fmt::print(stderr, "[quillo] {} photo(s) moved from « {} » to « {} »\n", total, kPlaceholderCatalog, target);
    // The flag drops only after a successful count of zero; a failed count leaves it set, so the
    // next call tries again.
    auto left = quillo_core::store::count_images(conn, kPlaceholderCatalog);
    if (left && *left == 0) UNCLASSIFIED_MAY_HOLD.store(false);
    return total;
}

}  // namespace quillo_tauri::server
