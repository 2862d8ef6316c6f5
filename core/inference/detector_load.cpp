/*
 * Looks for a detector model in the search folders, loads it on a detached worker thread and
 * reports either a session or a structured error. load_detector_once drives the rest: it takes the
 * first existing candidate, runs attempt on it, and lets resolve_detector_ep decide whether a
 * second attempt on the CPU makes sense. The failed attempts are collected in order and
 * detector_load_failure folds them into one message. The time limit applies per attempt, so a load
 * with a retry can take up to twice the timeout.
 */
#include "core/inference/detector_load.h"

#include <future>
#include <memory>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/support/config.h"
#include "core/models/search_paths.h"

namespace quillo_core::inference {

namespace fs = std::filesystem;

namespace {

// A clock set before the epoch gives a negative count, which becomes 0 here instead of wrapping to
// a huge unsigned value.
std::uint64_t now_secs() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

constexpr const char* kHardwareAcceleration = "hardware acceleration";

// One load on a worker thread, given up after `timeout` (the worker then
// finishes on its own and its session is dropped).
std::pair<std::optional<ModelSession>, FailedAttempt> attempt(const fs::path& path, bool accel,
                                                              std::chrono::milliseconds timeout,
                                                              std::optional<unsigned> intra_threads) {
    // The promise is shared because the worker can outlive this call: after a timeout the thread
    // still sets its result, and a promise on this stack would be gone by then.
    auto promise = std::make_shared<std::promise<Result<ModelSession>>>();
    auto future = promise->get_future();
    try {
        // Captured by value, since the caller's path may no longer exist while the detached thread
        // is still loading.
        std::thread([promise, path, accel, intra_threads] {
            // Linux allows thread names of 15 characters plus the terminator; this one has 14.
            pthread_setname_np(pthread_self(), "quillo-detload");
            try {
                promise->set_value(load_rtdetr_from_file(path, accel, intra_threads));
            } catch (const std::exception& e) {
                // An exception leaving a thread function would end the process, so it is logged
                // and handed to the waiting side as an ordinary error.
                applog::durable(fmt::format("detector load worker failed: {}", e.what()));
                promise->set_value(fail("load task panicked: {}", e.what()));
            } catch (...) {
                applog::durable("detector load worker failed");
                promise->set_value(fail("load task panicked: unknown exception"));
            }
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws this when no thread can be started. It counts as kLoadFailed, so an
        // accelerated request can still get its CPU retry.
        return {std::nullopt, {fmt::format("load task panicked: {}", e.what()), accel, kLoadFailed}};
    }
    // A future taken from a promise does not block in its destructor, unlike one from std::async,
    // so returning here really leaves the worker behind.
    if (future.wait_for(timeout) != std::future_status::ready) {
        // The cast truncates: a timeout of 1500 ms is reported as "1 s".
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        return {std::nullopt, {fmt::format("no answer after {} s", secs), accel, kLoadTimedOut}};
    }
    auto r = future.get();
    // The empty FailedAttempt beside a session still has the default outcome kLoadFailed, so
    // callers must test the session first.
    if (r) return {std::move(*r), {}};
    return {std::nullopt, {load_error_line(r.error()), accel, kLoadFailed}};
}

}  // namespace

std::string load_error_line(const Error& e) { return e.to_string(); }

// Chooses what follows an attempt. A Core ML file gets no CPU retry, because without acceleration
// the loader would hand it to ONNX Runtime. For example, (true, false, kLoadTimedOut) gives
// RetryOnCpu with the text "CPU (hardware acceleration load timed out)".
EpDecision resolve_detector_ep(bool accel_requested, bool model_is_coreml, int outcome) {
    if (outcome == kLoadOk) return {EpDecision::Kind::NothingToChange, {}};
    if (accel_requested && !model_is_coreml) {
        auto text = outcome == kLoadTimedOut ? fmt::format("CPU ({} load timed out)", kHardwareAcceleration)
                                             : fmt::format("CPU ({} failed to load)", kHardwareAcceleration);
        return {EpDecision::Kind::RetryOnCpu, std::move(text)};
    }
    return {EpDecision::Kind::NoRetry, {}};
}

// The kind comes from the last attempt counted, the message from the first n. An accelerated
// timeout followed by a CPU error "x" gives kind "failed" and "accelerated: timeout (no answer
// after 120 s) | CPU: x".
DetectorLoadError detector_load_failure(const std::vector<FailedAttempt>& attempts, std::size_t n,
                                        std::optional<std::string> hint) {
    // Keeps attempts[n - 1] in range; with n at 0 the kind is "failed" and the message stays
    // empty.
    n = std::min(n, attempts.size());
    DetectorLoadError e;
    e.kind = (n == 0 || attempts[n - 1].outcome != kLoadTimedOut) ? "failed" : "timeout";
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = attempts[i];
        if (i) e.message += " | ";
        const char* mode = a.accelerated ? "accelerated" : "CPU";
        e.message += a.outcome == kLoadTimedOut ? fmt::format("{}: timeout ({})", mode, a.error_line)
                                                : fmt::format("{}: {}", mode, a.error_line);
    }
    e.hint = std::move(hint);
    e.at = now_secs();
    return e;
}

DetectorLoadError DetectorLoadError::not_found(const std::vector<std::string>& candidates) {
    DetectorLoadError e;
    e.kind = "notFound";
    std::string joined;
    for (std::size_t i = 0; i < candidates.size(); ++i) joined += (i ? ", " : "") + candidates[i];
    e.message = fmt::format("no detector file in any candidate path: {}", joined);
    e.at = now_secs();
    return e;
}

// A missing hint is written as null, so the key is present either way.
nlohmann::json DetectorLoadError::to_json() const {
    return nlohmann::json{{"kind", kind},
                          {"message", message},
                          {"hint", hint ? nlohmann::json(*hint) : nlohmann::json(nullptr)},
                          {"accelRequested", accelRequested},
                          {"at", at}};
}

nlohmann::json TopDetection::to_json() const {
    nlohmann::json box = nlohmann::json::array();
    for (float v : bbox) box.push_back(static_cast<double>(v));
    return nlohmann::json{{"class", class_name}, {"confidence", static_cast<double>(confidence)}, {"bbox", box}};
}

nlohmann::json DetectorEpRecord::to_json() const {
    auto top = [](const std::optional<TopDetection>& t) { return t ? t->to_json() : nlohmann::json(nullptr); };
    return nlohmann::json{{"version", version},
                          {"ep", ep},
                          {"reason", reason},
                          {"adapter", adapter},
                          {"directmlTag", directmlTag},
                          {"modelId", modelId},
                          {"measuredAt", measuredAt},
                          {"dmlTop", top(dmlTop)},
                          {"cpuTop", top(cpuTop)}};
}

std::optional<std::string> vcredist_hint(const std::vector<std::string>& missing) {
    // Gives no hint at all rather than a sentence with nothing after the colon.
    if (missing.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
    return fmt::format("missing runtime libraries: {}", joined);
}

fs::path detector_ep_record_path(const fs::path& folder) { return folder / "detector-ep.json"; }

// The order matters: load_detector_once takes the first match, so the models folder wins over the
// extra folders.
std::vector<fs::path> detector_search_dirs() {
    std::vector<fs::path> dirs{config::models_cache_dir()};
    for (auto& d : models::extra_search_dirs()) dirs.push_back(std::move(d));
    return dirs;
}

DetectorLoad load_detector_once(bool use_accel, std::chrono::milliseconds timeout,
                                std::optional<unsigned> intra_threads) {
    DetectorLoad out;
    std::vector<std::string> candidates;
    std::optional<fs::path> found;
    auto names = models::candidate_filenames(models::Role::Detector, use_accel);
    // Folder order outranks name order: the second name in the first folder beats the first name
    // in the second. The loops go on after a match so that the log and the candidate list cover
    // all paths.
    for (const auto& dir : detector_search_dirs())
        for (const auto& name : names) {
            auto p = dir / name;
            // With an error code, a path that cannot be examined counts as missing instead of
            // throwing.
            std::error_code ec;
            bool exists = fs::exists(p, ec);
            applog::durable(fmt::format("RT-DETR candidate: {} (exists={})", p.string(), exists));
            candidates.push_back(p.string());
            if (exists && !found) found = p;
        }
    if (!found) {
        applog::durable("RT-DETR model not present — waiting for download…");
        out.error = DetectorLoadError::not_found(candidates);
        return out;
    }
    // Set before loading, so the caller learns which file was tried even when the load fails.
    out.path = *found;
    std::vector<FailedAttempt> attempts;
    auto [session, failure] = attempt(*found, use_accel, timeout, intra_threads);
    if (session) {
        out.session = std::move(session);
        return out;
    }
    attempts.push_back(failure);
    applog::durable(fmt::format("RT-DETR load failed: {}", failure.error_line));
    auto decision = resolve_detector_ep(use_accel, is_coreml_path(*found), failure.outcome);
    if (decision.kind == EpDecision::Kind::RetryOnCpu) {
        applog::durable(
            fmt::format("RT-DETR: retrying on the CPU after the accelerated load failed ({})", failure.error_line));
        // After a timeout the accelerated worker may still be running beside this one.
        auto [cpu, cpu_failure] = attempt(*found, false, timeout, intra_threads);
        if (cpu) {
            // Must follow the CPU attempt: building that session has already recorded a plain
            // "CPU" under the same label, and this replaces it with the text that gives the
            // reason.
            note_accelerator_fallback("RTDETR", decision.accelerator);
            applog::durable(fmt::format("RT-DETR loaded on the CPU: {}", decision.accelerator));
            out.session = std::move(cpu);
            return out;
        }
        attempts.push_back(cpu_failure);
        out.error = detector_load_failure(attempts, 2, vcredist_hint({}));
        return out;
    }
    out.error = detector_load_failure(attempts, 1, vcredist_hint({}));
    return out;
}

}  // namespace quillo_core::inference
