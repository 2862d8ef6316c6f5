// The aesthetics scores of the server: per photo (classification, boxes
// drawn or edited by hand) and over the whole library (start-up pass and
// recompute route), always from the photo's cached thumbnail in the latter.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/runtime/perf.h"
#include "core/db/duckdb.h"
#include "app/quality/quality_context.h"

namespace quillo_tauri::server {

// Scores and stores the boxes of one photo that need a score (see
// core/quality/quality_store/aesthetics_store.h for `only_missing`); the number of
// detections written. `conn` must be the writer connection, held by the
// caller. Logs "stage=focus_simple" to `perf` when it wrote.
std::int64_t store_aesthetics_for_image(quillo_core::db::Connection& conn, PerfStore& perf, std::string_view lr_id,
                                        std::span<const std::uint8_t> rgba, std::uint32_t width,
                                        std::uint32_t height, bool only_missing);

// The classification variant: boxes with no score yet, read on a pooled read
// connection, scored without any lock, and only the write under the writer
// lock. The number of detections written.
std::int64_t store_aesthetics_while_classifying(const QualityContext& state, std::string_view lr_id,
                                                std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                std::uint32_t height);

struct AestheticsBackfill {
    std::int64_t photos = 0;      // photos with at least one detection written
    std::int64_t detections = 0;  // detections written
};

// Scores every box with no score (NULL or 0) over the library, photo by
// photo from the cached thumbnail; a photo without a readable thumbnail is
// skipped. The writer lock is taken once per photo.
AestheticsBackfill run_aesthetics_backfill(const QualityContext& state);

// The one-shot start-up pass: runs the backfill unless the setting
// `aesthetics_backfilled` is "1", then sets it to "1".
void run_startup_aesthetics_pass(const QualityContext& state);

}  // namespace quillo_tauri::server
