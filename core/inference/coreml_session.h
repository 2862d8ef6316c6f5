// Core ML models, behind a platform backend.
//
// Core ML exists only on Apple systems. On Linux the platform backend
// reports itself unavailable at load time, so every caller takes its ONNX
// road; tests install a scriptable fake backend with
// `set_coreml_backend_for_tests`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::inference {

// Compute-units values as Core ML numbers them.
inline constexpr int kUnitsCpu = 0;
inline constexpr int kUnitsCpuAndGpu = 1;
inline constexpr int kUnitsAll = 2;
inline constexpr int kUnitsCpuAndAne = 3;

// "cpu", "cpu_and_gpu", "all", "cpu_and_ane", else "unknown".
std::string_view compute_units_name(int units);

// A model path holding a directory named "encryptionInfo".
bool is_encrypted_model_path(const std::filesystem::path& path);

// Dense row-major values with their shape, outermost dimension first.
struct OutputTensor {
    std::vector<float> values;
    std::vector<std::uint64_t> shape;
};

// One loaded model as the platform backend provides it.
class CoreMLModel {
public:
    virtual ~CoreMLModel() = default;
    virtual std::optional<std::string> model_version() const = 0;
    // One prediction with a single float32 input; returns the named outputs in order.
    virtual Result<std::vector<OutputTensor>> predict(std::string_view input_name,
                                                      std::span<const float> values,
                                                      std::span<const std::uint64_t> shape,
                                                      std::span<const std::string> output_names) = 0;
};

using CoreMLLoader =
    std::function<Result<std::shared_ptr<CoreMLModel>>(const std::filesystem::path& path, int units)>;

// Replaces the platform backend; an empty function restores it.
void set_coreml_backend_for_tests(CoreMLLoader loader);

class CoreMLSession {
public:
    // Loads a model for the given compute units. On Linux this fails with
    // "CoreML is not available on this platform".
    static Result<CoreMLSession> load_units(const std::filesystem::path& path, int units);

    std::optional<std::string> model_version() const;
    Result<OutputTensor> run_one(std::string_view input_name, std::span<const float> values,
                                 std::span<const std::uint64_t> shape, std::string_view output) const;
    Result<std::pair<OutputTensor, OutputTensor>> run_two(std::string_view input_name,
                                                          std::span<const float> values,
                                                          std::span<const std::uint64_t> shape,
                                                          std::string_view first,
                                                          std::string_view second) const;

private:
    explicit CoreMLSession(std::shared_ptr<CoreMLModel> m) : model_(std::move(m)) {}
    std::shared_ptr<CoreMLModel> model_;
};

}  // namespace quillo_core::inference
