/*
 * Lists the photos that have at least one box without the requested score, using a single join
 * whose condition depends on the score kind. A failed query or walk comes back as an error, not as
 * a shorter list.
 */
#include "core/quality/quality_store/unscored_photos.h"

#include <string_view>

namespace quillo_core::quality_store {

namespace {

std::string_view missing_condition(QualityScore score) {
    switch (score) {
        case QualityScore::aesthetics: return "d.aesthetics_score IS NULL OR d.aesthetics_score = 0";
        case QualityScore::focus_advanced: return "d.focus_score_advanced IS NULL";
    }
    return "FALSE";
}

}  // namespace

Result<std::vector<std::string>> photos_with_unscored_boxes(db::Connection& conn, QualityScore score) {
    std::string sql = "SELECT DISTINCT i.lr_id FROM images i JOIN detections d ON d.image_id = i.id WHERE ";
    // Appended without parentheses, which holds only while this is the whole WHERE clause.
    sql += missing_condition(score);
    auto res = TRY_CTX("photos with unscored boxes", conn.query(sql));
    std::vector<std::string> ids;
    TRY_CTX("photos with unscored boxes", res.for_each([&](const db::Row& r) {
        if (auto s = r.opt_str(0)) ids.push_back(std::move(*s));
        return true;
    }));
    return ids;
}

}  // namespace quillo_core::quality_store
