/*
 * Finds the boxes a batch may touch and writes one decision over many of them. The photo lists and
 * box ids are each bound as a single list parameter and unnested in the query, so the SQL text
 * does not grow with the batch. The two list readers return rows in detection id order, and their
 * ids can be passed on to `decide_boxes`. Empty lists return at once, without a statement.
 */
#include "core/store/batch_decisions.h"

namespace quillo_core::store {

namespace {

db::TextList text_list(std::span<const std::string> items) {
    return {std::vector<std::string>(items.begin(), items.end())};
}

}  // namespace

Result<std::optional<BoxPhoto>> box_photo(db::Connection& conn, std::int64_t detection_id) {
    auto row = TRY(conn.query_row(
        "SELECT d.image_id, i.lr_id FROM detections d JOIN images i ON i.id = d.image_id WHERE d.id = ?",
        db::params(detection_id)));
    if (!row) return std::optional<BoxPhoto>();
    return std::optional<BoxPhoto>(BoxPhoto{row->i64(0), row->str(1)});
}

Result<std::vector<DecidedBox>> decided_boxes_of_photos(db::Connection& conn, std::span<const std::string> lr_ids) {
    std::vector<DecidedBox> out;
    if (lr_ids.empty()) return out;
    // IN tests membership, so a photo named twice in `lr_ids` still yields each of its boxes once.
    auto rows = TRY(conn.query(
        "SELECT i.lr_id, d.id, d.image_id, d.validated_species, d.state FROM detections d JOIN images i ON i.id = "
        "d.image_id WHERE i.lr_id IN (SELECT unnest(?)) AND d.state IN ('validated', 'overridden') ORDER BY d.id",
        db::params(text_list(lr_ids))));
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back({r.str(0), r.i64(1), r.i64(2), r.opt_str(3), r.str(4)});
        return true;
    }));
    return out;
}

Result<std::vector<CandidateBox>> candidate_boxes_of_photos(db::Connection& conn, std::span<const std::string> lr_ids,
                                                            bool undecided_only, float min_confidence) {
    std::vector<CandidateBox> out;
    if (lr_ids.empty()) return out;
    // Both NULL and '[]' in `candidates_geo` fall back to `candidates`; without the NULLIF, an
    // empty geographic list would win and hide the detector's candidates.
    const std::string top = "COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates)";
    // Only fixed text is spliced into the query; the ids and the threshold stay bound parameters.
    // The CASE hides a species still stored on an undecided box, so the caller sees one only where
    // a decision stands.
    const std::string sql =
        "SELECT i.lr_id, d.id, d.image_id, COALESCE(json_extract_string(" + top +
        ",'$[0].label'),''), CASE WHEN d.state IN ('validated','overridden') THEN d.validated_species END, "
        "COALESCE(json_extract_string(" + top + ",'$[0].taxonomy.genus'),''), COALESCE(json_extract_string(" + top +
        ",'$[0].taxonomy.family'),'') FROM detections d JOIN images i ON i.id = d.image_id "
        "WHERE i.lr_id IN (SELECT unnest(?)) AND " +
        (undecided_only ? std::string("d.state = 'to_review'")
                        : std::string("d.state IN ('to_review', 'validated', 'overridden')")) +
        " AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) ORDER BY d.id";
    auto rows = TRY(conn.query(sql, db::params(text_list(lr_ids), min_confidence)));
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back({r.str(0), r.i64(1), r.i64(2), r.str(3), r.opt_str(4), r.str(5), r.str(6)});
        return true;
    }));
    return out;
}

// The species is bound twice, once as the new value and once for the CASE. IS NOT DISTINCT FROM
// treats two NULLs as equal, so a box without a species that stays without one keeps its form,
// where a plain = would clear it. An id listed twice updates and counts its row once.
Result<std::int64_t> decide_boxes(db::Connection& conn, const BoxDecision& d, std::span<const std::int64_t> ids) {
    if (ids.empty()) return 0;
    // The CASE reads the row as it was: the form survives exactly when the
    // species stays the same.
    return conn.execute(
        "UPDATE detections SET state = ?, validated_species = ?, keywords_written = ?, validated_taxonomy = ?, "
        "validated_form = CASE WHEN validated_species IS NOT DISTINCT FROM ? THEN validated_form ELSE NULL END "
        "WHERE id IN (SELECT unnest(?))",
        db::params(d.state, d.species, d.keywords_written, d.taxonomy_json, d.species,
                   db::IntList{std::vector<std::int64_t>(ids.begin(), ids.end())}));
}

}  // namespace quillo_core::store
