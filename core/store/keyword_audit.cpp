/*
 * Serves the keyword audit with two tolerant reads, one of detections joined to their photos and
 * one of photo ids alone. Both bind the catalog twice, once to match and once to test for the
 * empty text that turns the filter off.
 */
#include "core/store/keyword_audit.h"

namespace quillo_core::store {

Result<std::vector<AuditDetection>> audit_keyworded_detections(db::Connection& conn, std::string_view catalog) {
    auto st = TRY(conn.prepare(
        "SELECT d.validated_species, i.lr_id, d.candidates FROM detections d JOIN images i ON i.id = d.image_id "
        "WHERE d.keywords_written = TRUE AND d.validated_species IS NOT NULL AND d.validated_species <> '' "
        "AND (i.catalog = ? OR ? = '')"));
    std::vector<AuditDetection> out;
    if (!st.bind_all(db::params(catalog, catalog))) return out;
    auto rows = st.execute();
    if (!rows) return out;
    (void)rows->for_each([&](const db::Row& r) {
        // Both texts must be present to name a detection; candidates may be NULL and are passed on
        // as none.
        auto species = r.opt_str(0);
        auto lr_id = r.opt_str(1);
        if (species && lr_id) out.push_back({std::move(*species), std::move(*lr_id), r.opt_str(2)});
        return true;
    });
    return out;
}

void audit_known_photos(db::Connection& conn, std::string_view catalog, std::set<std::string>& out) {
    // The set is never cleared, so ids from earlier calls stay.
    auto rows = conn.query("SELECT lr_id FROM images WHERE catalog = ? OR ? = ''", db::params(catalog, catalog));
    if (!rows) return;
    (void)rows->for_each([&](const db::Row& r) {
        if (auto id = r.opt_str(0)) out.insert(std::move(*id));
        return true;
    });
}

}  // namespace quillo_core::store
