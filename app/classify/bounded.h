// Classifier calls bounded in time, and the hang breaker behind them.
//
// A prediction on an accelerator cannot be cancelled once started, and on
// some machines it never returns. Every classifier call therefore runs on a
// throw-away thread ("quillo-classify") that is never joined, and the caller
// waits a bounded time for its answer. Consecutive time-outs are counted by
// the server's one hang breaker (`state.classify_breaker`); the third opens
// it, and the caller that opens it reloads the engine on the CPU. While the
// breaker is open every call fails at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/recognition/bioclip/engine.h"
#include "core/support/error.h"
#include "core/inference/detector.h"
#include "core/support/best_effort.h"
#include "app/classify/classify_context.h"

namespace quillo_tauri::server {

// How long a caller waits for one classifier answer.
inline constexpr std::chrono::milliseconds kClassifyWait{30'000};
// The breaker opens when the count of consecutive time-outs passes this.
inline constexpr std::uint64_t kClassifyHangLimit = 2;
// Shown as the denominator of the time-out count.
inline constexpr std::uint64_t kClassifyHangOpensAt = 3;

// The failure of one bounded call.
struct ClassifyFail {
    // The engine reported an error for this crop (the message is its text).
    static constexpr std::uint64_t kFailed = 0;
    // Identification is off: the breaker is open and no recovery runs, or no
    // worker thread could be started.
    static constexpr std::uint64_t kSpeciesIdOff = 1;
    // Nothing to conclude about this crop: a time-out that left the breaker
    // closed, or a call made while a recovery runs.
    static constexpr std::uint64_t kSkip = 2;

    std::uint64_t kind = kFailed;
    std::string message;
};

template <class T>
using Bounded = std::expected<T, ClassifyFail>;

// The hang breaker and its counters, shared by every thread of a server.
struct HangBreaker {
    std::atomic<bool> open{false};             // while set, calls fail at once
    std::atomic<std::uint64_t> timeouts{0};    // consecutive time-outs
    std::atomic<std::uint64_t> abandoned{0};   // every call given up at its time-out, never reset
    std::atomic<bool> recovering{false};       // the CPU reload is running
    std::atomic<bool> fallback_notified{false};  // the CPU notice was shown in this process
};

namespace detail {

template <class T>
struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<quillo_core::Result<T>> value;
    bool closed = false;  // the worker ended without an answer
};

// Starts `body` on a detached thread named "quillo-classify"; the system
// error text when no thread could be started.
std::optional<std::string> spawn_classify_thread(std::function<void()> body);
// The time-out path: counts it, opens the breaker and recovers at the third.
ClassifyFail on_no_answer(HangBreaker& breaker, std::chrono::milliseconds wait, const std::string& box,
                          const std::function<void()>& recover);

}  // namespace detail

// Runs `work` on its own thread and waits at most `wait` for its answer.
// An answer in time resets the time-out count (an error answer leaves it);
// no answer in time, or a worker that ended without one, counts as a hang.
// `box` describes the crop in the log lines; `recover` runs, on this
// thread, when this call opens the breaker.
template <class T>
Bounded<T> run_bounded(HangBreaker& breaker, std::function<quillo_core::Result<T>()> work, const std::string& box,
                       const std::function<void()>& recover, std::chrono::milliseconds wait = kClassifyWait) {
    if (breaker.open.load()) {
        return std::unexpected(ClassifyFail{
            breaker.recovering.load() ? ClassifyFail::kSkip : ClassifyFail::kSpeciesIdOff,
            "bioclip disabled after repeated hangs"});
    }
    auto answer = std::make_shared<detail::Answer<T>>();
    auto spawned = detail::spawn_classify_thread([answer, work = std::move(work)]() mutable {
        try {
            auto r = work();
            std::lock_guard lock(answer->mu);
            answer->value.emplace(std::move(r));
        } catch (...) {
            quillo_core::log_caught("classify worker ended without an answer");
            std::lock_guard lock(answer->mu);
            answer->closed = true;
        }
        answer->cv.notify_all();
    });
    if (spawned) {
        return std::unexpected(
            ClassifyFail{ClassifyFail::kSpeciesIdOff, "could not spawn classify thread: " + *spawned});
    }
    std::optional<quillo_core::Result<T>> got;
    {
        std::unique_lock lock(answer->mu);
        answer->cv.wait_for(lock, wait, [&] { return answer->value.has_value() || answer->closed; });
        if (answer->value) got = std::move(answer->value);
    }
    if (got) {
        if (*got) {
            breaker.timeouts.store(0);
            return std::move(**got);
        }
        return std::unexpected(ClassifyFail{ClassifyFail::kFailed, got->error().to_string()});
    }
    return std::unexpected(detail::on_no_answer(breaker, wait, box, recover));
}

// "box {:.3},{:.3} {:.3}x{:.3} on a {}x{} frame, class={}".
std::string describe_box(const quillo_core::inference::Detection& box, std::uint32_t width, std::uint32_t height);

// One crop identified by `engine` within the bounded wait, through the
// breaker of `state`; a third hang in a row reloads its engine on the CPU.
Bounded<quillo_core::bioclip::ProfiledIdentification> classify_bounded(
    const ClassifyContext& state, std::shared_ptr<const quillo_core::bioclip::BioclipEngine> engine,
    std::shared_ptr<const std::vector<std::uint8_t>> frame, std::uint32_t width, std::uint32_t height,
    const quillo_core::inference::Detection& box, std::size_t k, std::chrono::milliseconds wait = kClassifyWait);

// Reloads the engine on the CPU from the recorded load paths, with its
// optional models; on success closes the breaker, pins later launches to the
// CPU (`bioclip-accel-disabled.lock`) and tells the user once per process.
void recover_bioclip_on_cpu(const ClassifyContext& state);

// A user-started analysis closes the breaker again; true when it was open.
bool rearm_species_identification(HangBreaker& breaker);

// The top label and cosine of the most confident box (the later one on a
// tie) when it reaches `min_confidence`; bounded like every classifier call.
std::optional<std::pair<std::string, float>> diag_bioclip_top(
    const ClassifyContext& state, std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    const std::vector<quillo_core::inference::Detection>& boxes, float min_confidence,
    std::chrono::milliseconds wait = kClassifyWait);

// The files the CPU fallback touches, in the data folder.
inline constexpr const char* kAccelDisabledLock = "bioclip-accel-disabled.lock";
inline constexpr const char* kAccelDisabledText =
    "BioCLIP GPU (DirectML/CoreML) classify calls hung 3x in a row during a session; encoder pinned to the CPU EP.\n";

}  // namespace quillo_tauri::server
