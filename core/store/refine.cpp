/*
 * Reads a photo and its boxes for a new identification, then writes the outcome of each box back.
 * The image id from `refine_photo` is what `refine_boxes` takes, and each box id then goes to
 * either `store_refined_candidates` or `park_refined_box`.
 */
#include "core/store/refine.h"

namespace quillo_core::store {

Result<std::optional<PhotoRow>> refine_photo(db::Connection& conn, std::string_view lr_id) {
    auto row = TRY(conn.query_row("SELECT id, thumbnail_path FROM images WHERE lr_id = ?", db::params(lr_id)));
    if (!row || !row->opt_i64(0)) return std::optional<PhotoRow>();
    return std::optional<PhotoRow>(PhotoRow{*row->opt_i64(0), row->opt_str(1)});
}

Result<std::vector<RefineBox>> refine_boxes(db::Connection& conn, std::int64_t image_id) {
    auto q = TRY(conn.query("SELECT id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class FROM detections WHERE image_id = ?",
                            db::params(image_id)));
    std::vector<RefineBox> out;
    TRY(q.for_each([&](const db::Row& r) {
        auto id = r.opt_i64(0);
        auto x = r.opt_f64(1), y = r.opt_f64(2), w = r.opt_f64(3), h = r.opt_f64(4);
        auto cls = r.opt_str(5);
        // A row that does not read as a box is left out.
        if (!id || !x || !y || !w || !h || !cls) return true;
        // Stored boxes are origin plus size, and callers get corners: x 10, y 20, w 30, h 40
        // becomes (10, 20) to (40, 60).
        const float fx = static_cast<float>(*x), fy = static_cast<float>(*y);
        out.push_back({*id, fx, fy, fx + static_cast<float>(*w), fy + static_cast<float>(*h), std::move(*cls)});
        return true;
    }));
    return out;
}

Result<> store_refined_candidates(db::Connection& conn, std::int64_t detection_id, std::string_view candidates) {
    // A single statement replaces the candidates and resets the flags, so new candidates never sit
    // beside old gates.
    TRY(conn.execute("UPDATE detections SET candidates = ?, candidates_geo = NULL, insect_gated = FALSE, "
                     "blur_gated = FALSE, low_quality_gated = FALSE WHERE id = ?",
                     db::params(candidates, detection_id)));
    return {};
}

Result<> park_refined_box(db::Connection& conn, std::int64_t detection_id) {
    // Only the insect gate is raised; the other two gates keep their values.
    TRY(conn.execute("UPDATE detections SET insect_gated = TRUE, candidates = '[]', candidates_geo = NULL WHERE id = ?",
                     db::params(detection_id)));
    return {};
}

}  // namespace quillo_core::store
