// Pausing the running batch with a reason the interface can show.
#pragma once

#include <string_view>
#include "app/analysis/road_report_context.h"

namespace quillo_tauri::server {

// When the batch is running: pauses it, keeps `reason` as its halt text and
// writes "BATCH PAUSED (reason) — done/total photos. explanation" to the
// durable log. A batch in any other status is left as it is, silently.
void halt_batch(const RoadReportContext& state, std::string_view reason, std::string_view explanation);

}  // namespace quillo_tauri::server
