// Storage side of the aesthetics scorer: which boxes of a photo need a
// score, scoring them, and writing the three columns (`aesthetics_score`,
// `focus_score`, `focus_label`) of every box of the photo in one UPDATE.
//
// `only_missing` picks what "needs a score" means. True: the score is NULL
// (and the UPDATE keeps a score another path wrote in the meantime). False:
// NULL or 0, because the migration that added the column set 0.0 on every
// row that existed then; the write may then replace existing values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/quality/aesthetics.h"
#include "core/db/duckdb.h"

namespace quillo_core::aesthetics {

// One box to score: detection id, box as fractions of the photo, detector
// confidence (1.0 when none is stored).
struct AestheticsRow {
    std::int64_t id = 0;
    float x = 0, y = 0, w = 0, h = 0;
    float confidence = 1.0f;
};

struct ScoredAesthetics {
    std::int64_t id = 0;
    AestheticsScore score;
};

// The boxes of one photo that need a score, in result order. A photo not in
// the database or a database failure gives an empty list; a row whose
// values cannot be read is skipped.
std::vector<AestheticsRow> aesthetics_rows(db::Connection& conn, std::string_view lr_id, bool only_missing);

// Scores each row on the photo (RGBA, rows packed), in order.
std::vector<ScoredAesthetics> score_rows(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::span<const AestheticsRow> rows);

// Writes every row in one UPDATE; the number of detections changed. 0 for
// an empty list (the database is not touched) and on failure (logged).
std::int64_t write_aesthetics(db::Connection& conn, std::span<const ScoredAesthetics> rows, bool only_missing);

}  // namespace quillo_core::aesthetics
