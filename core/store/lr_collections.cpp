#include "core/store/lr_collections.h"

namespace quillo_core::store {

Result<std::vector<std::string>> lr_collection_member_ids(db::Connection& conn, std::string_view catalog,
                                                          const std::vector<std::string>& local_ids) {
    std::vector<std::string> out;
    if (local_ids.empty()) return out;
    auto rows = TRY(conn.query("SELECT m.lr_id FROM lr_collection_members m JOIN lr_collections c ON c.id = "
                               "m.collection_id WHERE c.catalog = ? AND c.lr_local_id IN (SELECT unnest(?))",
                               db::params(catalog, db::TextList{local_ids})));
    TRY(rows.for_each([&](const db::Row& r) {
        if (auto id = r.opt_str(0)) out.push_back(std::move(*id));
        return true;
    }));
    return out;
}

}  // namespace quillo_core::store
