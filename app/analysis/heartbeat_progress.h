// What the heartbeat tells of the work under way: the progress record that
// the plug-in's runs and every server-side batch runner keep, how long the
// active batch has gone without progress, and whether it waits on a source
// that cannot be reached.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "app/analysis/analysis_context.h"

namespace quillo_tauri::server {

// Adds "filename" (the record's label: the current photo, or the folder
// walk's count of files scanned; null when none), "current", "total",
// "rerunActive", "idleFor" (null when no batch is active) and "waiting"
// ("source" or null) to a heartbeat answer.
//
// Memory only, each lock held for a copy: the answer is built on the
// server's I/O thread. Whether an idle batch's source root answers is read
// from the reachability cache; when the root needs a fresh probe, it runs on
// the blocking pool and a later heartbeat sees its answer.
void add_heartbeat_progress(const AnalysisContext& state, std::uint64_t now, nlohmann::json& out);

}  // namespace quillo_tauri::server
