// Pausing the running batch with a reason the interface can show.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include "app/analysis/road_report_context.h"

namespace quillo_tauri::server {

// When the batch is running: pauses it, keeps `reason` as its halt text and
// writes "BATCH PAUSED (reason) — done/total photos. explanation" to the
// durable log. A batch in any other status is left as it is, silently.
void halt_batch(const RoadReportContext& state, std::string_view reason, std::string_view explanation);
// The same, only while the batch is still the one of sequence number `seq`:
// a worker of a batch that was cancelled or replaced never pauses the next.
void halt_batch_of(const RoadReportContext& state, std::uint64_t seq, std::string_view reason,
                   std::string_view explanation);

}  // namespace quillo_tauri::server
