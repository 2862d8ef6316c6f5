// The reads and writes of naming a photo's boxes again from scratch. Every
// function runs on the connection the caller holds (the writer); failures
// are returned, and inside a transaction the caller must roll back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

struct PhotoRow {
    std::int64_t id = 0;
    std::optional<std::string> thumbnail_path;
};
// None for an unknown photo.
Result<std::optional<PhotoRow>> refine_photo(db::Connection& conn, std::string_view lr_id);

// Every box of the photo, whatever its state, as corners.
struct RefineBox {
    std::int64_t id = 0;
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    std::string animal_class;
};
Result<std::vector<RefineBox>> refine_boxes(db::Connection& conn, std::int64_t image_id);

// New candidates for a box that identification named; its gate flags go.
Result<> store_refined_candidates(db::Connection& conn, std::int64_t detection_id, std::string_view candidates);
// A box identification declined: set aside as an insect crop.
Result<> park_refined_box(db::Connection& conn, std::int64_t detection_id);

}  // namespace quillo_core::store
