#include "core/store/lr_collections.h"

#include <string>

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

Result<std::int64_t> lr_collection_count(db::Connection& conn, std::string_view catalog) {
    auto n = TRY(conn.query_i64("SELECT COUNT(*) FROM lr_collections WHERE catalog = ?", db::params(catalog)));
    return n.value_or(0);
}

}  // namespace quillo_core::store

namespace quillo_core::collections {

namespace {

constexpr const char* kMembersTemp = "lr_collections_sync_members";

// The members as pairs in a temporary table: one appender run instead of
// one INSERT per member, then one INSERT OR IGNORE from it.
Result<> stage_members(db::Connection& conn, std::span<const std::string> new_ids,
                       std::span<const CollectionInput> collections) {
    TRY(conn.execute(std::string("DROP TABLE IF EXISTS ") + kMembersTemp));
    TRY(conn.execute(std::string("CREATE TEMP TABLE ") + kMembersTemp + " (collection_id VARCHAR, lr_id VARCHAR)"));
    auto app = TRY(db::Appender::create(conn, kMembersTemp));
    for (std::size_t i = 0; i < collections.size(); ++i)
        for (const auto& lr_id : collections[i].lr_ids) TRY(app.append_row(new_ids[i], lr_id));
    return app.close();
}

Result<SyncCounts> sync_in(db::Connection& conn, std::string_view catalog, std::span<const CollectionInput> collections) {
    std::vector<std::string> new_ids;
    new_ids.reserve(collections.size());
    for (const auto& c : collections) new_ids.push_back(std::string(catalog) + ":" + c.lr_local_id);

    // The old mirror of the catalog: its members go, and its collections
    // that are not sent again.
    TRY(conn.execute("DELETE FROM lr_collection_members WHERE collection_id IN "
                         "(SELECT id FROM lr_collections WHERE catalog = ?)",
                         db::params(catalog)));
    TRY(conn.execute("DELETE FROM lr_collections WHERE catalog = ? AND id NOT IN (SELECT unnest(?))",
                         db::params(catalog, db::TextList{new_ids})));

    SyncCounts counts;
    for (std::size_t i = 0; i < collections.size(); ++i) {
        const auto& c = collections[i];
        TRY(conn.execute("INSERT OR REPLACE INTO lr_collections (id, catalog, lr_local_id, name, set_path, kind, "
                             "photo_count, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, now())",
                             db::params(new_ids[i], catalog, c.lr_local_id, c.name, c.set_path, c.kind,
                                        static_cast<std::int64_t>(c.lr_ids.size()))));
        ++counts.collections;
        counts.members += c.lr_ids.size();
    }
    TRY(stage_members(conn, new_ids, collections));
    TRY(conn.execute(std::string("INSERT OR IGNORE INTO lr_collection_members (collection_id, "
                                                      "lr_id) SELECT DISTINCT collection_id, lr_id FROM ") +
                                          kMembersTemp));
    TRY(conn.execute(std::string("DROP TABLE ") + kMembersTemp));
    return counts;
}

}  // namespace

Result<SyncCounts> sync_collections(db::Connection& conn, std::string_view catalog,
                                    std::span<const CollectionInput> collections) {
    auto tx = TRY(db::Transaction::begin(conn));
    auto counts = sync_in(conn, catalog, collections);
    if (!counts) {
        tx.rollback();
        return std::unexpected(std::move(counts).error());
    }
    TRY(tx.commit());
    return counts;
}

}  // namespace quillo_core::collections
