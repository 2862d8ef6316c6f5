#pragma once

#include <filesystem>
#include <memory>
#include <span>

#include "core/support/error.h"
#include "core/inference/session.h"

namespace quillo_core::insect_gate {

// The insect gate's model, loaded and held by the engine; identification
// parks insect crops by the index's insect flag, not by this model.
class InsectGate {
public:
    static Result<InsectGate> load(const std::filesystem::path& path);

private:
    explicit InsectGate(inference::ModelSession s) : session_(std::move(s)) {}
    inference::ModelSession session_;
};

}  // namespace quillo_core::insect_gate
