// Which photos the database holds and how far their review has come: the
// photo identifiers, the photos without animals, the review counters of the
// dashboards and the species-identification backlog. All of it only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/http.h"
#include "core/review/collections/empty_images.h"
#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "app/review/review_context.h"

namespace quillo_tauri::server::detections {

// {"ids": every lr_id (of the catalog when given), "count", "sigs": lr_id →
// develop_sig for the photos that have one}. A failed read is an error, so
// a caller never takes it for an empty library.
quillo_core::Result<nlohmann::json> image_ids_value(quillo_core::db::Connection& conn,
                                                    const std::optional<std::string>& catalog);

struct CoreCounts {
    std::int64_t images = 0;            // photos with an identified box
    std::int64_t images_to_review = 0;  // ... with one still to review
    std::int64_t detections = 0;        // identified boxes
    std::int64_t validated = 0;         // validated or overridden boxes
    std::int64_t validated_photos = 0;  // photos whose identified boxes are all decided
    std::int64_t analyzed = 0;          // all photos
    std::int64_t without_animals = 0;   // analyzed - images
    // A statement failed: its figure reads 0, and the counts are not to be
    // kept as the library's.
    bool failed = false;
    bool operator==(const CoreCounts&) const = default;
};

// The review counters over boxes that pass the detector floor, of one
// catalog when given. A failed statement counts 0 and sets `failed`.
CoreCounts core_counts(quillo_core::db::Connection& conn, const std::optional<std::string>& catalog, float floor);

// Photos still waiting for the embedding classifier: a stored thumbnail and
// a detected box above the floor, without candidates, not held back by a
// gate, tried fewer than 3 times. 0 when the query fails.
std::int64_t count_unclassified_images(quillo_core::db::Connection& conn, float floor);

// The element of the POST /images/no-detections reply for one photo.
nlohmann::json empty_image_json(const quillo_core::collections::EmptyImageRow& row);

// GET /image-ids: the photo ids of the `catalog` query value (all when
// absent or empty). Blocking.
Response handle_image_ids(const ReviewContext& state, const Request& req);

// The body of POST /images/no-detections: {"ids": [lr_id, ...]}.
quillo_core::Result<std::vector<std::string>> decode_no_detections_body(const nlohmann::json& body);
// POST /images/no-detections: the photos among `ids` without a box above
// the detector floor. Blocking.
Response handle_no_detections(const ReviewContext& state, const std::vector<std::string>& ids);

}  // namespace quillo_tauri::server::detections
