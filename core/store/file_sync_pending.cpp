#include "core/store/file_sync_pending.h"

namespace quillo_core::store {

using db::params;

Result<> mark_file_sync_pending(db::Connection& conn, std::string_view lr_id) {
    TRY(conn.execute("INSERT INTO file_sync_pending (lr_id) SELECT ? WHERE NOT EXISTS "
                     "(SELECT 1 FROM file_sync_pending WHERE lr_id = ?)",
                     params(lr_id, lr_id)));
    return ok();
}

const std::vector<std::string>& file_road_kinds() {
    static const std::vector<std::string> kinds = {"folder", "vantor", "independent"};
    return kinds;
}

Result<std::vector<std::string>> mark_file_sync_pending_new(db::Connection& conn, std::span<const std::string> lr_ids,
                                                            std::span<const std::string> kinds) {
    std::vector<std::string> out;
    if (lr_ids.empty() || kinds.empty()) return out;
    auto rows = TRY(TRY(conn.query("INSERT INTO file_sync_pending (lr_id) SELECT DISTINCT i.lr_id FROM images i "
                                   "LEFT JOIN catalogs c ON c.name = i.catalog "
                                   "WHERE i.lr_id IN (SELECT unnest(?)) "
                                   "AND COALESCE(c.kind, 'lightroom') IN (SELECT unnest(?)) "
                                   "AND NOT EXISTS (SELECT 1 FROM file_sync_pending p WHERE p.lr_id = i.lr_id) "
                                   "RETURNING lr_id",
                                   params(db::TextList{std::vector<std::string>(lr_ids.begin(), lr_ids.end())},
                                          db::TextList{std::vector<std::string>(kinds.begin(), kinds.end())})))
                        .rows());
    for (const auto& r : rows) out.push_back(r.str(0));
    return out;
}

Result<> clear_file_sync_pending(db::Connection& conn, std::string_view lr_id) {
    TRY(conn.execute("DELETE FROM file_sync_pending WHERE lr_id = ?", params(lr_id)));
    return ok();
}

Result<bool> file_sync_is_pending(db::Connection& conn, std::string_view lr_id) {
    auto n = TRY(conn.query_i64("SELECT count(*) FROM file_sync_pending WHERE lr_id = ?", params(lr_id)));
    return n.value_or(0) > 0;
}

Result<std::vector<std::string>> file_sync_pending_ids(db::Connection& conn) {
    auto rows = TRY_CTX("read file_sync_pending",
                        TRY(conn.query("SELECT DISTINCT lr_id FROM file_sync_pending")).rows());
    std::vector<std::string> out;
    for (const auto& r : rows)
        if (auto id = r.opt_str(0)) out.push_back(std::move(*id));
    return out;
}

}  // namespace quillo_core::store
