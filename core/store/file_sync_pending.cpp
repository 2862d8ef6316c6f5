/*
 * Keeps the list of photos that owe file writes, with a mark number on each row drawn from one
 * sequence. A caller holds the mark it was given or has read, does its work, and then clears the
 * row only if the mark is unchanged, so a marking made in between survives. No function here opens
 * a transaction, so those that run several statements are atomic only inside one the caller holds.
 */
#include "core/store/file_sync_pending.h"

#include <algorithm>
#include <set>

namespace quillo_core::store {

using db::params;

Result<> mark_file_sync_pending(db::Connection& conn, std::string_view lr_id) {
    // For an unlisted photo this changes no row and the insert below adds it; for a listed one it
    // moves the mark on and the insert then finds the row and adds nothing. In the opposite order
    // a new row would draw two numbers.
    TRY(conn.execute("UPDATE file_sync_pending SET mark = nextval('file_sync_mark_seq') WHERE lr_id = ?",
                     params(lr_id)));
    TRY(conn.execute("INSERT INTO file_sync_pending (lr_id, mark) SELECT ?, nextval('file_sync_mark_seq') "
                     "WHERE NOT EXISTS (SELECT 1 FROM file_sync_pending WHERE lr_id = ?)",
                     params(lr_id, lr_id)));
    return ok();
}

const std::vector<std::string>& file_road_kinds() {
    // 'lightroom' is not among these, and a photo whose catalog has no row or no kind is treated
    // as 'lightroom' by the marking query, so passing this list leaves such photos unmarked.
    static const std::vector<std::string> kinds = {"folder", "vantor", "independent"};
    return kinds;
}

Result<std::vector<NewPendingMark>> mark_file_sync_pending_new(db::Connection& conn,
                                                               std::span<const std::string> lr_ids,
                                                               std::span<const std::string> kinds) {
    std::vector<NewPendingMark> out;
    if (lr_ids.empty() || kinds.empty()) return out;
    const auto ids = db::TextList{std::vector<std::string>(lr_ids.begin(), lr_ids.end())};
    const auto kind_list = db::TextList{std::vector<std::string>(kinds.begin(), kinds.end())};
    // The photos not listed yet are added first, each with its mark; only
    // the others, listed before, then need their marks moved on (for a
    // photo or a batch that was not listed, that is no statement at all).
    auto rows = TRY(TRY(conn.query("INSERT INTO file_sync_pending (lr_id, mark) "
                                   "SELECT lr_id, nextval('file_sync_mark_seq') FROM ("
                                   "SELECT DISTINCT i.lr_id FROM images i "
                                   "LEFT JOIN catalogs c ON c.name = i.catalog "
                                   "WHERE i.lr_id IN (SELECT unnest(?)) "
                                   "AND COALESCE(c.kind, 'lightroom') IN (SELECT unnest(?)) "
                                   "AND NOT EXISTS (SELECT 1 FROM file_sync_pending p WHERE p.lr_id = i.lr_id)) "
                                   "RETURNING lr_id, mark",
                                   params(ids, kind_list)))
                        .rows());
    std::set<std::string, std::less<>> added;
    for (const auto& r : rows) added.insert(r.str(0));
    db::TextList listed_before;
    // What remains is not only photos listed before but also unknown ids and photos of other
    // kinds, which is why the update repeats the kind filter. With a new, b listed and c of
    // another kind, `added` is {a}, this list is {b, c}, and only b gets a new mark.
    for (const auto& id : lr_ids)
        if (!added.contains(id)) listed_before.items.push_back(id);
    if (!listed_before.items.empty())
        TRY(conn.execute("UPDATE file_sync_pending SET mark = nextval('file_sync_mark_seq') "
                         "WHERE lr_id IN (SELECT i.lr_id FROM images i LEFT JOIN catalogs c ON c.name = i.catalog "
                         "WHERE i.lr_id IN (SELECT unnest(?)) AND COALESCE(c.kind, 'lightroom') IN (SELECT unnest(?)))",
                         params(listed_before, kind_list)));
    // These marks are still current after the update, because it was given only ids that are not
    // in `added`.
    for (const auto& r : rows) out.push_back({r.str(0), r.i64(1)});
    return out;
}

Result<> clear_file_sync_pending(db::Connection& conn, std::string_view lr_id) {
    // Deletes whatever the mark is, so a marking made since the caller last looked is lost too;
    // the conditional variants below keep it.
    TRY(conn.execute("DELETE FROM file_sync_pending WHERE lr_id = ?", params(lr_id)));
    return ok();
}

Result<PendingMark> file_sync_pending_mark(db::Connection& conn, std::string_view lr_id) {
    // An aggregate without GROUP BY yields a row even for an unlisted photo: count 0 and a null
    // maximum. A null mark alone therefore does not mean unlisted, and `listed` has to be taken
    // from the count.
    auto row = TRY(conn.query_row("SELECT count(*), max(mark) FROM file_sync_pending WHERE lr_id = ?", params(lr_id)));
    PendingMark out;
    if (!row) return out;
    out.listed = row->i64(0) > 0;
    out.mark = row->opt_i64(1);
    return out;
}

Result<bool> clear_file_sync_pending_if(db::Connection& conn, std::string_view lr_id, const PendingMark& seen) {
    // If 7 was seen and the row now holds 9, nothing is deleted. IS NOT DISTINCT FROM treats two
    // nulls as equal, so a row without a number can be cleared too, which a plain = would never
    // do. The `listed` guard keeps an unlisted sighting, whose mark is also empty, from matching
    // such a row.
    if (seen.listed)
        TRY(conn.execute("DELETE FROM file_sync_pending WHERE lr_id = ? AND "
                         "(SELECT max(mark) FROM file_sync_pending WHERE lr_id = ?) IS NOT DISTINCT FROM ?",
                         params(lr_id, lr_id, seen.mark)));
    // Asks the list again instead of using the deleted count, so a photo that was not listed at
    // all answers true.
    return !TRY(file_sync_is_pending(conn, lr_id));
}

Result<std::vector<std::string>> clear_file_sync_pending_marks(
    db::Connection& conn, std::span<const std::pair<std::string, PendingMark>> marks) {
    std::vector<std::string> off;
    std::vector<const std::pair<std::string, PendingMark>*> listed;
    // Entries seen as unlisted are dropped here and never appear in the answer, whereas the
    // single-photo function can answer true for them.
    for (const auto& m : marks)
        if (m.second.listed) listed.push_back(&m);
    if (listed.size() == 1) {
        // At most one row per photo: a deleted row leaves the photo off the list.
        const auto& [lr_id, seen] = *listed.front();
        const auto n = TRY(conn.execute("DELETE FROM file_sync_pending WHERE lr_id = ? AND "
                                        "(SELECT max(mark) FROM file_sync_pending WHERE lr_id = ?) IS NOT DISTINCT "
                                        "FROM ?",
                                        params(lr_id, lr_id, seen.mark)));
        if (n > 0) off.push_back(lr_id);
        return off;
    }
    // Many photos in one statement for each chunk: each statement DuckDB
    // runs costs about as much as the deletion itself. Every photo's
    // marking is compared with the list as it stood before the statement.
    constexpr std::size_t kChunk = 500;
    // 1200 listed photos run as 500, 500 and 200; with none listed the loop does not run and the
    // answer is empty.
    for (std::size_t at = 0; at < listed.size(); at += kChunk) {
        const std::size_t end = std::min(listed.size(), at + kChunk);
        std::string sql = "DELETE FROM file_sync_pending WHERE lr_id IN (SELECT v.lr_id FROM (VALUES ";
        db::Params bound;
        for (std::size_t i = at; i < end; ++i) {
            // Each pair adds two placeholders, bound just below in the same order, id and then
            // mark. The casts give the columns their types even where a mark is null.
            sql += i > at ? ", (?::VARCHAR, ?::BIGINT)" : "(?::VARCHAR, ?::BIGINT)";
            for (auto& v : params(listed[i]->first, listed[i]->second.mark)) bound.push_back(std::move(v));
        }
        // Pairs whose mark is out of date drop out of the inner select, so their photos stay
        // listed. If a photo is given twice in a chunk, with marks 5 and 7, and the list holds 7,
        // the second pair is enough to delete it.
        sql += ") AS v(lr_id, mark) WHERE (SELECT max(f.mark) FROM file_sync_pending f WHERE f.lr_id = v.lr_id) "
               "IS NOT DISTINCT FROM v.mark) RETURNING lr_id";
        const auto rows = TRY(TRY(conn.query(sql, bound)).rows());
        for (const auto& r : rows)
            if (auto id = r.opt_str(0); id && std::find(off.begin(), off.end(), *id) == off.end())
                off.push_back(std::move(*id));
    }
    return off;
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
