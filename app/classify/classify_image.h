// Per-image classification: every qualifying box of a stored photo is named
// by the species engine (each crop on its own bounded worker), and all that
// the photo gains — candidates, gate flags, crop quality, breeds, the photo
// vote, crop embeddings — is written in one writer transaction, followed by
// the photo's rarity scores and its journal entry.
//
// A photo whose transaction fails is rolled back whole and left without
// candidates, so the backlog resume takes it up again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <functional>

#include "core/db/duckdb.h"
#include "core/store/detections.h"
#include "core/support/error.h"
#include "app/classify/classify_context.h"
#include "app/review/photo_vote.h"
#include "core/inference/detector.h"

namespace quillo_tauri::server {

// Candidates requested from the engine for each box.
inline constexpr std::size_t kCandidatesPerBox = 5;

// What one call did.
enum class ClassifyOutcome {
    // Nothing to do: no photo row, no qualifying box, or no engine loaded.
    // Nothing was written.
    not_run,
    // The photo's transaction committed (and its journal entry was written).
    written,
    // The photo's transaction failed and was rolled back: none of its writes
    // stand and its boxes stay in the backlog.
    rolled_back,
};

// Classifies the unclassified boxes of the stored photo `lr_id` from its
// decoded pixels (8-bit RGBA rows, width x height). `min_confidence` overrides
// the detector threshold setting; `decode_ms` and `prep_label` only feed the
// performance lines. Blocks: run it on a blocking thread.
ClassifyOutcome classify_image_rgba_outcome(const ClassifyContext& state, std::string_view lr_id,
                                            std::span<const std::uint8_t> pixels, std::uint32_t width,
                                            std::uint32_t height, std::optional<float> min_confidence,
                                            double decode_ms, std::optional<std::string_view> prep_label);

// The same; true exactly when the photo's writes were committed.
bool classify_image_rgba(const ClassifyContext& state, std::string_view lr_id, std::span<const std::uint8_t> pixels,
                         std::uint32_t width, std::uint32_t height, std::optional<float> min_confidence,
                         double decode_ms, std::optional<std::string_view> prep_label);

// A detector model session is loaded.
bool detector_available(const ClassifyContext& state);

// Species identification can run: the switch `bioclip_enabled` is on, the
// hang breaker is closed or a CPU recovery is under way, and an engine is
// loaded.
bool species_id_available(const ClassifyContext& state);

// One box that received candidates, and one crop embedding.
using CandidateWrite = quillo_core::store::CandidateWrite;
using CropEmbedding = std::pair<std::int64_t, std::vector<float>>;

// With stacks on (`stacks_enabled`), stores the embeddings of the boxes that
// received candidates on the caller's writer connection (inside the caller's
// transaction when one is open). A failure is written to the durable log and
// returned: inside a transaction the failed statement has aborted it.
quillo_core::Result<> keep_embeddings(const ClassifyContext& state, quillo_core::db::Connection& conn,
                                      std::span<const CandidateWrite> writes,
                                      std::span<const CropEmbedding> embeddings);

// One more failed identification attempt on each of the given boxes (with
// `only_unclassified`, on those still without candidates), so that a box
// that can never be named leaves the backlog; the boxes counted.
quillo_core::Result<std::int64_t> bump_bioclip_attempts(quillo_core::db::Connection& conn,
                                                        std::span<const std::int64_t> ids, bool only_unclassified);

// The same on every unclassified, ungated, automatic box of the photo (its
// thumbnail cannot be read or decoded).
quillo_core::Result<std::int64_t> bump_bioclip_attempts_for_image(quillo_core::db::Connection& conn,
                                                                  std::string_view lr_id);

// Species identification of a photo that is not stored yet, so that what it
// finds is written with the photo, in the photo's own transaction: the box
// columns in each box's INSERT, the rest by `write_fresh_names`.
struct FreshNames {
    // One per detector box, in the detector's order: what its INSERT writes,
    // or nothing for a box the engine rejected, which is not stored.
    std::vector<std::optional<quillo_core::store::BoxNaming>> namings;
    // Keyed by the box's position until the boxes have ids.
    std::vector<VoteEntry> votes;
    std::vector<CropEmbedding> embeddings;
    // The photo vote was switched on when the boxes were named.
    bool photo_vote = false;
};

// Names the fresh detector boxes of `lr_id` (those at or above the detector
// threshold) from the frame, as `classify_image_rgba_outcome` would once
// they were stored; writes nothing. Nothing when it cannot stand for that
// later pass: no engine is loaded, or the advanced focus module is on (its
// blur gate reads the boxes' stored focus labels).
std::optional<FreshNames> identify_fresh_boxes(const ClassifyContext& state, std::string_view lr_id,
                                               std::span<const std::uint8_t> pixels, std::uint32_t width,
                                               std::uint32_t height,
                                               const std::vector<quillo_core::inference::Detection>& boxes);

// Inside the photo's transaction, once its boxes are inserted with their
// namings (rarity scores included): the crop embeddings and the photo vote.
// `ids` gives the id of each box by position, none for a box not stored.
// True when the photo is one of the independent files and lost every box.
quillo_core::Result<bool> write_fresh_names(quillo_core::db::Connection& conn, std::string_view catalog,
                                            std::string_view lr_id, const FreshNames& names,
                                            std::span<const std::optional<std::int64_t>> ids);

// One photo of `write_fresh_names_of`.
struct FreshNamesWrite {
    std::string_view catalog;
    std::string_view lr_id;
    const FreshNames* names = nullptr;
    std::span<const std::optional<std::int64_t>> ids;
};
// `write_fresh_names` for several photos, their embeddings in one insert;
// the answer of each, in their order.
quillo_core::Result<std::vector<bool>> write_fresh_names_of(quillo_core::db::Connection& conn,
                                                            std::span<const FreshNamesWrite> photos);

// After the photo's transaction committed: an independent file left without
// boxes is recorded as a skip, and the photo's geographic verdicts follow
// its new candidates.
void fresh_names_committed(const ClassifyContext& state, std::string_view lr_id, bool emptied_independent);

namespace detail {
// Test seam: called at the named steps of the photo's write ("before_write",
// before the writer lock is taken; then, inside the transaction, "begin",
// "candidates", "before_commit"; and "committed"); unset, nothing happens.
void set_classify_write_probe(std::function<void(std::string_view step)> probe);
void classify_write_step(std::string_view step);
}  // namespace detail

}  // namespace quillo_tauri::server
