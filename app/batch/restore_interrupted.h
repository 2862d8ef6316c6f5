// At launch, the batches a quit, a crash or a pause left unfinished in the
// resume store are queued again, so the user finds a re-analysis, a direct
// catalog analysis, a Photos scan or a cloud scan where it stopped. A batch
// that covers a whole source, or has much left to do, comes back held
// (its key in `paused_on_restore`): a launch never starts hours of work by
// itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>

#include "app/batch/batch_context.h"

namespace quillo_tauri::server {

// More photos than this left makes a restored batch wait for « Resume ».
inline constexpr std::uint64_t kRestoreHeldAbove = 500;

// Restores what it can and returns the number of batches queued. Never
// dispatches: the caller does once the whole restore is done.
std::size_t restore_interrupted(const BatchContext& state);

// Waits until a detector is loaded and species identification can run
// (checked `checks` times, `interval` apart), then restores and dispatches.
// When the models never get ready, nothing is restored and the rows stay for
// the next launch. Returns early when stopped.
void restore_interrupted_when_ready(const BatchContext& state, std::stop_token stop, int checks = 450,
                                    std::chrono::milliseconds interval = std::chrono::seconds(2));

}  // namespace quillo_tauri::server
