// The photos best worth sharing: every box scored with the share score,
// the best box of each photo kept, the photos ranked and cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::share {

// One detection box row.
struct ShareRaw {
    std::string photo_id;
    std::string state;
    std::string candidates;
    std::optional<std::string> country;
    std::optional<std::string> captured_at;
    std::optional<std::string> shot_type;
    std::optional<std::string> validated_species;
    std::optional<float> focus;
    float rarity = 0.0f;
};

// One returned photo.
struct ShareShot {
    std::string photo_id;
    std::optional<std::string> species;  // display label of the chosen box
    std::optional<std::string> sci;
    std::optional<std::string> country;
    std::optional<std::string> captured_at;
    float share_score = 0.0f;
};

// At most `limit` photos of `session` (every session when none), best first.
Result<std::vector<ShareShot>> top_shareable(db::Connection& conn, std::optional<std::int64_t> session,
                                             std::size_t limit);

}  // namespace quillo_core::share
