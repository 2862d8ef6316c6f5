/*
 * Runs species classifier calls on detached threads with a bounded wait, and moves the engine to
 * the CPU once calls keep hanging. Both classify_bounded and diag_bioclip_top pack the engine,
 * frame and box into a closure for run_bounded, which starts it through spawn_classify_thread and
 * turns to on_no_answer when no answer comes. The hang that opens the shared breaker runs
 * recover_bioclip_on_cpu on the waiting caller's thread, and a successful reload closes the
 * breaker again. A failed reload leaves it open, so calls are refused until
 * rearm_species_identification closes it.
 */
#include "app/classify/bounded.h"

#include <pthread.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/models/species_load.h"
#include "app/models/species_slot.h"
#include "app/classify/classify_context.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

namespace bioclip = quillo_core::bioclip;
namespace fs = std::filesystem;
using quillo_core::applog::durable;

namespace detail {

// An empty result means the thread is running; a text means that body will never run. The body
// must catch its own exceptions, as run_bounded's does, because one escaping a thread ends the
// process.
std::optional<std::string> spawn_classify_thread(std::function<void()> body) {
    try {
        std::thread t([body = std::move(body)]() mutable {
            // Linux accepts at most 15 characters here, which this name fills exactly; a longer
            // one would be refused and the thread left unnamed.
            pthread_setname_np(pthread_self(), "quillo-classify");
            body();
        });
        // Never joined: a hung prediction keeps its thread until the process ends.
        t.detach();
        return std::nullopt;
    } catch (const std::system_error& e) {
        return std::string(e.what());
    }
}

// With kClassifyHangLimit at 2, hangs 1 and 2 only count and return kSkip. Hang 3 opens the
// breaker and returns after the reload: kSkip if that closed the breaker, kSpeciesIdOff if it is
// still open.
ClassifyFail on_no_answer(HangBreaker& breaker, std::chrono::milliseconds wait, const std::string& box,
                          const std::function<void()>& recover) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    // fetch_add gives the value before the addition, so callers timing out together each get their
    // own number.
    const std::uint64_t n = breaker.timeouts.fetch_add(1) + 1;
    breaker.abandoned.fetch_add(1);
    durable(fmt::format("CLASSIFY HUNG >{}s ({}/{}) — {}", secs, n, kClassifyHangOpensAt, box));
    bool was_open = false;
    // Several callers can be past the limit at once; the exchange lets just one of them open the
    // breaker and reload.
    if (n > kClassifyHangLimit && breaker.open.compare_exchange_strong(was_open, true)) {
        durable(fmt::format(
            "BIOCLIP DISABLED (temporarily) — {} consecutive classify calls did not return within {}s. A GPU "
            "prediction cannot be cancelled, so each one leaks a thread; falling back to the CPU encoder now to "
            "stop the bleeding. Detection still worked throughout.",
            n, secs));
        breaker.recovering.store(true);
        // The destructor clears the flag however the reload ends, even by an exception; left set,
        // it would make later refusals report kSkip instead of kSpeciesIdOff.
        struct ClearRecovering {
            HangBreaker& b;
            ~ClearRecovering() { b.recovering.store(false); }
        } clear{breaker};
        try {
            if (recover) recover();
        } catch (const std::exception& e) {
            durable(fmt::format("BIOCLIP CPU fallback FAILED: {} — species identification stays off for the rest "
                                "of this session. Restart the app to retry.",
                                e.what()));
        }
    }
    // Read after any recovery, so the answer reflects its outcome. A caller timing out while
    // another thread reloads also gets kSkip.
    const std::uint64_t kind =
        (!breaker.open.load() || breaker.recovering.load()) ? ClassifyFail::kSkip : ClassifyFail::kSpeciesIdOff;
    return ClassifyFail{kind, fmt::format("classify did not return within {}s (timeout {}/{})", secs, n,
                                          kClassifyHangOpensAt)};
}

}  // namespace detail

// Corners become an origin and a size: 0.2,0.3 to 0.5,0.7 prints as 0.200,0.300 0.300x0.400.
std::string describe_box(const quillo_core::inference::Detection& box, std::uint32_t width, std::uint32_t height) {
    return fmt::format("box {:.3f},{:.3f} {:.3f}x{:.3f} on a {}x{} frame, class={}", box.x1, box.y1, box.x2 - box.x1,
                       box.y2 - box.y1, width, height, box.className);
}

Bounded<bioclip::ProfiledIdentification> classify_bounded(const ClassifyContext& state,
                                                          std::shared_ptr<const bioclip::BioclipEngine> engine,
                                                          std::shared_ptr<const std::vector<std::uint8_t>> frame,
                                                          std::uint32_t width, std::uint32_t height,
                                                          const quillo_core::inference::Detection& box, std::size_t k,
                                                          std::chrono::milliseconds wait) {
    // The worker owns its own references: a caller that gave up may free its
    // data while an abandoned worker still reads them.
    std::function<quillo_core::Result<bioclip::ProfiledIdentification>()> work =
        [engine = std::move(engine), frame = std::move(frame), width, height, box, k] {
            return engine->identify_sync_profiled(*frame, width, height, box, k);
        };
    // Capturing state by reference is sound here because run_bounded calls recover on this thread
    // before it returns; the detached worker never sees it.
    return run_bounded<bioclip::ProfiledIdentification>(*state.classify_breaker, std::move(work),
                                                        describe_box(box, width, height),
                                                        [&state] { recover_bioclip_on_cpu(state); }, wait);
}

