// The animal detector: RGBA frame -> model input -> at most 20 boxes.
//
// The model is a set-prediction detector with a fixed number of queries Q:
// input "input" [1,3,576,576] (ImageNet-normalised planes R, G, B), outputs
// "dets" (Q x 4: cx, cy, w, h as fractions) and "labels" (Q x 8 class
// logits, of which the first 6 are the classes below).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"
#include "core/inference/compute_units.h"
#include "core/inference/session.h"

namespace quillo_core::inference {

inline constexpr std::uint32_t kDetectorInputSide = 576;
inline constexpr std::size_t kDetectorInputLen = 3ull * kDetectorInputSide * kDetectorInputSide;
inline constexpr std::size_t kMaxDetections = 20;
inline constexpr std::size_t kRecentWindow = 200;

struct Detection {
    std::string className;
    std::uint32_t classIndex = 0;
    float confidence = 0;
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;

    nlohmann::json to_json() const;
    bool operator==(const Detection&) const = default;
};

// "amphibian", "bird", "insect", "mammal", "marine animals", "reptiles"; "unknown" past 5.
const char* detector_class_name(std::uint32_t index);
// The class index given to a class name the detector does not know.
inline constexpr std::uint32_t kUnknownClass = 6;

// A stored box as a detector box: the index of its class name compared
// exactly with the detector's six names (kUnknownClass otherwise), full
// confidence, the given corners.
Detection detection_from_row(std::string_view class_name, float x1, float y1, float x2, float y2);

// Calibration exponent of a class (1 past 5).
float detector_class_exponent(std::uint32_t index);

// The model input for a frame, stretched to 576 x 576 bilinearly. Refuses a
// zero-sized frame or a buffer shorter than width x height x 4.
Result<std::vector<float>> preprocess_pixels(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                             std::uint32_t height);

// Runs the detector on one frame; detections by descending confidence.
Result<std::vector<Detection>> run_rtdetr_sync(const ModelSession& session, std::span<const std::uint8_t> rgba,
                                               std::uint32_t width, std::uint32_t height);

Result<std::vector<Detection>> decode_model_outputs(std::span<const float> boxes, std::span<const float> logits);
std::vector<Detection> decode_detections(std::span<const float> boxes, std::span<const float> logits,
                                         std::size_t queries, std::optional<std::span<const float>> exponents);
// Class-agnostic suppression of overlapping and nested boxes.
std::vector<Detection> apply_nms(std::vector<Detection> dets);

// Highest sigmoid over all queries and the 6 classes, NaN ignored, from 0.
float raw_top_score(std::span<const float> logits);

struct RgbaImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// JPEG bytes to RGBA with libjpeg-turbo; other formats go to the general
// image decoder when one is installed with `set_fallback_image_decoder`.
Result<RgbaImage> decode_jpeg_bytes(std::span<const std::uint8_t> bytes);
// The same, a JPEG decoded into `reuse` (see image_source::decode_jpeg_full).
Result<RgbaImage> decode_jpeg_bytes(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t> reuse);
using FallbackImageDecoder = std::function<Result<RgbaImage>(std::span<const std::uint8_t>)>;
void set_fallback_image_decoder(FallbackImageDecoder decoder);

// RGB to JPEG (4:2:0); none when encoding fails.
std::optional<std::vector<std::uint8_t>> encode_jpeg_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                         std::uint32_t height, int quality);
// RGBA to JPEG (4:2:0), alpha ignored: the same bytes as encode_jpeg_rgb of
// the RGB channels; none when encoding fails.
std::optional<std::vector<std::uint8_t>> encode_jpeg_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                          std::uint32_t height, int quality);

struct DetectorRuntimeStats {
    std::uint64_t imagesSeen = 0;
    std::uint64_t imagesNoDetection = 0;
    std::optional<float> maxRawScoreRecent;
    std::uint64_t recentWindow = kRecentWindow;
    nlohmann::json to_json() const;
};

DetectorRuntimeStats detector_runtime_stats();
// The batch-segment line, resetting the segment counters; none when no run
// happened since the last one.
std::optional<std::string> take_detector_segment_summary();
// Resets every counter (tests only).
void reset_detector_counters_for_tests();

// The detector stage of an identify request: decode the request's JPEG, run
// the detector, report one performance line through `perf_log`.
struct IdentifyDetections {
    std::vector<Detection> detections;
    RgbaImage frame;
};
Result<IdentifyDetections> identify_detector_stage(const ModelSession& session, std::span<const std::uint8_t> jpeg,
                                                   std::string_view lr_id,
                                                   std::chrono::steady_clock::time_point queued_at,
                                                   const std::function<void(std::string_view)>& perf_log);

// The detector's Neural Engine probe input, from the reference JPEG.
Result<AneProbeSpec> ane_probe_spec(std::span<const std::uint8_t> reference_jpeg);

}  // namespace quillo_core::inference
