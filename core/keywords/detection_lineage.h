// The lineage one detection carries for a species: the species' base
// lineage with, in this order, the domestic dog's leaf, the confirmed
// regional form and the breed keyword applied.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/keywords/lineage.h"
#include "core/support/error.h"

namespace quillo_core::db {
class Connection;
}

namespace quillo_core::keywords {

// The lineage of detection `id` for species `label` among `candidates`
// (the JSON array text the detection is named from).
Lineage detection_lineage(db::Connection& conn, std::int64_t detection_id, std::string_view candidates,
                          std::string_view label, TaxonomyDb* db, std::string_view spec, KeywordDetail detail);

// The same where a shorter lineage would let a planner take off what this
// detection wrote (another detection's keep set): a failed read of the
// taxonomy, the stored form or the stored breed is an error.
Result<Lineage> detection_lineage_checked(db::Connection& conn, std::int64_t detection_id,
                                          std::string_view candidates, std::string_view label, TaxonomyDb* db,
                                          std::string_view spec, KeywordDetail detail);

// `detection_lineage` from the candidates stored on detection `id`: the
// geographically re-ranked ones when there are any, else the classifier's.
Lineage lineage_for_detection(db::Connection& conn, std::int64_t detection_id, std::string_view label,
                              TaxonomyDb* db, std::string_view spec, KeywordDetail detail);

}  // namespace quillo_core::keywords
