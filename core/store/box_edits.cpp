/*
 * Applies hand edits to boxes as small separate statements that the caller combines. Redrawing a
 * box takes `set_box_geometry`, then the calls that discard what was computed from the old crop,
 * since changing the coordinates alone leaves scores, embedding and candidates as they were. For a
 * deletion, `box_to_delete` has to run before `delete_box`, because the photo and zone that
 * `insert_refusal` needs are gone with the row. Nothing here opens a transaction, so a sequence
 * that must succeed as a whole needs one around it.
 */
#include "core/store/box_edits.h"

namespace quillo_core::store {

Result<std::optional<BoxOwner>> box_owner(db::Connection& conn, std::int64_t detection_id) {
    auto row = TRY(conn.query_row("SELECT image_id, state FROM detections WHERE id = ?", db::params(detection_id)));
    // A box whose `image_id` is NULL is reported like an unknown box, so a returned owner always
    // carries a real photo id.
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
    // NULL is what marks a score as missing; a zero would pass for a computed score.
    TRY(conn.execute("UPDATE detections SET aesthetics_score = NULL, focus_score = NULL, focus_label = NULL, "
                     "focus_score_advanced = NULL, focus_label_advanced = NULL, focus_p_flou = NULL, "
                     "focus_p_acceptable = NULL, eye_info = NULL WHERE id = ?",
                     db::params(detection_id)));
    return {};
}

Result<> set_box_candidates(db::Connection& conn, std::int64_t detection_id, std::string_view candidates) {
    // `candidates_geo` is cleared in the same statement because `candidate_boxes_of_photos`
    // prefers it to `candidates`: a ranking left behind would keep supplying the old label, genus
    // and family.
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
    // Reached when the photo is unknown or has no session of its own. There is no ORDER BY, so if
    // its boxes belong to different sessions, which one is returned is unspecified.
    auto other = TRY(conn.query_row(
        "SELECT session_id FROM detections WHERE image_id = ? AND session_id IS NOT NULL LIMIT 1",
        db::params(image_id)));
    if (other && other->opt_i64(0)) return other->opt_i64(0);
    return std::optional<std::int64_t>();
}

Result<std::int64_t> insert_manual_box(db::Connection& conn, std::int64_t image_id,
                                       std::optional<std::int64_t> session_id, const BoxGeometry& g) {
    // The state 'to_review' makes the box show up among the undecided ones, and '[]' gives it an
    // empty label there. The confidence of 1.0 keeps it above any threshold up to 1.
    auto row = TRY(conn.query_row(
        "INSERT INTO detections (image_id, session_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, "
        "candidates, manual, keywords_written, rtdetr_confidence) "
        "VALUES (?, ?, ?, ?, ?, ?, 'manual', 'to_review', '[]', TRUE, FALSE, 1.0) RETURNING id",
        db::params(image_id, session_id, g.x, g.y, g.w, g.h)));
    // RETURNING is the only source of the new id, so its absence is a failure rather than an id of
    // 0 that a caller might go on to use.
    if (!row || !row->opt_i64(0)) return fail("the new box has no id");
    return *row->opt_i64(0);
}

Result<std::optional<BoxToDelete>> box_to_delete(db::Connection& conn, std::int64_t detection_id) {
    // The inner join makes a box whose photo row is missing read as unknown. A NULL `manual`
    // counts as not drawn by hand.
    auto row = TRY(conn.query_row("SELECT i.lr_id, d.bbox_x, d.bbox_y, d.bbox_w, d.bbox_h, COALESCE(d.manual, FALSE) "
                                  "FROM detections d JOIN images i ON i.id = d.image_id WHERE d.id = ?",
                                  db::params(detection_id)));
    if (!row) return std::optional<BoxToDelete>();
    BoxToDelete b;
    b.lr_id = row->str(0);
    b.zone = {static_cast<float>(row->f64(1)), static_cast<float>(row->f64(2)), static_cast<float>(row->f64(3)),
              static_cast<float>(row->f64(4))};
    b.manual = row->boolean(5);
    return std::optional<BoxToDelete>(std::move(b));
}

Result<std::int64_t> delete_box(db::Connection& conn, std::int64_t detection_id) {
    // A count of 0 tells the caller that no such box existed, which is not an error.
    return conn.execute("DELETE FROM detections WHERE id = ?", db::params(detection_id));
}

Result<> insert_refusal(db::Connection& conn, std::string_view lr_id, const BoxGeometry& zone) {
    // The zone is tied to `lr_id`, not to a box id, so it does not depend on the detection row
    // being deleted.
    TRY(conn.execute("INSERT INTO detection_refusals (lr_id, bbox_x, bbox_y, bbox_w, bbox_h) VALUES (?, ?, ?, ?, ?)",
                     db::params(lr_id, zone.x, zone.y, zone.w, zone.h)));
    return {};
}

Result<std::vector<BoxGeometry>> refusals_of(db::Connection& conn, std::string_view lr_id) {
    auto q = TRY(conn.query("SELECT bbox_x, bbox_y, bbox_w, bbox_h FROM detection_refusals WHERE lr_id = ?",
                            db::params(lr_id)));
    std::vector<BoxGeometry> out;
    TRY(q.for_each([&](const db::Row& r) {
        out.push_back({static_cast<float>(r.f64(0)), static_cast<float>(r.f64(1)), static_cast<float>(r.f64(2)),
                       static_cast<float>(r.f64(3))});
        return true;
    }));
    return out;
}

Result<> delete_refusal(db::Connection& conn, std::string_view lr_id, const BoxGeometry& zone) {
    // All four numbers must match exactly, with no tolerance. Pass the zone as it was stored or as
    // `refusals_of` returned it; one recomputed with a slightly different last digit removes
    // nothing and still returns ok.
    TRY(conn.execute("DELETE FROM detection_refusals WHERE lr_id = ? AND bbox_x = ? AND bbox_y = ? AND bbox_w = ? "
                     "AND bbox_h = ?",
                     db::params(lr_id, zone.x, zone.y, zone.w, zone.h)));
    return {};
}

Result<std::int64_t> insert_restored_box(db::Connection& conn, const RestoredBox& b) {
    // The row gets a fresh id, so anything holding the deleted box's id must switch to the
    // returned one. Columns not listed, such as the scores, `candidates_geo` and `validated_form`,
    // start at their defaults instead of their former values.
    auto row = TRY(conn.query_row(
        "INSERT INTO detections (image_id, session_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, "
        "validated_species, candidates, manual, keywords_written, rtdetr_confidence) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        db::params(b.image_id, b.session_id, b.box.x, b.box.y, b.box.w, b.box.h, b.animal_class, b.state,
                   b.validated_species, b.candidates, b.manual, b.keywords_written, b.rtdetr_confidence)));
    if (!row || !row->opt_i64(0)) return fail("the restored box has no id");
    return *row->opt_i64(0);
}

}  // namespace quillo_core::store
