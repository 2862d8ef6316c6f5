// The reads and writes of a batch validation of boxes: the boxes a request
// names, the decided boxes of a reopen, the candidate boxes of photos in
// scope, and one UPDATE of many boxes to one decision. Every function runs
// one statement on the connection the caller holds; lists longer than
// kBatchChunk are the caller's to cut.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/db/duckdb.h"
#include "core/store/decisions.h"
#include "core/support/error.h"

namespace quillo_core::store {

// Identifiers per statement.
inline constexpr std::size_t kBatchChunk = 500;

// The photo of box `detection_id` (images.id and lr_id); none for an
// unknown box.
struct BoxPhoto {
    std::int64_t image_id = 0;
    std::string lr_id;
};
Result<std::optional<BoxPhoto>> box_photo(db::Connection& conn, std::int64_t detection_id);

// A validated or overridden box of one of the photos, by detection id.
struct DecidedBox {
    std::string lr_id;
    std::int64_t id = 0;
    std::int64_t image_id = 0;
    std::optional<std::string> validated_species;
    std::string state;
};
Result<std::vector<DecidedBox>> decided_boxes_of_photos(db::Connection& conn, std::span<const std::string> lr_ids);

// A box of one of the photos that a batch may decide, by detection id, with
// its top candidate (that of the geographic ranking when there is one):
// label, genus and family, empty when absent.
struct CandidateBox {
    std::string lr_id;
    std::int64_t id = 0;
    std::int64_t image_id = 0;
    std::string label;
    std::optional<std::string> validated_species;  // only for a validated or overridden box
    std::string genus;
    std::string family;
};
// Boxes at or above `min_confidence` (boxes without a detector confidence
// always); only undecided ones with `undecided_only`, else undecided,
// validated and overridden ones.
Result<std::vector<CandidateBox>> candidate_boxes_of_photos(db::Connection& conn, std::span<const std::string> lr_ids,
                                                            bool undecided_only, float min_confidence);

// One decision stored on many boxes at once, as `store_box_decision` stores
// it on one. The number of rows updated.
Result<std::int64_t> decide_boxes(db::Connection& conn, const BoxDecision& decision, std::span<const std::int64_t> ids);

}  // namespace quillo_core::store
