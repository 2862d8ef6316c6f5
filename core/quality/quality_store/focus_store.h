// Storage side of the advanced focus engine: which boxes of a photo still
// need a score, scoring them, and writing the five columns
// (`focus_score_advanced`, `focus_label_advanced`, `focus_p_flou`,
// `focus_p_acceptable`, `eye_info`) in one transaction.
//
// NULL in these columns means "not scored by this module yet"; a box keeps
// its values once scored. Boxes below the detector confidence threshold are
// never selected (a NULL confidence always is).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"
#include "core/quality/focus_advanced.h"

namespace quillo_core::focus_advanced {

// One box to score: detection id and box as fractions of the photo.
struct FocusRow {
    std::int64_t id = 0;
    float x = 0, y = 0, w = 0, h = 0;
};

struct ScoredFocus {
    std::int64_t id = 0;
    FocusAdvancedResult result;
};

// Milliseconds summed over the boxes of one photo, per stage.
struct FocusStageSums {
    double eye_detection = 0;
    double saliency = 0;
    double mask = 0;
    double features = 0;
    double score = 0;
};

// The unscored boxes of a photo at or above `min_confidence`, in result
// order; empty when the photo is unknown or the query fails (unreadable
// rows are skipped).
std::vector<FocusRow> focus_rows(db::Connection& conn, std::string_view lr_id, float min_confidence);

// Scores each row on the photo (RGBA, rows packed), keeping the rows the
// engine could score and adding their stage times to `sums`.
std::vector<ScoredFocus> score_rows(const FocusAdvancedEngine& engine, std::span<const std::uint8_t> rgba,
                                    std::uint32_t width, std::uint32_t height, std::span<const FocusRow> rows,
                                    bool use_eyes, FocusStageSums& sums);

// Writes every row in one transaction. A failing statement rolls the whole
// transaction back (the photo's boxes stay NULL, to be scored again) and is
// returned as the error. The number of rows written on success.
Result<std::int64_t> write_focus(db::Connection& conn, std::span<const ScoredFocus> rows);

// "stage=focus_advanced lr_id=… eye_detection_ms=… saliency_ms=… mask_ms=…
// features_ms=… score_ms=…", one decimal each.
std::string focus_perf_line(std::string_view lr_id, const FocusStageSums& sums);

}  // namespace quillo_core::focus_advanced
