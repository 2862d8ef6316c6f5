// Why the detector is not available, and the start-up load that retries a
// failed accelerated load on the CPU.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"
#include "core/inference/session.h"

namespace quillo_core::inference {

inline constexpr int kLoadOk = 0;
inline constexpr int kLoadFailed = 1;
inline constexpr int kLoadTimedOut = 2;

struct FailedAttempt {
    std::string error_line;
    bool accelerated = false;
    int outcome = kLoadFailed;
};

struct DetectorLoadError {
    std::string kind;  // "notFound", "failed" or "timeout"
    std::string message;
    std::optional<std::string> hint;
    bool accelRequested = false;
    std::uint64_t at = 0;

    static DetectorLoadError not_found(const std::vector<std::string>& candidates);
    nlohmann::json to_json() const;
};

// The best box of one detector run, as kept in an execution-provider record.
struct TopDetection {
    std::string class_name;  // "class"
    float confidence = 0.0f;
    std::array<float, 4> bbox{};  // x1, y1, x2, y2 as fractions of the frame

    nlohmann::json to_json() const;
};

// Which execution provider the detector was judged to run best on, and why.
// The server state keeps an empty slot of it for the health route and the
// diagnostics bundle; nothing on this platform fills it.
struct DetectorEpRecord {
    std::uint32_t version = 0;
    std::string ep;
    std::string reason;
    std::string adapter;
    std::string directmlTag;
    std::string modelId;
    std::uint64_t measuredAt = 0;  // seconds since the Unix epoch
    std::optional<TopDetection> dmlTop;
    std::optional<TopDetection> cpuTop;

    nlohmann::json to_json() const;
};

// The error's contexts and message joined by ": ", outermost first.
std::string load_error_line(const Error& e);

struct EpDecision {
    enum class Kind { NothingToChange, RetryOnCpu, NoRetry };
    Kind kind = Kind::NothingToChange;
    std::string accelerator;  // for RetryOnCpu
};
EpDecision resolve_detector_ep(bool accel_requested, bool model_is_coreml, int outcome);

DetectorLoadError detector_load_failure(const std::vector<FailedAttempt>& attempts, std::size_t n,
                                        std::optional<std::string> hint);
std::optional<std::string> vcredist_hint(const std::vector<std::string>& missing);
std::filesystem::path detector_ep_record_path(const std::filesystem::path& folder);

// The folders the detector is looked for in, in order: the models folder,
// then the other search folders.
std::vector<std::filesystem::path> detector_search_dirs();

struct DetectorLoad {
    std::optional<ModelSession> session;
    std::filesystem::path path;               // the file loaded or tried
    std::optional<DetectorLoadError> error;   // set when no session
};

// Finds the detector file and loads it on a worker bounded by `timeout`;
// a failed accelerated load is retried on the CPU. Logs durably.
// `intra_threads` as load_rtdetr_from_file takes it.
DetectorLoad load_detector_once(bool use_accel, std::chrono::milliseconds timeout = std::chrono::seconds(120),
                                std::optional<unsigned> intra_threads = std::nullopt);

}  // namespace quillo_core::inference
