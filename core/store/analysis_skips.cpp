/*
 * Stores one row per skipped photo and clears a source's rows in bulk; the insert replaces
 * nothing, so a caller keeping only the last scan must delete the source's rows first.
 */
#include "core/store/analysis_skips.h"

namespace quillo_core::store {

using db::params;

Result<> insert_analysis_skip(db::Connection& conn, const AnalysisSkip& skip) {
    TRY(conn.execute(
        "INSERT INTO analysis_skips (catalog, lr_id, reason, label, detail, at_secs) VALUES (?,?,?,?,?,?)",
        params(skip.catalog, skip.lr_id, skip.reason, skip.label, skip.detail, skip.at_secs)));
    return ok();
}

Result<> delete_analysis_skips(db::Connection& conn, std::string_view catalog) {
    TRY(conn.execute("DELETE FROM analysis_skips WHERE catalog = ?", params(catalog)));
    return ok();
}

}  // namespace quillo_core::store
