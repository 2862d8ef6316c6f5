// The subject mask: a salient-object segmentation network separates the
// animal from its background inside a crop.
//
// `heat` gives one value in [0, 1] per crop pixel (1 the most subject-like
// pixel of the crop); `mask` thresholds it (1 subject, 0 background) and
// `matte` turns it into an 8-bit alpha with a soft edge. All three have
// exactly one value per crop pixel, in the crop's row-major order.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/support/error.h"
#include "core/inference/session.h"

namespace quillo_core::subject_mask {

inline constexpr std::uint32_t kSide = 320;
inline constexpr std::size_t kOutputValues = std::size_t{kSide} * kSide;

// A Core ML model when `accelerate` is set and the path names one (its ONNX
// twin when Core ML cannot load here), else an ONNX Runtime session.
Result<inference::ModelSession> load_session(const std::filesystem::path& path, bool accelerate);

// Heat to mask bytes: 1 strictly above 0.5.
std::vector<std::uint8_t> mask_from_heat(std::span<const float> heat);
// Heat to alpha: smoothstep between 0.3 (0) and 0.7 (255).
std::vector<std::uint8_t> matte_from_heat(std::span<const float> heat);

// Sessions of one model file, used round-robin.
class SubjectMasker {
public:
    // `copies` sessions of the model (below 1 counts as 1), or the first
    // loading error.
    static Result<SubjectMasker> load(const std::filesystem::path& path, bool accelerate, std::size_t copies);

    // `sessions` must not be empty (std::invalid_argument).
    explicit SubjectMasker(std::vector<inference::ModelSession> sessions);
    SubjectMasker(SubjectMasker&& other) noexcept;
    SubjectMasker& operator=(SubjectMasker&&) = delete;

    // `rgb`: the crop, packed RGB, exactly w * h * 3 bytes, both sides >= 1.
    Result<std::vector<float>> heat(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h) const;
    Result<std::vector<std::uint8_t>> mask(std::span<const std::uint8_t> rgb, std::uint32_t w,
                                           std::uint32_t h) const;
    Result<std::vector<std::uint8_t>> matte(std::span<const std::uint8_t> rgb, std::uint32_t w,
                                            std::uint32_t h) const;

    std::size_t session_count() const { return sessions_.size(); }

private:
    std::vector<inference::ModelSession> sessions_;
    mutable std::atomic<std::uint64_t> turn_{0};
};

}  // namespace quillo_core::subject_mask
