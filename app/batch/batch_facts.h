// What the rest of the program reads of the active batch without driving it:
// whether an analysis is under way (an exit request waits for the user's
// confirmation) and the facts of the periodic performance line.
#pragma once

#include "app/runtime/perf.h"

namespace quillo_tauri::server {

struct Batches;

// True while a batch is running. A paused batch is not: it has no photo in
// flight, and its resume record takes it up again at the next launch.
bool batch_running(const Batches& batches);

// The active (or last) batch as the performance snapshot reports it.
PerfSnapshot perf_snapshot_of(const Batches& batches);

}  // namespace quillo_tauri::server
