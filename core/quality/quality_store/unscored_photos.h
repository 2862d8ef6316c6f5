// The photos a quality backfill still has to visit: those with at least one
// box whose score of the given kind is missing. Both library-wide passes
// (aesthetics and advanced focus) start from this one list, so what counts
// as "missing" is decided here and in the per-photo row queries only.
#pragma once

#include <string>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::quality_store {

enum class QualityScore {
    // `aesthetics_score` NULL or 0: the migration that added the column set
    // 0.0 on every row that existed then.
    aesthetics,
    // `focus_score_advanced` NULL: never scored by the advanced engine.
    focus_advanced,
};

// The distinct `lr_id`s of those photos, in result order (NULL ids skipped).
Result<std::vector<std::string>> photos_with_unscored_boxes(db::Connection& conn, QualityScore score);

}  // namespace quillo_core::quality_store
