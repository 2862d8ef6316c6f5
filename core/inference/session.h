// Model sessions: ONNX Runtime sessions with the program's shared options,
// Core ML sessions, the accelerator record, the detector loaders and the
// encrypted model pack format.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/support/error.h"
#include "core/inference/coreml_session.h"

struct OrtSessionOptions;

namespace quillo_core::inference {

struct OrtModel;  // core/inference/ort.h

// One loaded model, shared by copies: an ONNX Runtime session that any
// number of threads may run at once, or a Core ML session.
class ModelSession {
public:
    explicit ModelSession(std::shared_ptr<OrtModel> ort) : v_(std::move(ort)) {}
    explicit ModelSession(std::shared_ptr<CoreMLSession> cm) : v_(std::move(cm)) {}

    bool is_onnx() const { return v_.index() == 0; }
    // The ONNX Runtime session, or null for a Core ML one.
    OrtModel* onnx() const;
    const CoreMLSession* coreml() const;
    // The Core ML model's version text; none for ONNX Runtime sessions.
    std::optional<std::string> model_version() const;

private:
    std::variant<std::shared_ptr<OrtModel>, std::shared_ptr<CoreMLSession>> v_;
};

enum class GraphOptimization { Disable, Basic, Extended, Layout, All };

// Session options prepared, no model yet. Callers may set more options and
// then commit from a file or from memory.
class SessionBuilder;
Result<SessionBuilder> build_session_with_threads(bool use_coreml, unsigned intra_threads, std::string_view label);

class SessionBuilder {
public:
    SessionBuilder();
    ~SessionBuilder();
    SessionBuilder(SessionBuilder&&) noexcept;
    SessionBuilder& operator=(SessionBuilder&&) noexcept;

    Result<> set_graph_optimization(GraphOptimization level);
    // The underlying options, for settings this class does not name.
    OrtSessionOptions* raw_options();

    Result<ModelSession> commit_from_file(const std::filesystem::path& path);
    Result<ModelSession> commit_from_memory(std::span<const std::uint8_t> bytes);

private:
    friend Result<SessionBuilder> build_session_with_threads(bool, unsigned, std::string_view);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Options every ONNX model shares: the chosen intra-op thread count, one
// inter-op thread, no spinning. Records the accelerator for `label`.
Result<SessionBuilder> build_session_with_threads(bool use_coreml, unsigned intra_threads, std::string_view label);

// The processors this process may run on: its CPU affinity (taskset, a
// container's cpuset), which can be fewer than the machine has; the
// machine's count when the affinity cannot be read. Thread pools are sized
// from this, so that threads beyond it do not queue for the same cores.
unsigned usable_cores();

// Half the hardware threads when that is more than 2, else 2 (also when the
// count is unknown, given as 0).
unsigned detector_intra_threads(unsigned hardware_threads);

// The intra-op threads of each run when `concurrent_runs` callers run one
// model at once: the cores shared among them, at least one each, so the
// threads of all runs together fit the cores (one caller alone may use them
// all). An unknown core count (0) counts as 2; no callers count as one.
unsigned concurrent_intra_threads(unsigned hardware_threads, unsigned concurrent_runs);
// The same on this machine; none (the loader's own choice) when the number
// of callers is unknown (0).
std::optional<unsigned> intra_threads_for(unsigned concurrent_runs);

// The detector loaders. `intra_threads` sizes each run's thread pool; none
// means detector_intra_threads of this machine.
Result<ModelSession> load_rtdetr_from_file(const std::filesystem::path& path, bool use_accel,
                                           std::optional<unsigned> intra_threads = std::nullopt);
Result<ModelSession> load_rtdetr_from_file_labeled(const std::filesystem::path& path, bool use_accel,
                                                   std::string_view label,
                                                   std::optional<unsigned> intra_threads = std::nullopt);
Result<ModelSession> load_rtdetr_from_bytes_labeled(std::vector<std::uint8_t> bytes, bool use_accel,
                                                    std::string_view label,
                                                    std::optional<unsigned> intra_threads = std::nullopt);

// Extension "mlmodelc" or "mlpackage", compared without regard to case.
bool is_coreml_path(const std::filesystem::path& path);

std::optional<std::string> accelerator(std::string_view label);
void record_accelerator(std::string_view label, std::string_view accel);
void note_accelerator_fallback(std::string_view label, std::string_view accel);

using PackKey = std::array<std::uint8_t, 32>;

// The key that opens model packs: QUILLO_MODEL_PACK_KEY (64 hex digits), else
// the file "model-pack.key" in the resources folder (32 raw bytes or 64 hex
// digits). The key is never logged.
Result<PackKey> detector_pack_key();

// Reads and opens a model pack (nonce 12 | ciphertext | tag 16, AES-256-GCM, no AAD).
Result<std::vector<std::uint8_t>> load_encrypted_model(const std::filesystem::path& path, const PackKey& key);
Result<std::vector<std::uint8_t>> decrypt(const PackKey& key, std::span<const std::uint8_t> blob);

}  // namespace quillo_core::inference
