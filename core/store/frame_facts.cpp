#include "core/store/frame_facts.h"

#include <map>
#include <utility>

namespace quillo_core::store {

using db::params;

Result<std::optional<std::string>> render_sig_of(db::Connection& conn, std::string_view lr_id,
                                                 std::string_view kind) {
    return conn.query_str("SELECT sig FROM image_render_sigs WHERE lr_id = ? AND kind = ? LIMIT 1",
                          params(lr_id, kind));
}

Result<> replace_render_sig(db::Connection& conn, std::string_view lr_id, std::string_view kind,
                            std::string_view sig) {
    std::optional<db::Transaction> own;
    if (!conn.in_transaction()) own.emplace(TRY(db::Transaction::begin(conn)));
    TRY(conn.execute("DELETE FROM image_render_sigs WHERE lr_id = ? AND kind = ?", params(lr_id, kind)));
    TRY(conn.execute("INSERT INTO image_render_sigs (lr_id, kind, sig) VALUES (?, ?, ?)", params(lr_id, kind, sig)));
    if (own) TRY(own->commit());
    return ok();
}

Result<bool> photo_exists(db::Connection& conn, std::string_view lr_id) {
    auto r = TRY(conn.query_i64("SELECT 1 FROM images WHERE lr_id = ?", params(lr_id)));
    return r.has_value();
}

namespace {

// How many rows the pair holds, and how many of them are `ref`.
Result<std::pair<std::int64_t, std::int64_t>> ref_rows(db::Connection& conn, std::string_view lr_id,
                                                       std::string_view app, std::string_view ref) {
    auto held = TRY(conn.query_row("SELECT count(*), count(*) FILTER (WHERE ref = ?) FROM external_refs "
                                   "WHERE lr_id = ? AND app = ?",
                                   params(ref, lr_id, app)));
    if (!held) return std::pair<std::int64_t, std::int64_t>{0, 0};
    return std::pair{held->i64(0), held->i64(1)};
}

}  // namespace

Result<bool> external_ref_held(db::Connection& conn, std::string_view lr_id, std::string_view app,
                               std::string_view ref) {
    const auto [rows, same] = TRY(ref_rows(conn, lr_id, app, ref));
    return rows == 1 && same == 1;
}

Result<> replace_external_ref(db::Connection& conn, std::string_view lr_id, std::string_view app,
                              std::string_view ref) {
    // A pair that holds this one reference already is left as it is: the
    // rewrite would store the same row again at the price of a commit, and a
    // host re-sends the same reference with every frame.
    // (Folding the check into the delete and the insert as subqueries makes
    // DuckDB take longer for the two than for the three plain statements.)
    const auto [rows, same] = TRY(ref_rows(conn, lr_id, app, ref));
    if (rows == 1 && same == 1) return ok();
    std::optional<db::Transaction> own;
    if (!conn.in_transaction()) own.emplace(TRY(db::Transaction::begin(conn)));
    // An empty pair (a photo's first reference) has nothing to delete.
    if (rows > 0) TRY(conn.execute("DELETE FROM external_refs WHERE lr_id = ? AND app = ?", params(lr_id, app)));
    TRY(conn.execute("INSERT INTO external_refs (lr_id, app, ref) VALUES (?, ?, ?)", params(lr_id, app, ref)));
    if (own) TRY(own->commit());
    return ok();
}

Result<std::unordered_set<std::string>> photos_present(db::Connection& conn, const std::vector<std::string>& lr_ids) {
    std::unordered_set<std::string> out;
    if (lr_ids.empty()) return out;
    auto rows = TRY(conn.query("SELECT lr_id FROM images WHERE lr_id IN (SELECT unnest(?::VARCHAR[]))",
                               params(db::TextList{lr_ids})));
    TRY(rows.for_each([&](const db::Row& r) {
        out.insert(r.str(0));
        return true;
    }));
    return out;
}

Result<> replace_external_refs(db::Connection& conn, const std::vector<ExternalRef>& refs) {
    // The last reference of each pair, in one bound list per column: one
    // statement per reference costs DuckDB about a millisecond each, a
    // thousand of them seconds under the writer.
    std::map<std::pair<std::string_view, std::string_view>, std::string_view> last;
    for (const auto& r : refs) last[{r.lr_id, r.app}] = r.ref;
    if (last.empty()) return ok();
    db::TextList ids, apps, texts;
    for (const auto& [pair, ref] : last) {
        ids.items.emplace_back(pair.first);
        apps.items.emplace_back(pair.second);
        texts.items.emplace_back(ref);
    }
    std::optional<db::Transaction> own;
    if (!conn.in_transaction()) own.emplace(TRY(db::Transaction::begin(conn)));
    TRY(conn.execute("DELETE FROM external_refs e USING "
                     "(SELECT unnest(?::VARCHAR[]) AS l, unnest(?::VARCHAR[]) AS a) b "
                     "WHERE e.lr_id = b.l AND e.app = b.a",
                     params(ids, apps)));
    const auto n = TRY(conn.execute("INSERT INTO external_refs (lr_id, app, ref) "
                                    "SELECT unnest(?::VARCHAR[]), unnest(?::VARCHAR[]), unnest(?::VARCHAR[])",
                                    params(ids, apps, texts)));
    if (n != static_cast<std::int64_t>(ids.items.size()))
        return fail("external refs: {} of {} rows inserted", n, ids.items.size());
    if (own) TRY(own->commit());
    return ok();
}

Result<std::optional<KnownFrame>> known_frame(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row("SELECT catalog, frame_phash, frame_geometry FROM images WHERE lr_id = ?",
                                  params(lr_id)));
    if (!row) return std::optional<KnownFrame>();
    return std::optional<KnownFrame>(KnownFrame{row->opt_str(0), row->opt_str(1), row->opt_str(2)});
}

