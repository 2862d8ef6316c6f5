/*
 * Finds the boxes of one photo that lack an advanced focus score, runs the engine on them and
 * stores the outcome, one photo at a time. focus_rows yields the boxes, score_rows turns them into
 * results and adds up stage times, write_focus saves the results, and focus_perf_line formats the
 * summed times. The functions keep no state of their own; the connection, the engine and the sums
 * belong to the caller. Reading hides database errors behind an empty list, while writing reports
 * them.
 */
#include "core/quality/quality_store/focus_store.h"

#include <fmt/format.h>

namespace quillo_core::focus_advanced {

std::vector<FocusRow> focus_rows(db::Connection& conn, std::string_view lr_id, float min_confidence) {
    auto image = conn.query_i64("SELECT id FROM images WHERE lr_id = ?", db::params(lr_id));
    // The outer test catches a lookup that failed, the inner one a lookup that gave no id.
    if (!image || !*image) return {};
    auto res = conn.query(
        "SELECT id, bbox_x, bbox_y, bbox_w, bbox_h FROM detections WHERE image_id = ? AND focus_score_advanced IS "
        "NULL AND (rtdetr_confidence IS NULL OR rtdetr_confidence >= ?)",
        db::params(**image, min_confidence));
    if (!res) return {};
    std::vector<FocusRow> rows;
    auto walked = res->for_each([&](const db::Row& r) {
        auto id = r.opt_i64(0);
        auto x = r.opt_f64(1), y = r.opt_f64(2), w = r.opt_f64(3), h = r.opt_f64(4);
        // Returning true moves on to the next row, so one NULL coordinate costs only that box.
        if (!id || !x || !y || !w || !h) return true;
        rows.push_back(
            {*id, static_cast<float>(*x), static_cast<float>(*y), static_cast<float>(*w), static_cast<float>(*h)});
        return true;
    });
    // A walk that breaks off drops the rows gathered so far rather than passing on a partial list.
    if (!walked) return {};
    return rows;
}

std::vector<ScoredFocus> score_rows(const FocusAdvancedEngine& engine, std::span<const std::uint8_t> rgba,
                                    std::uint32_t width, std::uint32_t height, std::span<const FocusRow> rows,
                                    bool use_eyes, FocusStageSums& sums) {
    std::vector<ScoredFocus> out;
    for (const auto& r : rows) {
        auto res = engine.score_detection(rgba, width, height, r.x, r.y, r.w, r.h, use_eyes);
        // A box without a result gets no entry, so its columns stay NULL and focus_rows selects it
        // again next time.
        if (!res) continue;
        sums.eye_detection += res->eye_ms;
        sums.saliency += res->saliency_ms;
        sums.mask += res->mask_ms;
        sums.features += res->laplacian_ms;
        sums.score += res->total_ms;
        out.push_back({r.id, std::move(*res)});
    }
    return out;
}

Result<std::int64_t> write_focus(db::Connection& conn, std::span<const ScoredFocus> rows) {
    if (rows.empty()) return std::int64_t{0};
    auto tx = TRY_CTX("focus write: begin", db::Transaction::begin(conn));
    auto st = TRY_CTX("focus write: prepare",
                      conn.prepare("UPDATE detections SET focus_score_advanced = ?, focus_label_advanced = ?, "
                                   "focus_p_flou = ?, focus_p_acceptable = ?, eye_info = ? WHERE id = ?"));
    std::int64_t written = 0;
    for (const auto& row : rows) {
        const auto& r = row.result;
        // Declared inside the loop so that it starts as NULL for each box and never carries over
        // the previous box's text.
        db::Value eye = std::monostate{};
        if (r.eye_info) {
            try {
                eye = r.eye_info->to_json_text();
            } catch (const std::exception&) {
                // A value the JSON writer refuses: stored as absent.
            }
        }
        const auto ctx = fmt::format("focus write: detection {}", row.id);
        TRY_CTX(ctx, st.bind_all(db::params(r.p_net, r.label, r.p_flou, r.p_acceptable, eye, row.id)));
        auto res = TRY_CTX(ctx, st.execute());
        // An id that matches no row adds 0, so the total can be lower than rows.size().
        written += res.rows_changed();
    }
    TRY_CTX("focus write: commit", tx.commit());
    return written;
}

std::string focus_perf_line(std::string_view lr_id, const FocusStageSums& s) {
    return fmt::format(
        "stage=focus_advanced lr_id={} eye_detection_ms={:.1f} saliency_ms={:.1f} mask_ms={:.1f} features_ms={:.1f} "
        "score_ms={:.1f}",
        lr_id, s.eye_detection, s.saliency, s.mask, s.features, s.score);
}

}  // namespace quillo_core::focus_advanced
