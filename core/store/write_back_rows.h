// What the file write-back reads of a stored photo: its capture facts and
// place for the metadata templates, its validated species, and its
// detections for the analysis block. Runs on the connection the caller
// holds (the writer, under its lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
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
    bool operator==(const CaptureFactsRow&) const = default;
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
    bool operator==(const AnalysisDetectionRow&) const = default;
};

// Whether photo `lr_id` has a row.
Result<bool> image_exists(db::Connection& conn, std::string_view lr_id);
// The photo's `frame_basis`; none when NULL or the photo has no row.
Result<std::optional<std::string>> frame_basis(db::Connection& conn, std::string_view lr_id);
// Every detection of the photo, by detection id.
Result<std::vector<AnalysisDetectionRow>> analysis_detection_rows(db::Connection& conn, std::string_view lr_id);

struct SidecarFactsRow {
    std::optional<std::string> path;
    std::optional<std::string> frame_basis;
    bool dxo_pending = false;
};
// The photo's path and frame facts; none when it has no row.
Result<std::optional<SidecarFactsRow>> sidecar_facts_row(db::Connection& conn, std::string_view lr_id);

// The photo's position as the place fields are written from it.
struct LocationRow {
    std::optional<double> lat, lon;
    std::optional<std::int64_t> accuracy_m;
    bool manual = false;  // placed by hand, and by no trip
    std::optional<std::string> country, country_code;
    bool operator==(const LocationRow&) const = default;
};

// Everything the metadata routing reads of one photo, read in two
// statements (the caller holds them in one snapshot): its row's facts and
// its detections, then two settings.
struct PhotoWriteBackRows {
    CaptureFactsRow capture;
    LocationRow location;
    std::optional<std::string> frame_basis;
    std::optional<std::string> alt_languages;   // the setting named by the caller
    std::optional<std::string> name_languages;  // the setting "name_languages"
    std::vector<AnalysisDetectionRow> detections;  // by detection id
    bool operator==(const PhotoWriteBackRows&) const = default;
};
// None when the photo has no row.
Result<std::optional<PhotoWriteBackRows>> photo_write_back_rows(db::Connection& conn, std::string_view lr_id,
                                                                std::string_view alt_languages_key);
// photo_write_back_rows of many photos (a repeated id read once) in one
// statement per 500 photos and one for the settings, by photo; a photo
// without a row is absent. A failed read is an error, never fewer photos.
Result<std::map<std::string, PhotoWriteBackRows, std::less<>>> photo_write_back_rows_of(
    db::Connection& conn, std::span<const std::string> lr_ids, std::string_view alt_languages_key);
// The rows validated_species_rows reads, picked from a photo's detections.
std::vector<ValidatedSpeciesRow> validated_species_of(std::span<const AnalysisDetectionRow> detections);

// The place label of photo `image_id`, as capture_facts_row's place.
Result<std::optional<std::string>> place_label(db::Connection& conn, std::int64_t image_id);

}  // namespace quillo_core::store
