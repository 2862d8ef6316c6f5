/*
 * Loads a CoreML model through a replaceable loader function and runs single-input float
 * predictions on it. load_units copies the current loader under a mutex, calls it, and wraps a
 * non-null model in a session; with no loader installed it falls to platform_load, which fails
 * here. run_one and run_two then check the input length against the shape, ask the model for
 * outputs by name, and hand back one or two tensors in the order of the names.
 */
#include "core/inference/coreml_session.h"

#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/support/applog.h"

namespace quillo_core::inference {

namespace fs = std::filesystem;

namespace {

// Guards g_backend, which a test may replace while another thread is loading.
std::mutex g_backend_mu;
CoreMLLoader g_backend;  // empty: the platform's own

Result<std::shared_ptr<CoreMLModel>> platform_load(const fs::path&, int) {
    return fail("CoreML is not available on this platform");
}

// Product of the dimensions: [1, 3, 576, 576] gives 995328. An empty shape gives 1, as for a
// scalar.
std::uint64_t element_count(std::span<const std::uint64_t> shape) {
    std::uint64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

}  // namespace

std::string_view compute_units_name(int units) {
    switch (units) {
        case kUnitsCpu: return "cpu";
        case kUnitsCpuAndGpu: return "cpu_and_gpu";
        case kUnitsAll: return "all";
        case kUnitsCpuAndAne: return "cpu_and_ane";
        default: return "unknown";
    }
}

bool is_encrypted_model_path(const fs::path& path) {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable path count as not encrypted instead of
    // throwing.
    return fs::is_directory(path / "encryptionInfo", ec);
}

void set_coreml_backend_for_tests(CoreMLLoader loader) {
    std::lock_guard lock(g_backend_mu);
    g_backend = std::move(loader);
}

Result<CoreMLSession> CoreMLSession::load_units(const fs::path& path, int units) {
    // A path ending in a slash has no filename, so the log shows the whole path instead.
    std::string name = path.has_filename() ? path.filename().string() : path.string();
    // Written before the load starts, so a load that fails or hangs shows as this line without its
    // DONE line.
    applog::durable(fmt::format("coreml load: model={} encrypted={} units={}", name,
                                is_encrypted_model_path(path) ? "yes" : "no", compute_units_name(units)));
    auto started = std::chrono::steady_clock::now();
    CoreMLLoader loader;
    {
        std::lock_guard lock(g_backend_mu);
        // The loader is copied so that a slow load runs without holding the lock.
        loader = g_backend;
    }
    auto model = loader ? loader(path, units) : platform_load(path, units);
    if (!model) return std::unexpected(std::move(model).error());
    // A loader may succeed yet return a null pointer. Refusing it here keeps model_ non-null,
    // which the other methods rely on when they dereference it unchecked.
    if (!*model) return fail("MLModel load failed for {}: unknown MLModel load error", path.string());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    applog::durable(fmt::format("coreml load DONE: model={} units={} in {}ms", name, compute_units_name(units),
                                ms.count()));
    return CoreMLSession(std::move(*model));
}

std::optional<std::string> CoreMLSession::model_version() const { return model_->model_version(); }

Result<OutputTensor> CoreMLSession::run_one(std::string_view input_name, std::span<const float> values,
                                            std::span<const std::uint64_t> shape,
                                            std::string_view output) const {
    if (values.size() != element_count(shape))
        return fail("MLMultiArray size mismatch: expected {} got {}", values.size(), element_count(shape));
    std::string names[] = {std::string(output)};
    auto outs = TRY(model_->predict(input_name, values, shape, names));
    // Makes outs[0] valid below; the count is checked, not the tensor's size or shape.
    if (outs.size() != 1) return fail("CoreML prediction lacks output {}", output);
    return std::move(outs[0]);
}

Result<std::pair<OutputTensor, OutputTensor>> CoreMLSession::run_two(std::string_view input_name,
                                                                     std::span<const float> values,
                                                                     std::span<const std::uint64_t> shape,
                                                                     std::string_view first,
                                                                     std::string_view second) const {
    if (values.size() != element_count(shape))
        return fail("MLMultiArray size mismatch: expected {} got {}", values.size(), element_count(shape));
    // The order of the names decides which tensor becomes first and which second in the returned
    // pair.
    std::string names[] = {std::string(first), std::string(second)};
    auto outs = TRY(model_->predict(input_name, values, shape, names));
    if (outs.size() != 2) return fail("CoreML prediction lacks output {} or {}", first, second);
    return std::pair{std::move(outs[0]), std::move(outs[1])};
}

}  // namespace quillo_core::inference