// The frame facts' columns, bound in the order of `FrameFacts`.
#define QUILLO_FRAME_FACTS_SET \
    "UPDATE images SET frame_basis = ?, frame_edited = ?, frame_w = ?, frame_h = ?, frame_geometry = ?, " \
    "frame_phash = ?, master_w = ?, master_h = ?, master_name = ?"

Result<> set_frame_facts(db::Connection& conn, std::string_view lr_id, const FrameFacts& f) {
    TRY(conn.execute(QUILLO_FRAME_FACTS_SET " WHERE lr_id = ?",
                     params(f.basis, f.edited, f.width, f.height, f.geometry, f.phash, f.master_w, f.master_h,
                            f.master_name, lr_id)));
    return ok();
}

Result<std::optional<RaisedRev>> set_frame_facts_raising_rev(db::Connection& conn, std::string_view lr_id,
                                                             const FrameFacts& f) {
    // The raised revision is read back by a query of its own: DuckDB takes
    // longer for the update with a RETURNING clause than for the two.
    const auto changed = TRY(conn.execute(
        QUILLO_FRAME_FACTS_SET ", rev = COALESCE(rev, 0) + 1 WHERE lr_id = ?",
        params(f.basis, f.edited, f.width, f.height, f.geometry, f.phash, f.master_w, f.master_h, f.master_name,
               lr_id)));
    if (changed == 0) return std::optional<RaisedRev>();
    auto row = TRY(conn.query_row("SELECT rev, catalog FROM images WHERE lr_id = ?", params(lr_id)));
    if (!row) return quillo_core::fail("the raised revision of {} did not read back", lr_id);
    auto rev = row->opt_i64(0);
    if (!rev) return quillo_core::fail("the raised revision of {} did not read back", lr_id);
    return std::optional<RaisedRev>(RaisedRev{std::string(lr_id), *rev, row->opt_str(1)});
}
#undef QUILLO_FRAME_FACTS_SET

Result<> set_frame_geometry(db::Connection& conn, std::string_view lr_id, std::string_view geometry_json) {
    TRY(conn.execute("UPDATE images SET frame_geometry = ? WHERE lr_id = ?", params(geometry_json, lr_id)));
    return ok();
}

Result<std::optional<std::int64_t>> photo_rev(db::Connection& conn, std::string_view lr_id) {
    return conn.query_i64("SELECT COALESCE(rev, 0) FROM images WHERE lr_id = ?", params(lr_id));
}

Result<std::optional<std::int64_t>> photo_session(db::Connection& conn, std::string_view lr_id) {
    return conn.query_i64("SELECT session_id FROM images WHERE lr_id = ?", params(lr_id));
}

}  // namespace quillo_core::store
