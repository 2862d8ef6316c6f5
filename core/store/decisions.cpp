/*
 * Writes a decision and settles the fate of the box's form in a single UPDATE, so no separate read
 * of the old species is needed.
 */
#include "core/store/decisions.h"

namespace quillo_core::store {

// The species is bound twice, to store and to compare.
Result<std::int64_t> store_box_decision(db::Connection& conn, std::int64_t detection_id,
                                        const BoxDecision& decision) {
    // The CASE reads the row as it was before this UPDATE.
    return conn.execute(
        "UPDATE detections SET state = ?, validated_species = ?, keywords_written = ?, validated_taxonomy = ?, "
        "validated_form = CASE WHEN validated_species IS NOT DISTINCT FROM ? THEN validated_form ELSE NULL END "
        "WHERE id = ?",
        db::params(decision.state, decision.species, decision.keywords_written, decision.taxonomy_json,
                   decision.species, detection_id));
}

}  // namespace quillo_core::store
