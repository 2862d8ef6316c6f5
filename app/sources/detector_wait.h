// The wait of a source batch for the detector's launch load: a batch queued
// right after launch would otherwise store its photos without boxes, and a
// file the source already holds unchanged is never analysed again.
#pragma once

#include <cstdint>

#include "app/sources/sources_context.h"

namespace quillo_tauri::server {

// Waits while the detector's launch load is still running (the user may
// cancel meanwhile); false when batch `seq` was cancelled or replaced. A
// load that never ends is given up on after five minutes.
bool wait_for_detector(const SourcesContext& state, std::uint64_t seq);

}  // namespace quillo_tauri::server
