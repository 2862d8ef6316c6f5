// The detections the keyword import and the keyword check read and write:
// a catalog's analysed photos, its boxes the interface shows, and a box
// validated from its photo's catalog keywords.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

// Ids per shown-boxes statement.
inline constexpr std::size_t kShownBoxChunk = 500;

// The catalog's photos with at least one box that is not rejected.
Result<std::vector<std::string>> analysed_lr_ids(db::Connection& conn, const std::string& catalog);
// The same restricted to the boxes the interface shows (confidence missing
// or at least `threshold`, not rejected).
Result<std::vector<std::string>> shown_lr_ids(db::Connection& conn, const std::string& catalog, float threshold);
// Photos of the catalog whose one shown box still waits for review.
Result<std::int64_t> single_box_to_review_count(db::Connection& conn, const std::string& catalog, float threshold);

// A box the interface shows, as the keyword side reads it.
struct ShownBox {
    std::int64_t id = 0;
    std::string state;  // "" when none is stored
    std::optional<std::string> validated_species;
    std::string candidates;  // the place-ranked list when there is one, else the plain one, else "[]"
    bool operator==(const ShownBox&) const = default;
};
// Per photo, its shown boxes in id order; photos without any are absent.
Result<std::map<std::string, std::vector<ShownBox>>> shown_boxes(db::Connection& conn, const std::string& catalog,
                                                                 std::span<const std::string> lr_ids, float threshold);

// Validates a box still waiting for review with `species`, marking its
// keywords as not written; the number of rows changed (0 when the box was
// reviewed meanwhile or is gone).
Result<std::int64_t> validate_box_from_keywords(db::Connection& conn, std::int64_t detection_id,
                                                const std::string& species,
                                                const std::optional<std::string>& taxonomy_json);

// The photo row holding a box.
Result<std::optional<std::int64_t>> image_of_detection(db::Connection& conn, std::int64_t detection_id);

}  // namespace quillo_core::store