namespace {

// Runs the notice on its own thread, so a slow one does not hold up the classify call that
// triggered the reload. Its exceptions are caught inside that thread.
void show_fallback_notice(SpeciesSlot& slot) {
    auto notice = slot.cpu_fallback_notice.get();
    try {
        std::thread([notice = std::move(notice)] {
            try {
                if (notice) {
                    notice();
                } else {
                    durable("species identification now runs on the CPU for this session (the GPU did not answer)");
                }
            } catch (...) {
                quillo_core::log_caught("CPU fallback notice failed");
            }
        }).detach();
    } catch (const std::system_error& e) {
        durable(fmt::format("CPU fallback notice not shown: {}", e.what()));
    }
}

}  // namespace

void recover_bioclip_on_cpu(const ClassifyContext& state) {
    auto& slot = *state.species;
    auto& breaker = *state.classify_breaker;
    auto paths = slot.load_paths.get();
    // Returning here, or after a failed load below, leaves the breaker open.
    if (!paths) {
        durable("BIOCLIP CPU fallback: no recorded load paths, cannot reload — species identification stays off. "
                "Restart the app to retry.");
        return;
    }
    durable("BIOCLIP CPU fallback: GPU classify calls are hanging — reloading the encoder on the CPU (slower, no "
            "more hangs)…");
    const auto threads = quillo_core::inference::intra_threads_for(slot.concurrent_runs.load());
    auto loaded = bioclip::BioclipEngine::from_file(paths->encoder, paths->index_dir, paths->catalog,
                                                    /*accelerate=*/false, /*cpu_fallback=*/true, std::nullopt,
                                                    /*dual=*/false, threads);
    if (!loaded) {
        durable(fmt::format("BIOCLIP CPU fallback FAILED: {} — species identification stays off for the rest of this "
                            "session. Restart the app to retry.",
                            loaded.error().to_string()));
        return;
    }
    std::shared_ptr<bioclip::BioclipEngine> engine = std::move(*loaded);
    // Done before the engine is installed, so other threads never pick it up without these models.
    attach_optional_models(*engine, paths->model_dirs, "CPU fallback");
    install_engine(slot, std::move(engine));
    slot.cpu_fallback.store(true);
    // A failed write only loses the pin for later launches.
    quillo_core::best_effort(quillo_core::write_file_atomic(state.data_dir / kAccelDisabledLock, kAccelDisabledText),
                             "BIOCLIP CPU fallback: pin not written");
    // The order matters: the CPU engine is already in the slot, and the count is cleared before
    // calls are let in. With the count still at 3, a single new time-out would make it 4 and open
    // the breaker again.
    breaker.timeouts.store(0);
    breaker.open.store(false);
    durable("BIOCLIP CPU fallback: reloaded successfully — species identification resumed (on CPU, slower than "
            "before).");
    // exchange returns the earlier value, so a second fallback in the same process stays silent.
    if (!breaker.fallback_notified.exchange(true)) show_fallback_notice(slot);
}

// The count is cleared even when the breaker was closed, so two earlier hangs no longer weigh on
// the new analysis. The engine is not reloaded here.
bool rearm_species_identification(HangBreaker& breaker) {
    const bool was_open = breaker.open.exchange(false);
    breaker.timeouts.store(0);
    if (was_open) durable("species identification re-armed on user request (previous session hit the hang breaker)");
    return was_open;
}

std::optional<std::pair<std::string, float>> diag_bioclip_top(const ClassifyContext& state,
                                                              std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                              std::uint32_t height,
                                                              const std::vector<quillo_core::inference::Detection>& boxes,
                                                              float min_confidence, std::chrono::milliseconds wait) {
    if (boxes.empty()) return std::nullopt;
    const quillo_core::inference::Detection* best = &boxes.front();
    // With confidences 0.8, 0.9, 0.9 the third box wins, since an equal value replaces the earlier
    // one.
    for (const auto& b : boxes)
        if (b.confidence >= best->confidence) best = &b;
    if (best->confidence < min_confidence) return std::nullopt;
    std::shared_ptr<const bioclip::BioclipEngine> engine = current_engine(*state.species);
    if (!engine) return std::nullopt;
    // The span belongs to the caller, while a worker given up on may still read the pixels; hence
    // a shared copy, and the box captured by value.
    auto frame = std::make_shared<const std::vector<std::uint8_t>>(rgba.begin(), rgba.end());
    std::function<quillo_core::Result<std::vector<bioclip::SpeciesResult>>()> work =
        [engine, frame, width, height, box = *best] { return engine->classify_sync(*frame, width, height, box, 5); };
    auto r = run_bounded<std::vector<bioclip::SpeciesResult>>(*state.classify_breaker, std::move(work),
                                                              describe_box(*best, width, height),
                                                              [&state] { recover_bioclip_on_cpu(state); }, wait);
    // A hang, an engine error, an open breaker and an empty list all look the same to the caller.
    if (!r || r->empty()) return std::nullopt;
    return std::pair{r->front().label, r->front().cosineSimilarity};
}

}  // namespace quillo_tauri::server
