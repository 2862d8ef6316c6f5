// Loading of the per-crop quality models (eye detector, subject mask): a
// compiled Core ML model when acceleration is on and the platform has Core
// ML, else an ONNX Runtime session. Where Core ML cannot load (every
// platform but Apple's), the ONNX twin installed beside the Core ML model
// for the same role is loaded instead, so a models folder prepared for
// either backend works.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/support/error.h"
#include "core/inference/session.h"

namespace quillo_core::quality_session {

// The ONNX model of the same role as the Core ML model at `coreml_path`,
// when it is installed in the same folder.
std::optional<std::filesystem::path> onnx_twin(const std::filesystem::path& coreml_path);

// Errors: "chargement du modèle {tag}" around a Core ML failure without a
// twin, "constructeur de session" around a builder failure, and
// "chargement du modèle {tag}: {path}" around a failure to create the
// session from the file.
Result<inference::ModelSession> load(const std::filesystem::path& path, bool accelerate, std::string_view tag);

}  // namespace quillo_core::quality_session
