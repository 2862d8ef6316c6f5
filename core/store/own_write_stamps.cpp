#include "core/store/own_write_stamps.h"

#include <algorithm>

#include <fmt/format.h>

namespace quillo_core::store {

using db::params;

Result<std::int64_t> restamp_file_stat(db::Connection& conn, std::string_view lr_id, const FileStamp& before,
                                       const FileStamp& after, std::int64_t new_ino) {
    return conn.execute(
        "UPDATE images SET file_mtime = ?, file_size = ?, file_ino = ? WHERE lr_id = ? "
        "AND COALESCE(file_mtime, 0) = ? AND COALESCE(file_size, 0) = ? "
        "AND (? = 0 OR COALESCE(file_ino, 0) = 0 OR file_ino = ?)",
        params(after.mtime, after.size, new_ino, lr_id, before.mtime, before.size, before.ino, before.ino));
}

Result<std::int64_t> restamp_sidecar_sig(db::Connection& conn, std::string_view lr_id, std::string_view before,
                                         std::string_view after) {
    return conn.execute("UPDATE images SET sidecar_sig = ? WHERE lr_id = ? AND sidecar_sig = ?",
                        params(after, lr_id, before));
}

Result<std::vector<RaisedRev>> restamp_photos(db::Connection& conn, std::span<const PhotoRestamp> photos) {
    constexpr std::size_t kChunk = 500;
    // Every SET expression reads the row as it was: the guards see the
    // recorded stat from before the writes.
    constexpr const char* kFileGuard =
        "v.f = 1 AND COALESCE(images.file_mtime, 0) = v.bm AND COALESCE(images.file_size, 0) = v.bs "
        "AND (v.bi = 0 OR COALESCE(images.file_ino, 0) = 0 OR images.file_ino = v.bi)";
    std::vector<RaisedRev> out;
    // A single photo by its key: the index finds its row where a join would
    // scan the whole table.
    if (photos.size() == 1) {
        const PhotoRestamp& p = photos.front();
        constexpr const char* kPointGuard =
            "$3 AND COALESCE(file_mtime, 0) = $4 AND COALESCE(file_size, 0) = $5 "
            "AND ($6 = 0 OR COALESCE(file_ino, 0) = 0 OR file_ino = $6)";
        auto row = TRY(conn.query_row(
            fmt::format("UPDATE images SET rev = COALESCE(rev, 0) + $2, "
                        "file_mtime = CASE WHEN {0} THEN $7 ELSE file_mtime END, "
                        "file_size = CASE WHEN {0} THEN $8 ELSE file_size END, "
                        "file_ino = CASE WHEN {0} THEN $9 ELSE file_ino END, "
                        "sidecar_sig = CASE WHEN $10 AND sidecar_sig = $11 THEN $12 ELSE sidecar_sig END "
                        "WHERE lr_id = $1 RETURNING lr_id, rev, catalog",
                        kPointGuard),
            params(p.lr_id, p.raise, p.file, p.before.mtime, p.before.size, p.before.ino, p.after.mtime,
                   p.after.size, p.new_ino, p.sidecar, p.sig_before, p.sig_after)));
        if (row)
            if (auto id = row->opt_str(0)) out.push_back({std::move(*id), row->opt_i64(1).value_or(0), row->opt_str(2)});
        return out;
    }
    // The photos' values go in as one bound list per column, unnested side
    // by side: DuckDB plans a VALUES list of a dozen parameters a photo
    // far more slowly than it updates the rows. The raised revisions are
    // read back by a query of their own in the same transaction: a
    // RETURNING clause on this join costs DuckDB more than the update
    // itself, and the update touches every photo it finds, so the query
    // finds the same rows.
    static const std::string kListSql = fmt::format(
        "UPDATE images SET rev = COALESCE(images.rev, 0) + v.k, "
        "file_mtime = CASE WHEN {0} THEN v.am ELSE images.file_mtime END, "
        "file_size = CASE WHEN {0} THEN v.az ELSE images.file_size END, "
        "file_ino = CASE WHEN {0} THEN v.ni ELSE images.file_ino END, "
        "sidecar_sig = CASE WHEN v.s = 1 AND images.sidecar_sig = v.sb THEN v.sa ELSE images.sidecar_sig END "
        "FROM (SELECT unnest(?::VARCHAR[]) AS lr_id, unnest(?::BIGINT[]) AS k, unnest(?::BIGINT[]) AS f, "
        "unnest(?::BIGINT[]) AS bm, unnest(?::BIGINT[]) AS bs, unnest(?::BIGINT[]) AS bi, "
        "unnest(?::BIGINT[]) AS am, unnest(?::BIGINT[]) AS az, unnest(?::BIGINT[]) AS ni, "
        "unnest(?::BIGINT[]) AS s, unnest(?::VARCHAR[]) AS sb, unnest(?::VARCHAR[]) AS sa) AS v "
        "WHERE images.lr_id = v.lr_id",
        kFileGuard);
    // A chunk of sidecar writes alone (raw photos) leaves the photo files'
    // stat as it is: the smaller statement takes DuckDB about half the time
    // to plan and run.
    static const char* kSidecarListSql =
        "UPDATE images SET rev = COALESCE(images.rev, 0) + v.k, "
        "sidecar_sig = CASE WHEN v.s = 1 AND images.sidecar_sig = v.sb THEN v.sa ELSE images.sidecar_sig END "
        "FROM (SELECT unnest(?::VARCHAR[]) AS lr_id, unnest(?::BIGINT[]) AS k, unnest(?::BIGINT[]) AS s, "
        "unnest(?::VARCHAR[]) AS sb, unnest(?::VARCHAR[]) AS sa) AS v "
        "WHERE images.lr_id = v.lr_id";
    static const char* kRaisedSql =
        "SELECT images.lr_id, images.rev, images.catalog FROM (SELECT unnest(?::VARCHAR[]) AS lr_id) AS v "
        "JOIN images ON images.lr_id = v.lr_id";
    for (std::size_t at = 0; at < photos.size(); at += kChunk) {
        const auto chunk = photos.subspan(at, std::min(kChunk, photos.size() - at));
        db::TextList ids, sb, sa;
        db::IntList k, f, bm, bs, bi, am, az, ni, s;
        for (const PhotoRestamp& p : chunk) {
            ids.items.push_back(p.lr_id);
            k.items.push_back(p.raise);
            f.items.push_back(p.file ? 1 : 0);
            bm.items.push_back(p.before.mtime);
            bs.items.push_back(p.before.size);
            bi.items.push_back(p.before.ino);
            am.items.push_back(p.after.mtime);
            az.items.push_back(p.after.size);
            ni.items.push_back(p.new_ino);
            s.items.push_back(p.sidecar ? 1 : 0);
            sb.items.push_back(p.sig_before);
            sa.items.push_back(p.sig_after);
        }
        if (std::none_of(chunk.begin(), chunk.end(), [](const PhotoRestamp& p) { return p.file; }))
            TRY(conn.execute(kSidecarListSql, params(ids, k, s, sb, sa)));
        else
            TRY(conn.execute(kListSql, params(ids, k, f, bm, bs, bi, am, az, ni, s, sb, sa)));
        auto rows = TRY(TRY(conn.query(kRaisedSql, params(ids))).rows());
        for (const auto& r : rows)
            if (auto id = r.opt_str(0)) out.push_back({std::move(*id), r.opt_i64(1).value_or(0), r.opt_str(2)});
    }
    return out;
}

}  // namespace quillo_core::store
