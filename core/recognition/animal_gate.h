#pragma once

#include <filesystem>
#include <memory>
#include <span>

#include "core/support/error.h"
#include "core/inference/session.h"

namespace quillo_core::animal_gate {

// A small CPU model on the crop embedding: the probability that the
// detector's box holds no animal. Input "embedding" [1,1024], output "p_fp".
class AnimalGate {
public:
    static Result<AnimalGate> load(const std::filesystem::path& path);
    Result<float> p_false_positive(std::span<const float> embedding) const;

private:
    explicit AnimalGate(inference::ModelSession s) : session_(std::move(s)) {}
    inference::ModelSession session_;
};

}  // namespace quillo_core::animal_gate
