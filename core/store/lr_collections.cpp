#include "core/store/lr_collections.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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

constexpr const char* kGoneTemp = "lr_collections_sync_gone";

using PairSet = std::unordered_map<std::string_view, std::unordered_set<std::string_view>>;

// The (collection, photo) pairs sent, each once: a collection sent twice
// keeps both of its member lists, a photo listed twice in one collection
// is one pair.
PairSet sent_pairs(std::span<const std::string> new_ids, std::span<const CollectionInput> collections) {
    PairSet sent;
    sent.reserve(collections.size());
    for (std::size_t i = 0; i < collections.size(); ++i) {
        auto& ids = sent[new_ids[i]];
        ids.reserve(ids.size() + collections[i].lr_ids.size());
        for (const auto& lr_id : collections[i].lr_ids) ids.insert(lr_id);
    }
    return sent;
}

// The catalog's stored members become the sent ones. Only the pairs that
// changed are written: a catalog synced again unchanged deletes and
// inserts nothing, where deleting and re-inserting every row would cost
// the table's indexes a removal and an insertion per member.
Result<> replace_members(db::Connection& conn, std::string_view catalog, std::span<const std::string> new_ids,
                         std::span<const CollectionInput> collections) {
    std::vector<std::pair<std::string, std::string>> stored;
    {
        // The catalog's members, and any stored under an id sent now: the
        // pairs appended below can then never meet a stored one.
        auto rows = TRY(conn.query("SELECT collection_id, lr_id FROM lr_collection_members WHERE collection_id IN "
                                   "(SELECT id FROM lr_collections WHERE catalog = ?) OR collection_id IN "
                                   "(SELECT unnest(?))",
                                   db::params(catalog, db::TextList{{new_ids.begin(), new_ids.end()}})));
        TRY(rows.for_each([&](const db::Row& r) {
            stored.emplace_back(r.str(0), r.str(1));
            return true;
        }));
    }
    PairSet sent = sent_pairs(new_ids, collections);
    // What is stored and sent again stays; what is stored only goes.
    TRY(conn.execute(std::string("DROP TABLE IF EXISTS ") + kGoneTemp));
    TRY(conn.execute(std::string("CREATE TEMP TABLE ") + kGoneTemp + " (collection_id VARCHAR, lr_id VARCHAR)"));
    std::size_t gone = 0;
    {
        auto app = TRY(db::Appender::create(conn, kGoneTemp));
        for (const auto& [collection, lr_id] : stored) {
            auto it = sent.find(collection);
            if (it != sent.end() && it->second.erase(lr_id) == 1) continue;
            TRY(app.append_row(collection, lr_id));
            ++gone;
        }
        TRY(app.close());
    }
    if (gone > 0)
        TRY(conn.execute(std::string("DELETE FROM lr_collection_members USING ") + kGoneTemp + " g WHERE " +
                         "lr_collection_members.collection_id = g.collection_id AND lr_collection_members.lr_id = "
                         "g.lr_id"));
    TRY(conn.execute(std::string("DROP TABLE ") + kGoneTemp));
    // What is left of the sent pairs is new.
    auto app = TRY(db::Appender::create(conn, "lr_collection_members"));
    for (const auto& [collection, ids] : sent)
        for (const auto& lr_id : ids) TRY(app.append_row(collection, lr_id));
    return app.close();
}

Result<SyncCounts> sync_in(db::Connection& conn, std::string_view catalog, std::span<const CollectionInput> collections) {
    std::vector<std::string> new_ids;
    new_ids.reserve(collections.size());
    for (const auto& c : collections) new_ids.push_back(std::string(catalog) + ":" + c.lr_local_id);

    // The old mirror of the catalog: its members that are not sent again
    // go (read before its collections change), and its collections that
    // are not sent again.
    TRY(replace_members(conn, catalog, new_ids, collections));
    TRY(conn.execute("DELETE FROM lr_collections WHERE catalog = ? AND id NOT IN (SELECT unnest(?))",
                         db::params(catalog, db::TextList{new_ids})));

    // One row per collection, in one statement: a collection sent twice
    // is stored as its last entry.
    std::unordered_map<std::string_view, std::size_t> last;
    last.reserve(collections.size());
    for (std::size_t i = 0; i < collections.size(); ++i) last[new_ids[i]] = i;
    db::TextList ids, local_ids, names, set_paths, kinds;
    db::IntList photo_counts;
    SyncCounts counts;
    for (std::size_t i = 0; i < collections.size(); ++i) {
        const auto& c = collections[i];
        ++counts.collections;
        counts.members += c.lr_ids.size();
        if (last.at(new_ids[i]) != i) continue;
        ids.items.push_back(new_ids[i]);
        local_ids.items.push_back(c.lr_local_id);
        names.items.push_back(c.name);
        set_paths.items.push_back(c.set_path);
        kinds.items.push_back(c.kind);
        photo_counts.items.push_back(static_cast<std::int64_t>(c.lr_ids.size()));
    }
    if (!ids.items.empty())
        TRY(conn.execute("INSERT OR REPLACE INTO lr_collections (id, catalog, lr_local_id, name, set_path, kind, "
                         "photo_count, synced_at) SELECT unnest(?), ?, unnest(?), unnest(?), unnest(?), unnest(?), "
                         "unnest(?), now()",
                         db::params(std::move(ids), catalog, std::move(local_ids), std::move(names),
                                    std::move(set_paths), std::move(kinds), std::move(photo_counts))));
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
