// The review decision stored on one box: its state, validated species,
// keywords-written flag and lineage. A box's regional form belongs to the
// species it was confirmed with, so it survives only when the species does
// not change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

struct BoxDecision {
    std::string state;
    std::optional<std::string> species;        // NULL when absent
    bool keywords_written = false;             // the keyword planner's flag
    std::optional<std::string> taxonomy_json;  // the species' lineage, JSON text
};

// Writes `decision` on box `detection_id` in one statement; the form is kept
// when the stored species equals the new one (two NULLs are equal), else
// cleared. The number of rows changed: 0 for an unknown box.
Result<std::int64_t> store_box_decision(db::Connection& conn, std::int64_t detection_id,
                                        const BoxDecision& decision);

}  // namespace quillo_core::store
