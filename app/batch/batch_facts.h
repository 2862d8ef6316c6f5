// What the rest of the program reads of the active batch without driving it:
// the facts of the periodic performance line.
#pragma once

#include "app/runtime/perf.h"

namespace quillo_tauri::server {

struct Batches;

// The active (or last) batch as the performance snapshot reports it.
PerfSnapshot perf_snapshot_of(const Batches& batches);

}  // namespace quillo_tauri::server
