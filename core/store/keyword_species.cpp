/*
 * Reads a catalog's detections for the keyword side and turns one waiting box into a validated
 * one. The reads join photos to their boxes and, except for the plain list of analysed photos,
 * share one condition for what counts as shown, so lists, counts and boxes agree for the same
 * threshold. Box ids from the grouped read can be handed to the validating update, which checks
 * the state again itself.
 */
#include "core/store/keyword_species.h"

#include "core/text/text.h"

namespace quillo_core::store {

namespace {

// Expects the alias d and holds one placeholder, the threshold, which must be bound right after
// the catalog. COALESCE keeps boxes with a NULL state, which a bare comparison would drop.
constexpr const char* kShownBox =
    "(d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND COALESCE(d.state, '') <> 'rejected'";

// The condition is pasted into the SQL, so it must be fixed text, with its values following the
// catalog in the parameters. DISTINCT is needed because the join gives one row per box.
Result<std::vector<std::string>> lr_ids_where(db::Connection& conn, const std::string& cond, const db::Params& p) {
    auto rows = TRY_CTX("read the catalog's analysed photos",
                        conn.query("SELECT DISTINCT i.lr_id FROM images i JOIN detections d ON d.image_id = i.id "
                                   "WHERE i.catalog = ? AND " + cond,
                                   p));
    std::vector<std::string> out;
    TRY(rows.for_each([&](const db::Row& r) {
        if (auto id = r.opt_str(0)) out.push_back(std::move(*id));
        return true;
    }));
    return out;
}

}  // namespace

Result<std::vector<std::string>> analysed_lr_ids(db::Connection& conn, const std::string& catalog) {
    return lr_ids_where(conn, "COALESCE(d.state, '') <> 'rejected'", db::params(catalog));
}

Result<std::vector<std::string>> shown_lr_ids(db::Connection& conn, const std::string& catalog, float threshold) {
    return lr_ids_where(conn, kShownBox, db::params(catalog, static_cast<double>(threshold)));
}

// Hidden boxes are filtered out before grouping: one waiting box beside a rejected one counts,
// while one waiting beside a validated shown one makes two and does not.
Result<std::int64_t> single_box_to_review_count(db::Connection& conn, const std::string& catalog, float threshold) {
    auto n = TRY_CTX("count the photos with one box to review",
                     conn.query_i64(std::string("SELECT count(*) FROM (SELECT i.lr_id FROM images i JOIN detections d "
                                                "ON d.image_id = i.id WHERE i.catalog = ? AND ") +
                                        kShownBox +
                                        " GROUP BY i.lr_id HAVING count(*) = 1 AND bool_and(d.state = 'to_review'))",
                                    db::params(catalog, static_cast<double>(threshold))));
    return n.value_or(0);
}

Result<std::map<std::string, std::vector<ShownBox>>> shown_boxes(db::Connection& conn, const std::string& catalog,
                                                                 std::span<const std::string> lr_ids,
                                                                 float threshold) {
    std::map<std::string, std::vector<ShownBox>> out;
    // With 1200 ids the chunks hold 500, 500 and 200; an empty list runs no statement. Ids should
    // be distinct, since one repeated in a later chunk would get its boxes appended twice.
    for (std::size_t at = 0; at < lr_ids.size(); at += kShownBoxChunk) {
        const auto chunk = lr_ids.subspan(at, std::min(kShownBoxChunk, lr_ids.size() - at));
        // Values go in the order of the placeholders: catalog, threshold, then the ids.
        db::Params p = db::params(catalog, static_cast<double>(threshold));
        for (const auto& id : chunk) p.push_back(db::Value(id));
        auto rows = TRY_CTX(
            "read the shown boxes",
            conn.query(std::string("SELECT i.lr_id, d.id, COALESCE(d.state, ''), d.validated_species, "
                                   "COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates, '[]') FROM images i "
                                   "JOIN detections d ON d.image_id = i.id WHERE i.catalog = ? AND ") +
                           kShownBox + " AND i.lr_id IN (" + taxonomy::sql_placeholders(chunk.size()) +
                           ") ORDER BY d.id",
                       p));
        TRY(rows.for_each([&](const db::Row& r) {
            out[r.str(0)].push_back({r.i64(1), r.str(2), r.opt_str(3), r.str(4)});
            return true;
        }));
    }
    return out;
}

Result<std::int64_t> validate_box_from_keywords(db::Connection& conn, std::int64_t detection_id,
                                                const std::string& species,
                                                const std::optional<std::string>& taxonomy_json) {
    db::Value tax = taxonomy_json ? db::Value(*taxonomy_json) : db::Value();
    // Testing the state inside the update leaves no gap between check and write, so a decision
    // made since the box was read is not overwritten.
    return TRY_CTX("validate the box",
                   conn.execute("UPDATE detections SET state = 'validated', validated_species = ?, "
                                "keywords_written = FALSE, validated_taxonomy = ? WHERE id = ? AND state = 'to_review'",
                                db::Params{db::Value(species), std::move(tax), db::Value(detection_id)}));
}

Result<std::optional<std::int64_t>> image_of_detection(db::Connection& conn, std::int64_t detection_id) {
    return conn.query_i64("SELECT image_id FROM detections WHERE id = ?", db::params(detection_id));
}

}  // namespace quillo_core::store
