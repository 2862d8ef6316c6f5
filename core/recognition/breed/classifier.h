// The dog breed classifier: a 256 x 256 RGB crop -> one probability per
// label of the embedded list, in list order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/support/error.h"
#include "core/inference/detector.h"
#include "core/inference/session.h"

namespace quillo_core::breed {

inline constexpr std::uint32_t kBreedSide = 256;
inline constexpr std::size_t kBreedSquareBytes = std::size_t{kBreedSide} * kBreedSide * 3;

struct BreedGuess {
    std::string label;
    float probability = 0;
};

// The box's RGB crop stretched to 256 x 256 (Pillow bicubic). Refuses a short
// frame buffer and a box that starts at the frame's right or bottom edge.
Result<std::vector<std::uint8_t>> crop_to_square_rgb(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height, const inference::Detection& box);

class BreedClassifier {
public:
    static Result<BreedClassifier> load(const std::filesystem::path& path);

    Result<std::vector<float>> probabilities(std::span<const std::uint8_t> rgb_square) const;
    Result<std::vector<BreedGuess>> top_k(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height, const inference::Detection& box, std::size_t k) const;
    const std::vector<std::string>& labels() const { return labels_; }

private:
    BreedClassifier(std::vector<std::string> labels, inference::ModelSession s)
        : labels_(std::move(labels)), session_(std::move(s)) {}
    std::vector<std::string> labels_;
    inference::ModelSession session_;
};

}  // namespace quillo_core::breed
