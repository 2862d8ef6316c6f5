/*
 * Selects the boxes of a photo that lack a score, runs the scorer on them and writes the results
 * back in a single statement. The detection id travels with each row from the SELECT to the UPDATE
 * and is what ties a score to its box. Callers should pass the same `only_missing` to the read and
 * the write, since each builds its own filter from it.
 */
#include "core/quality/quality_store/aesthetics_store.h"

#include <string>

#include <fmt/format.h>

#include "core/support/applog.h"

namespace quillo_core::aesthetics {

std::vector<AestheticsRow> aesthetics_rows(db::Connection& conn, std::string_view lr_id, bool only_missing) {
    std::vector<AestheticsRow> out;
    auto image = conn.query_i64("SELECT id FROM images WHERE lr_id = ?", db::params(lr_id));
    if (!image || !*image) return out;
    std::string sql =
        "SELECT id, bbox_x, bbox_y, bbox_w, bbox_h, COALESCE(rtdetr_confidence, 1.0) FROM detections "
        "WHERE image_id = ?";
    // With `only_missing` false, a box whose computed score is 0 is selected again on the next
    // call.
    sql += only_missing ? " AND aesthetics_score IS NULL" : " AND (aesthetics_score IS NULL OR aesthetics_score = 0)";
    auto res = conn.query(sql, db::params(**image));
    if (!res) return out;
    std::vector<AestheticsRow> rows;
    auto walked = res->for_each([&](const db::Row& r) {
        auto id = r.opt_i64(0);
        auto x = r.opt_f64(1), y = r.opt_f64(2), w = r.opt_f64(3), h = r.opt_f64(4), c = r.opt_f64(5);
        // Returning true keeps the walk going, so one NULL coordinate drops that box alone.
        if (!id || !x || !y || !w || !h || !c) return true;
        rows.push_back({*id, static_cast<float>(*x), static_cast<float>(*y), static_cast<float>(*w),
                        static_cast<float>(*h), static_cast<float>(*c)});
        return true;
    });
    // A walk that fails midway discards the rows already collected: the caller gets all readable
    // boxes or none.
    if (!walked) return out;
    return rows;
}

std::vector<ScoredAesthetics> score_rows(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::span<const AestheticsRow> rows) {
    std::vector<ScoredAesthetics> out;
    out.reserve(rows.size());
    for (const auto& r : rows)
        out.push_back({r.id, score_detection(rgba, width, height, r.x, r.y, r.w, r.h, r.confidence)});
    return out;
}

std::int64_t write_aesthetics(db::Connection& conn, std::span<const ScoredAesthetics> rows, bool only_missing) {
    // An empty VALUES list would be invalid SQL.
    if (rows.empty()) return 0;
    std::string sql =
        "UPDATE detections SET aesthetics_score = v.a, focus_score = v.f, focus_label = v.l FROM (VALUES ";
    db::Params p;
    p.reserve(rows.size() * 4);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) sql += ',';
        // Four placeholders per row, bound in the order of v(id, a, f, l): two rows bind eight
        // values, the second id being the fifth. The casts fix the column types, which bare
        // placeholders leave open.
        sql += "(?::BIGINT, ?::FLOAT, ?::FLOAT, ?::VARCHAR)";
        p.push_back(db::to_value(rows[i].id));
        p.push_back(db::to_value(static_cast<double>(rows[i].score.score)));
        p.push_back(db::to_value(static_cast<double>(rows[i].score.focus_score)));
        p.push_back(db::to_value(rows[i].score.focus_label));
    }
    sql += ") AS v(id, a, f, l) WHERE detections.id = v.id";
    // Tested again at write time, so the count returned can be lower than `rows.size()`.
    if (only_missing) sql += " AND detections.aesthetics_score IS NULL";
    auto n = conn.execute(sql, p);
    if (!n) {
        applog::durable(fmt::format("aesthetics: write failed: {}", n.error().to_string()));
        return 0;
    }
    return *n;
}

}  // namespace quillo_core::aesthetics
