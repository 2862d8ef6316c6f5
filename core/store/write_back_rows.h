// What the file write-back reads of a stored photo: its capture facts and
// place for the metadata templates, its validated species, and its
// detections for the analysis block. Runs on the connection the caller
// holds (the writer, under its lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/duckdb.h"
#include "core/support/error.h"

namespace quillo_core::store {

struct CaptureFactsRow {
    std::optional<std::string> camera_make, camera_model, lens;
    std::optional<double> focal_mm;
    std::optional<std::string> captured_at;  // the timestamp as text
    // The photo's own location text unless it is empty, a bare
    // "lat, lon" pair or an unnamed-road phrase; else its nearest city.
    std::optional<std::string> place;
};

// None when the photo has no row.
Result<std::optional<CaptureFactsRow>> capture_facts_row(db::Connection& conn, std::string_view lr_id);

struct ValidatedSpeciesRow {
    std::string species;
    // The re-ranked candidates when there are any, else the classifier's,
    // else "[]".
    std::string candidates;
    std::optional<std::string> form;  // none when NULL or empty
    bool operator==(const ValidatedSpeciesRow&) const = default;
};

// The photo's validated detections with a species, in row order.
Result<std::vector<ValidatedSpeciesRow>> validated_species_rows(db::Connection& conn, std::string_view lr_id);

struct AnalysisDetectionRow {
    std::int64_t id = 0;
    double x = 0, y = 0, w = 0, h = 0;  // 0 when NULL
    std::string state;                  // "to_review" when NULL
    std::optional<std::string> validated_species;
    std::string candidates;  // as in ValidatedSpeciesRow
    bool reranked = false;   // the candidates are the re-ranked ones
    std::optional<double> confidence, focus_score;
    std::optional<std::string> focus_label;
    std::optional<double> aesthetics;
    std::optional<std::string> created_at;  // "%Y-%m-%dT%H:%M:%S"
    std::optional<std::string> validated_form;
};

// Whether photo `lr_id` has a row.
Result<bool> image_exists(db::Connection& conn, std::string_view lr_id);
// The photo's `frame_basis`; none when NULL or the photo has no row.
Result<std::optional<std::string>> frame_basis(db::Connection& conn, std::string_view lr_id);
// Every detection of the photo, by detection id.
Result<std::vector<AnalysisDetectionRow>> analysis_detection_rows(db::Connection& conn, std::string_view lr_id);

}  // namespace quillo_core::store
