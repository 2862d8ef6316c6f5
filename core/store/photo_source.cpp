/*
 * Finds the catalog, file path and catalog kind behind photos and detection boxes, mostly by
 * joining `images` to `catalogs` on the catalog name. That join is a LEFT JOIN, so a photo whose
 * catalog has no row still comes back, and its missing kind is treated as "lightroom". The bulk
 * readers bind their ids as one list parameter, which `unnest` turns into rows, and key their maps
 * by `lr_id`. Functions that return a Result pass a database failure on, while the two bool checks
 * turn it into false.
 */
#include "core/store/photo_source.h"

#include <algorithm>

#include "core/sources/source.h"

namespace quillo_core::store {

Result<std::optional<PhotoSource>> photo_source(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row("SELECT COALESCE(i.catalog, ''), COALESCE(i.lr_path, ''), "
                                  "COALESCE(c.kind, 'lightroom') FROM images i LEFT JOIN catalogs c "
                                  "ON c.name = i.catalog WHERE i.lr_id = ?",
                                  db::params(lr_id)));
    // COALESCE replaces NULL columns, so only a missing `images` row gives none: a photo with
    // neither catalog nor path still yields {"", "", "lightroom"}.
    if (!row) return std::optional<PhotoSource>();
    return std::optional<PhotoSource>(PhotoSource{row->str(0), row->str(1), row->str(2)});
}

Result<std::map<std::string, PhotoSource, std::less<>>> photo_sources_of(db::Connection& conn,
                                                                         std::span<const std::string> lr_ids) {
    std::map<std::string, PhotoSource, std::less<>> out;
    constexpr std::size_t kChunk = 500;
    for (std::size_t at = 0; at < lr_ids.size(); at += kChunk) {
        // The last chunk is cut to what remains: 1200 ids are read as 500, 500 and 200. An empty
        // list never enters the loop and returns an empty map.
        const auto chunk = lr_ids.subspan(at, std::min(kChunk, lr_ids.size() - at));
        auto res = TRY(conn.query("SELECT i.lr_id, COALESCE(i.catalog, ''), COALESCE(i.lr_path, ''), "
                                  "COALESCE(c.kind, 'lightroom') FROM images i LEFT JOIN catalogs c "
                                  "ON c.name = i.catalog WHERE i.lr_id IN (SELECT unnest(?))",
                                  db::params(db::TextList{{chunk.begin(), chunk.end()}})));
        // An id repeated in two chunks is read twice and lands on the same key, so repeats in the
        // input are harmless.
        for (const auto& r : TRY(res.rows())) out.insert_or_assign(r.str(0), PhotoSource{r.str(1), r.str(2), r.str(3)});
    }
    return out;
}

Result<std::map<std::string, PhotoWriteState, std::less<>>> photo_write_states_of(db::Connection& conn,
                                                                                  std::span<const std::string> lr_ids) {
    std::map<std::string, PhotoWriteState, std::less<>> out;
    // One photo by its key, its listing as a subquery of its own: a
    // correlated one makes DuckDB plan a join.
    if (lr_ids.size() == 1) {
        // `$1` is used twice so that one bound value serves both the pending lookup and the photo
        // lookup.
        auto row = TRY(conn.query_row("SELECT COALESCE(i.catalog, ''), COALESCE(i.lr_path, ''), "
                                      "COALESCE(c.kind, 'lightroom'), "
                                      "EXISTS (SELECT 1 FROM file_sync_pending WHERE lr_id = $1) "
                                      "FROM images i LEFT JOIN catalogs c ON c.name = i.catalog WHERE i.lr_id = $1",
                                      db::params(lr_ids.front())));
        // The statement does not select `lr_id`, so the key is taken from the request.
        if (row)
            out.emplace(lr_ids.front(), PhotoWriteState{PhotoSource{row->str(0), row->str(1), row->str(2)},
                                                        row->boolean(3)});
        return out;
    }
    constexpr std::size_t kChunk = 500;
    for (std::size_t at = 0; at < lr_ids.size(); at += kChunk) {
        const auto chunk = lr_ids.subspan(at, std::min(kChunk, lr_ids.size() - at));
        // Here the pending check does refer to the outer row, because each photo of the chunk
        // needs its own answer. `lr_id` leads the columns, which moves the flag to index 4 from
        // index 3 in the single-photo read.
        auto res = TRY(conn.query("SELECT i.lr_id, COALESCE(i.catalog, ''), COALESCE(i.lr_path, ''), "
                                  "COALESCE(c.kind, 'lightroom'), "
                                  "EXISTS (SELECT 1 FROM file_sync_pending p WHERE p.lr_id = i.lr_id) "
                                  "FROM images i LEFT JOIN catalogs c ON c.name = i.catalog "
                                  "WHERE i.lr_id IN (SELECT unnest(?))",
                                  db::params(db::TextList{{chunk.begin(), chunk.end()}})));
        for (const auto& r : TRY(res.rows()))
            out.insert_or_assign(r.str(0), PhotoWriteState{PhotoSource{r.str(1), r.str(2), r.str(3)}, r.boolean(4)});
    }
    return out;
}

