// What classification reports back to the ingest road (see
// app/analysis/road_report.h): pausing the running batch, recording a
// skipped photo, and the two questions the backlog watchdog asks before it
// competes with a running analysis. The hooks are the server state's
// (`classify_hooks`); unset hooks go to the road's own report, and tests
// replace them to watch the calls.
#pragma once

#include <string_view>

#include "app/analysis/road_report.h"
#include "app/classify/classify_context.h"

namespace quillo_tauri::server {

using ClassifyHooks = RoadReport;

// Replaces the state's hooks; unset members go to the road's own report.
void set_classify_hooks(const ClassifyContext& state, ClassifyHooks hooks);

void classify_halt_batch(const ClassifyContext& state, std::string_view reason, std::string_view message);
void classify_record_skip(const ClassifyContext& state, std::string_view catalog, std::string_view lr_id,
                          std::string_view reason, std::string_view label, std::string_view detail);
bool classify_photos_flowing(const ClassifyContext& state);
bool classify_batch_running(const ClassifyContext& state);

}  // namespace quillo_tauri::server
