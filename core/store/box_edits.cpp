#include "core/store/box_edits.h"

namespace quillo_core::store {

Result<std::optional<BoxOwner>> box_owner(db::Connection& conn, std::int64_t detection_id) {
    auto row = TRY(conn.query_row("SELECT image_id, state FROM detections WHERE id = ?", db::params(detection_id)));
    if (!row || !row->opt_i64(0)) return std::optional<BoxOwner>();
    return std::optional<BoxOwner>(BoxOwner{*row->opt_i64(0), row->str(1)});
}

Result<> set_box_geometry(db::Connection& conn, std::int64_t detection_id, const BoxGeometry& g) {
    TRY(conn.execute("UPDATE detections SET bbox_x = ?, bbox_y = ?, bbox_w = ?, bbox_h = ? WHERE id = ?",
                     db::params(g.x, g.y, g.w, g.h, detection_id)));
    return {};
}

Result<std::optional<PhotoThumb>> photo_thumb(db::Connection& conn, std::int64_t image_id) {
    auto row = TRY(conn.query_row("SELECT lr_id, thumbnail_path FROM images WHERE id = ?", db::params(image_id)));
    if (!row) return std::optional<PhotoThumb>();
    return std::optional<PhotoThumb>(PhotoThumb{row->str(0), row->opt_str(1)});
}

Result<> reset_box_scores(db::Connection& conn, std::int64_t detection_id) {
    TRY(conn.execute("UPDATE detections SET aesthetics_score = NULL, focus_score = NULL, focus_label = NULL, "
                     "focus_score_advanced = NULL, focus_label_advanced = NULL, focus_p_flou = NULL, "
                     "focus_p_acceptable = NULL, eye_info = NULL WHERE id = ?",
                     db::params(detection_id)));
    return {};
}

Result<> set_box_candidates(db::Connection& conn, std::int64_t detection_id, std::string_view candidates) {
    TRY(conn.execute("UPDATE detections SET candidates = ?, candidates_geo = NULL WHERE id = ?",
                     db::params(candidates, detection_id)));
    return {};
}

Result<> drop_box_embedding(db::Connection& conn, std::int64_t detection_id) {
    TRY(conn.execute("DELETE FROM detection_embeddings WHERE detection_id = ?", db::params(detection_id)));
    return {};
}

Result<std::optional<std::int64_t>> session_of_photo(db::Connection& conn, std::int64_t image_id) {
    auto own = TRY(conn.query_row("SELECT session_id FROM images WHERE id = ?", db::params(image_id)));
    if (own && own->opt_i64(0)) return own->opt_i64(0);
    auto other = TRY(conn.query_row(
        "SELECT session_id FROM detections WHERE image_id = ? AND session_id IS NOT NULL LIMIT 1",
        db::params(image_id)));
    if (other && other->opt_i64(0)) return other->opt_i64(0);
    return std::optional<std::int64_t>();
}

Result<std::int64_t> insert_manual_box(db::Connection& conn, std::int64_t image_id,
                                       std::optional<std::int64_t> session_id, const BoxGeometry& g) {
    auto row = TRY(conn.query_row(
        "INSERT INTO detections (image_id, session_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, "
        "candidates, manual, keywords_written, rtdetr_confidence) "
        "VALUES (?, ?, ?, ?, ?, ?, 'manual', 'to_review', '[]', TRUE, FALSE, 1.0) RETURNING id",
        db::params(image_id, session_id, g.x, g.y, g.w, g.h)));
    if (!row || !row->opt_i64(0)) return fail("the new box has no id");
    return *row->opt_i64(0);
}

}  // namespace quillo_core::store