Result<std::int64_t> count_images_of_kinds(db::Connection& conn, std::span<const std::int64_t> ids,
                                           std::span<const std::string> kinds) {
    if (ids.empty() || kinds.empty()) return 0;
    // IN tests membership, so ids {7, 7, 9} select images 7 and 9 without counting 7 again. The
    // kind is defaulted before the comparison, otherwise a photo without a catalog row would match
    // no kind.
    auto n = TRY(conn.query_i64(
        "SELECT COUNT(*) FROM images i LEFT JOIN catalogs c ON c.name = i.catalog "
        "WHERE i.id IN (SELECT unnest(?)) AND COALESCE(c.kind, 'lightroom') IN (SELECT unnest(?))",
        db::params(db::IntList{std::vector<std::int64_t>(ids.begin(), ids.end())},
                   db::TextList{std::vector<std::string>(kinds.begin(), kinds.end())})));
    return std::max<std::int64_t>(0, n.value_or(0));
}

// The inner join drops a box whose image row is missing, which gives none rather than an error.
Result<std::optional<std::string>> detection_lr_id(db::Connection& conn, std::int64_t detection_id) {
    return conn.query_str("SELECT i.lr_id FROM detections d JOIN images i ON d.image_id = i.id WHERE d.id = ?",
                          db::params(detection_id));
}

bool detection_is_lightroom(db::Connection& conn, std::int64_t detection_id) {
    // The kind is read without COALESCE, so a NULL column means the box and its photo were found
    // but no kind is known. That case answers true below, unlike a failed read or a missing row.
    auto kind = conn.query_row("SELECT c.kind FROM detections d JOIN images i ON d.image_id = i.id "
                               "LEFT JOIN catalogs c ON c.name = i.catalog WHERE d.id = ?",
                               db::params(detection_id));
    if (!kind || !*kind) return false;
    auto k = (*kind)->opt_str(0);
    return !k || source::is_lightroom_kind(*k);
}

bool image_is_lightroom(db::Connection& conn, std::int64_t image_id) {
    // With the default applied in SQL, a found image has a kind, so an empty result here means
    // that the image is unknown.
    auto kind = conn.query_str("SELECT COALESCE(c.kind, 'lightroom') FROM images i "
                               "LEFT JOIN catalogs c ON c.name = i.catalog WHERE i.id = ?",
                               db::params(image_id));
    return kind && *kind && source::is_lightroom_kind(**kind);
}

Result<std::vector<std::int64_t>> lightroom_images_of(db::Connection& conn, std::span<const std::int64_t> image_ids) {
    std::vector<std::int64_t> out;
    if (image_ids.empty()) return out;
    auto res = TRY(conn.query("SELECT i.id, COALESCE(c.kind, 'lightroom') FROM images i "
                              "LEFT JOIN catalogs c ON c.name = i.catalog WHERE i.id IN (SELECT unnest(?)) "
                              "ORDER BY i.id",
                              db::params(db::IntList{{image_ids.begin(), image_ids.end()}})));
    // The kinds are filtered here rather than in SQL so that `is_lightroom_kind` decides, as in
    // the single-photo checks. Filtering keeps the ascending id order of the query.
    for (const auto& r : TRY(res.rows()))
        if (quillo_core::source::is_lightroom_kind(r.str(1))) out.push_back(r.i64(0));
    return out;
}

}  // namespace quillo_core::store
