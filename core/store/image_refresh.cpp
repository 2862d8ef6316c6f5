/*
 * Loads the stored facts of one photo and writes back what a fresh read of its files found.
 * find_refresh_facts turns the lr_id into the row id that the other functions take, along with
 * signatures and flags to decide by. The setters are separate statements and open no transaction,
 * so a caller that needs several of them to hold together must wrap them in one.
 */
#include "core/store/image_refresh.h"

namespace quillo_core::store {

using db::params;

Result<std::optional<RefreshFacts>> find_refresh_facts(db::Connection& conn, std::string_view lr_id) {
    // The CASE hands out the geometry only if it belongs to a 'dxo' frame; with another basis, or
    // none, it is NULL. A missing catalog reads as '' and a missing session as 0, so those two
    // fields need no optional.
    auto row = TRY(conn.query_row(
        "SELECT id, COALESCE(location_manual, FALSE), pixel_sig, lat, lon, dxo_preview_sig, "
        "CASE WHEN frame_basis = 'dxo' THEN frame_geometry END, COALESCE(catalog, ''), COALESCE(session_id, 0) "
        "FROM images WHERE lr_id = ?",
        params(lr_id)));
    if (!row) return std::optional<RefreshFacts>{};
    return std::optional(RefreshFacts{.id = row->i64(0),
                                      .location_manual = row->boolean(1),
                                      .pixel_sig = row->opt_str(2),
                                      .lat = row->opt_f64(3),
                                      .lon = row->opt_f64(4),
                                      .dxo_preview_sig = row->opt_str(5),
                                      .dxo_geometry = row->opt_str(6),
                                      .catalog = row->str(7),
                                      .session_id = row->i64(8)});
}

Result<> set_read_point(db::Connection& conn, std::int64_t id, double lat, double lon,
                        const std::optional<std::string>& country, const std::optional<std::string>& country_code) {
    // Written without looking at location_manual, and the flag is reset: a place set by hand
    // survives only if the caller checks RefreshFacts::location_manual first. The old accuracy
    // goes with the old point, and the label is queued again.
    TRY(conn.execute("UPDATE images SET lat = ?, lon = ?, country = ?, country_code = ?, geo_city = NULL, "
                     "location_accuracy_m = NULL, location_manual = FALSE WHERE id = ?",
                     params(lat, lon, country, country_code, id)));
    return ok();
}

Result<> clear_read_point(db::Connection& conn, std::int64_t id) {
    // This has no guard for places set by hand either; the decision lies with the caller.
    TRY(conn.execute("UPDATE images SET lat = NULL, lon = NULL, country = NULL, country_code = NULL, "
                     "location = NULL, location_accuracy_m = NULL WHERE id = ?",
                     params(id)));
    return ok();
}

Result<> set_rating(db::Connection& conn, std::int64_t id, std::int32_t rating) {
    TRY(conn.execute("UPDATE images SET rating = ? WHERE id = ?", params(rating, id)));
    return ok();
}

Result<> set_color_label(db::Connection& conn, std::int64_t id, std::string_view label) {
    TRY(conn.execute("UPDATE images SET color_label = ? WHERE id = ?", params(label, id)));
    return ok();
}

Result<> set_dxo_frame(db::Connection& conn, std::int64_t id, const DxoFrameColumns& f) {
    // The 'dxo' basis is what find_refresh_facts and clear_dxo_frame later test, so it has to be
    // set in the same statement as the frame columns it describes.
    TRY(conn.execute("UPDATE images SET frame_basis = 'dxo', frame_w = ?, frame_h = ?, frame_geometry = ?, "
                     "dxo_variant = ?, dxo_preview_sig = ?, dxo_pending = ? WHERE id = ?",
                     params(f.frame_w, f.frame_h, f.frame_geometry, f.dxo_variant, f.dxo_preview_sig, f.dxo_pending,
                            id)));
    return ok();
}

Result<> clear_dxo_frame(db::Connection& conn, std::int64_t id) {
    // The basis test protects frame columns that came from elsewhere: a row with another basis, or
    // NULL, is not touched, and its dxo_pending stays as well. A second call therefore changes
    // nothing.
    TRY(conn.execute("UPDATE images SET frame_basis = NULL, frame_w = NULL, frame_h = NULL, frame_geometry = NULL, "
                     "dxo_variant = NULL, dxo_preview_sig = NULL, dxo_pending = FALSE "
                     "WHERE id = ? AND frame_basis = 'dxo'",
                     params(id)));
    return ok();
}

Result<> store_read_stat(db::Connection& conn, std::int64_t id, const ReadFileStat& s) {
    // Path, file facts and signatures change in one statement, so the row never mixes two reads.
    // The pixel_sig stored here is the one find_refresh_facts returns next time.
    TRY(conn.execute("UPDATE images SET lr_path = ?, file_mtime = ?, file_size = ?, file_ino = ?, rel_dir = ?, "
                     "sidecar_sig = ?, pixel_sig = ? WHERE id = ?",
                     params(s.path, s.mtime, s.size, s.ino, s.rel_dir, s.sidecar_sig, s.pixel_sig, id)));
    return ok();
}

Result<> store_dop_state(db::Connection& conn, std::int64_t id, const std::optional<std::string>& dop_sig,
                         bool dxo_pending) {
    // An absent signature is stored as NULL. set_dxo_frame and clear_dxo_frame write dxo_pending
    // too, so when they are combined with this call the order decides which value remains.
    TRY(conn.execute("UPDATE images SET dop_sig = ?, dxo_pending = ? WHERE id = ?", params(dop_sig, dxo_pending, id)));
    return ok();
}

Result<std::optional<std::string>> analysed_at(db::Connection& conn, std::int64_t id) {
    auto row = TRY(conn.query_row("SELECT CAST(analyzed_at AS VARCHAR) FROM images WHERE id = ?", params(id)));
    // An unknown id and a photo with no analysis time both give none.
    if (!row) return std::optional<std::string>{};
    return row->opt_str(0);
}

}  // namespace quillo_core::store
