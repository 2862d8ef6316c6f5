// The photos a re-analysis covers: those with a stored thumbnail, or only
// those that still have a box to review.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

struct RerunCandidate {
    std::string lr_id;
    std::string thumbnail_path;
    std::string catalog;  // "" when the photo names none
};

// Scope "unvalidated": photos with a stored thumbnail and at least one box
// in 'to_review'; any other scope: every photo with a stored thumbnail. Of
// one source when `catalog` is given.
Result<std::vector<RerunCandidate>> rerun_candidates(db::Connection& conn, bool unvalidated,
                                                     const std::optional<std::string>& catalog);

// The same photos counted per source ("" for photos without one), largest first.
Result<std::vector<std::pair<std::string, std::int64_t>>> rerun_counts_by_source(db::Connection& conn,
                                                                                 bool unvalidated);

}  // namespace quillo_core::store
