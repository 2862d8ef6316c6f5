// Scan requests: POST /source/scan asks for a fresh scan of an existing
// source. The handler refuses a kind whose import is switched off and a
// source that cannot be reached, then queues the scan that fits the kind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/batch/batch_state.h"
#include "core/support/error.h"
#include "app/sources/sources_context.h"

namespace quillo_tauri::server::source {

// Every member may be missing: it then takes the empty or false value.
struct SourceScanBody {
    std::string name;
    bool full = false;                   // folders: re-read every photo
    std::vector<std::string> selection;  // node ids, blank ones left out; empty: the whole scope
    bool whole = false;                  // Photos library and Lightroom cloud: the whole stored scope
    std::optional<BatchChain> chain;
};
quillo_core::Result<SourceScanBody> decode_source_scan_body(const nlohmann::json& body);

// The service behind the route; every answer is a 200 JSON object. Blocking
// (the reachability probe waits up to 150 ms); never waits for the scan.
nlohmann::json handle_source_scan(const SourcesContext& state, const SourceScanBody& body);

}  // namespace quillo_tauri::server::source
