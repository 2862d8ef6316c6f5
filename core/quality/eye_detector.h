// The eye detector: the eyes visible in the crop of one detected animal.
//
// The model takes a 640 x 640 RGB canvas on the 0-255 scale; the crop is
// scaled to fit its longer side, placed in the top-left corner, and the rest
// of the canvas is grey 114. Its raw boxes become at most five eye points in
// crop pixels, most confident first, near-duplicates removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/support/error.h"
#include "core/inference/session.h"

namespace quillo_core::eye_detector {

inline constexpr std::uint32_t kCanvasSide = 640;
inline constexpr float kCanvasPad = 114.0f;
inline constexpr float kMinScore = 0.05f;
inline constexpr std::size_t kMaxEyes = 5;

// One eye: its centre in crop pixels and the model's confidence.
struct RawEyeCandidate {
    float x = 0;
    float y = 0;
    float score = 0;
};

// A Core ML model when `accelerate` is set and the path names one (its ONNX
// twin when Core ML cannot load here), else an ONNX Runtime session.
Result<inference::ModelSession> load_session(const std::filesystem::path& path, bool accelerate,
                                             std::string_view tag);

// The model input for a crop of w x h (packed RGB, exactly w * h * 3 bytes,
// both sides at least 1): 3 planes of 640 x 640, and the scale applied.
struct Canvas {
    std::vector<float> values;
    float scale = 0;
};
Canvas make_canvas(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h);

// Raw outputs to eye points for a crop of w x h put on the canvas at
// `scale`. Fails when "boxes" holds fewer than four values per score.
Result<std::vector<RawEyeCandidate>> eyes_from_outputs(std::span<const float> boxes, std::span<const float> scores,
                                                       float scale, std::uint32_t w, std::uint32_t h);

// Sessions of one model file, used round-robin so that parallel callers
// rarely wait on each other.
class EyeDetector {
public:
    // `sessions` must not be empty (std::invalid_argument).
    explicit EyeDetector(std::vector<inference::ModelSession> sessions);
    EyeDetector(EyeDetector&& other) noexcept;
    EyeDetector& operator=(EyeDetector&&) = delete;

    // `rgb`: the crop, packed, exactly w * h * 3 bytes.
    Result<std::vector<RawEyeCandidate>> detect(std::span<const std::uint8_t> rgb, std::uint32_t w,
                                                std::uint32_t h) const;

    std::size_t session_count() const { return sessions_.size(); }

private:
    std::vector<inference::ModelSession> sessions_;
    mutable std::atomic<std::uint64_t> turn_{0};
};

}  // namespace quillo_core::eye_detector
