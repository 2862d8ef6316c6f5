// The conservation rarity of detections (`iucn_rarity_score`), derived from
// the IUCN category the taxonomy gives each box's species.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/db/duckdb.h"
#include "core/db/gate.h"

namespace quillo_tauri::server {

struct TaxonomySlot;

// Photo ids and score rows per statement.
inline constexpr std::size_t kRarityChunk = 500;

// Recomputes the rarity scores of the detections of the given photos on the
// caller's writer connection and writes only the changed ones; the number of
// detections read (0 without a taxonomy or when a read cannot be prepared).
// Takes the taxonomy slot's lock itself, only around the lookup. Failures
// are logged, never returned; inside the caller's transaction a failed
// statement has aborted it, so the writes stop there.
// `known`, when given, holds species' scores already looked up: when it
// has every name the photos' boxes carry, the taxonomy is not asked.
using RarityScores = std::map<std::string, float, std::less<>>;
std::size_t store_iucn_for_images(quillo_core::db::Connection& conn, TaxonomySlot& taxonomy,
                                  std::span<const std::int64_t> image_ids, const RarityScores* known = nullptr);

// What a recompute of every photo's rarity scores covered.
struct IucnBackfill {
    std::int64_t images = 0;      // photos with at least one box scored
    std::int64_t detections = 0;  // boxes scored
};

// Recomputes the rarity score of every box, a range of `boxes_per_hold` box
// ids at a time, each range written under its own short hold of the writer,
// so ingest and review decisions go on between two ranges; none without a
// taxonomy (nothing can be scored) or when a range cannot be read.
// `between_groups`, when set, is called after each range that held boxes,
// with the writer free and the number of boxes done.
inline constexpr std::size_t kIucnBoxesPerHold = 2000;
std::optional<IucnBackfill> run_iucn_backfill(quillo_core::db::WriterDb& writer, TaxonomySlot& taxonomy,
                                              const std::function<void(std::size_t done)>& between_groups = {},
                                              std::size_t boxes_per_hold = kIucnBoxesPerHold);

// A box not stored yet, as its rarity reads it: undecided, with these
// candidates and breed.
struct FreshRarityBox {
    std::string candidates;
    std::optional<std::string> breed;
};

// The scores `store_iucn_for_images` would write for these boxes once
// stored, one per box, as the REAL column holds them; nothing without a
// taxonomy (it writes none then). Takes the taxonomy slot's lock itself.
std::optional<std::vector<double>> iucn_scores_for_fresh_boxes(TaxonomySlot& taxonomy,
                                                               std::span<const FreshRarityBox> boxes);

}  // namespace quillo_tauri::server
