// At launch, the batches a quit, a crash or a pause left unfinished in the
// resume store are queued again, so the user finds a re-analysis, a direct
// catalog analysis, a Photos scan or a cloud scan where it stopped. A batch
// that covers a whole source, or has much left to do, comes back held
// (its key in `paused_on_restore`): a launch never starts hours of work by
// itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <stop_token>

#include "app/batch/batch_context.h"

namespace quillo_tauri::server {

// More photos than this left makes a restored batch wait for « Resume ».
inline constexpr std::uint64_t kRestoreHeldAbove = 500;

// The resume rows as they stood at launch: key → last update time.
using LaunchRows = std::map<std::string, std::int64_t>;
LaunchRows resume_rows_at_launch(const BatchContext& state);

// Restores what it can and returns the number of batches queued. Never
// dispatches: the caller does once the whole restore is done. With
// `at_launch`, only the rows untouched since then are restored: a row this
// process wrote or rewrote belongs to a batch it already runs.
std::size_t restore_interrupted(const BatchContext& state, const LaunchRows* at_launch = nullptr);
// The same at the clock reading `now` (seconds since 1970), which dates
// the rows' ages.
std::size_t restore_interrupted_at(const BatchContext& state, const LaunchRows* at_launch, std::uint64_t now);

// Waits until a detector is loaded and species identification can run
// (checked `checks` times, `interval` apart), then restores the rows as
// they stood at launch (read before the server took requests) and
// dispatches. A batch the user started while the models loaded is not
// restored a second time beside itself.
// When the models never get ready, nothing is restored and the rows stay for
// the next launch. Returns early when stopped.
void restore_interrupted_when_ready(const BatchContext& state, const LaunchRows& at_launch, std::stop_token stop,
                                    int checks = 450,
                                    std::chrono::milliseconds interval = std::chrono::seconds(2));

}  // namespace quillo_tauri::server
