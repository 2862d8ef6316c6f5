// The analysis block: a complete, machine-readable account of what the
// system found in a photo (software and models, the framing of the boxes,
// every detection with its box, review status and quality scores, and the
// ranked taxa of each detection with their Darwin Core classification),
// written as one XMP structure in the program's own namespace.
//
// This module only builds text. Placing the element in a packet and
// declaring the own namespace is the packet editor's work (own_records.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo_core::analysis_block {

// The namespace Darwin Core publishes for its terms.
inline constexpr std::string_view kNsDwc = "http://rs.tdwg.org/dwc/terms/";

// Other content plus the block must stay within this many bytes after
// `compact`.
inline constexpr std::size_t kCompactLimit = 65'000;

struct Vernacular {
    std::string lang;  // empty or "x-default": written once, as the default
    std::string name;
    bool operator==(const Vernacular&) const = default;
};

// One ranked taxon of a detection. The member names are those of its JSON form.
struct TaxonRecord {
    std::string scientificName;
    std::string rank;
    std::optional<Vernacular> vernacular;
    std::optional<std::string> kingdom, phylum, class_, order, family, genus, specificEpithet,
        infraspecificEpithet;
    std::optional<std::string> taxonId;
    std::vector<std::string> externalIds;
    std::optional<float> confidence;
    bool operator==(const TaxonRecord&) const = default;
};

// Every member always present, in alphabetical order; absent values are
// null, a confidence is the widened double (null when not finite).
void to_json(nlohmann::json& j, const TaxonRecord& t);

enum class DetectionStatus { Validated, BestMatch, Rejected };
// "validated", "bestMatch", "rejected".
std::string_view status_text(DetectionStatus s);

struct Area {
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Area&) const = default;
};

struct DetectionRecord {
    std::string detection_id;
    DetectionStatus status = DetectionStatus::BestMatch;
    Area area;
    std::optional<float> detection_confidence;
    std::optional<float> focus_score;
    std::optional<std::string> focus_label;
    std::optional<float> aesthetics;
    std::vector<TaxonRecord> taxa;  // best first
    bool operator==(const DetectionRecord&) const = default;
};

struct AnalysisDoc {
    std::optional<std::string> photo_id;
    std::optional<std::string> install_id;
    std::string app_version;
    std::optional<std::string> detector_model;
    std::optional<std::string> species_model;
    std::optional<std::string> analysis_date;
    std::optional<std::string> area_frame;  // "oriented" when absent
    // How many detections the photo has; stays when `compact` drops some.
    unsigned long long detection_count = 0;
    std::optional<std::string> species_summary;
    std::optional<std::string> common_name_summary;
    std::vector<DetectionRecord> detections;
    bool operator==(const AnalysisDoc&) const = default;
};

// "&", "<", ">" as entities, and the characters XML 1.0 forbids dropped;
// quotes stay as they are.
std::string esc(std::string_view s);

// A 32-bit float in fixed point with four decimals, correctly rounded from
// its exact value, an exact tie going to the even digit.
std::string format_f32(float v);

// The element text of the block under the own `prefix`: its first line has
// no indent, its last is "   </prefix:Analysis>" with no line feed after.
std::string render(const AnalysisDoc& doc, std::string_view prefix);

// The record reduced until `other_bytes` plus its rendered length fits in
// kCompactLimit: one taxon per detection, then rejected detections first
// in list order, then best matches by rising confidence; validated
// detections always stay, and when nothing else is left to drop the
// external ids go. May still be too large.
AnalysisDoc compact(const AnalysisDoc& doc, std::string_view prefix, std::size_t other_bytes);

}  // namespace quillo_core::analysis_block
