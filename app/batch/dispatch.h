// Starting the next waiting batch, and the convention every batch runner
// and its workers follow.
//
// `try_dispatch_next` is safe from any thread at any time: it returns at once
// when a batch is active or the queue is empty, and at most one of several
// concurrent callers pops the head. Runners are registered per work kind
// (`register_batch_runner`); a kind nobody registered ends its batch with a
// logged reason and the next batch starts.
//
// A runner's life (see the helpers below):
//   seq = begin_runner_batch(state, seq_from_dispatch, ...)   // rebuild with a new seq
//   for each photo:
//       switch (runner_checkpoint(state, seq)) { stale/cancel: leave; run: work }
//   end_runner_batch(state, seq)                // settles only while seq is current,
//                                               // then always try_dispatch_next
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/batch/batch_state.h"
#include "app/batch/batch_context.h"

namespace quillo_tauri::server {

void try_dispatch_next(const BatchContext& state);

// Registers the runner of one work kind (the variant index of QueuedWork),
// replacing any earlier one. Register while the server state is built.
void register_batch_runner(const BatchContext& state, std::size_t tag, BatchRunner runner);
template <class Work>
void register_batch_runner(const BatchContext& state, BatchRunner runner) {
    register_batch_runner(state, QueuedWork(Work{}).index(), std::move(runner));
}
// The catalog subsystem's hooks for the Lightroom dispatch.
void register_lr_catalog_hooks(const BatchContext& state, LrCatalogHooks hooks);

// --- the runner convention ----------------------------------------------------

// Whether `seq` is still the active batch's.
bool batch_is_current(const BatchContext& state, std::uint64_t seq);

// What a runner or worker must do before its next step.
enum class RunnerStep {
    run,     // go on
    cancel,  // the user cancelled: leave the loop and end the batch
    stale,   // another batch took over: stop silently, touch nothing
};
// Checks `seq` under the batch lock; while the control is "pause" sleeps
// `poll` (300 ms) between checks. Never holds the lock while sleeping.
RunnerStep runner_checkpoint(const BatchContext& state, std::uint64_t seq,
                             std::chrono::milliseconds poll = std::chrono::milliseconds(300));

// What a runner sets when it rebuilds the batch state for its batch.
struct RunnerBatch {
    std::string kind;  // empty: keep the dispatched kind
    std::string scope;
    std::vector<std::string> selection;
    std::string source_path;
    std::string reason;
    std::string resume_key;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint64_t resumed_from = 0;
    bool start_paused = false;
};
// Rebuilds the batch state for the runner of batch `seq` with a new seq
// (name and chain kept), and marks a server-side run in the progress record.
// None when `seq` is no longer the active batch (the runner then stops).
std::optional<std::uint64_t> begin_runner_batch(const BatchContext& state, std::uint64_t seq,
                                                const RunnerBatch& init);

// Ends batch `seq`: "CHECKPOINT" under the writer lock, the progress
// record's run flag cleared; then, only while `seq` is still current, the
// status becomes cancelled (control was cancel) or done, control run;
// announces data-changed; and always calls `try_dispatch_next`. Returns the
// final status, or none when `seq` was stale.
std::optional<BatchStatus> end_runner_batch(const BatchContext& state, std::uint64_t seq);

// Ends batch `seq` without running it: the reason goes to the durable log
// and to `halted`, the status becomes done, and the next batch is dispatched.
// Does nothing to the state when `seq` is stale (still dispatches).
void end_batch_unrun(const BatchContext& state, std::uint64_t seq, const std::string& reason);

// --- the Lightroom Classic side ------------------------------------------------

// The plug-in batch start: counts the baseline, arms the selection's photo
// ids, rebuilds the batch state (kind "lr", new seq, named after the
// catalog the plug-in reported open or "Lightroom" without one, scope,
// selection; paused when the user paused it meanwhile) and queues the
// plug-in's "analyze_catalog" action. Only while `seq` is still current.
// The batch then runs until the batch routes end it. Blocking.
void start_lr_batch(const BatchContext& state, std::uint64_t seq, const std::string& scope,
                    const std::vector<std::string>& selection);

// Ends a Lightroom batch that could not start: when `seq` is current, logs
// the reason, stores it in `halted`, sets done; then dispatches the next batch.
void halt_lr_dispatch(const BatchContext& state, std::uint64_t seq, const std::string& message);

}  // namespace quillo_tauri::server
