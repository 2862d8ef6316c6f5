// Photos that hold no identified animal: what the interface shows as
// photos without animals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::collections {

struct EmptyImageRow {
    std::int64_t id = 0;
    std::optional<std::string> lr_id;
    std::int64_t thumb_version = 0;
    std::int64_t display_version = 0;
    std::optional<std::string> country;
    std::optional<std::string> location;  // the place label
    std::optional<std::string> country_code;
    bool location_manual = false;
    std::optional<std::string> captured_at;
    std::optional<std::string> catalog;
    std::optional<std::int64_t> rating;
    std::optional<std::string> color_label;
};

// The photos among `lr_ids` with no box that (when switched on) is
// identified and (when switched on) passes the detector floor `floor`.
// Identifiers that match no photo are absent. An empty list reads nothing.
Result<std::vector<EmptyImageRow>> images_without_detections(db::Connection& conn,
                                                             const std::vector<std::string>& lr_ids,
                                                             bool identified_only, bool apply_floor, float floor);

}  // namespace quillo_core::collections
