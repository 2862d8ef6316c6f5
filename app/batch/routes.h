// The batch routes: GET /batch, GET /batch/processed-ids, POST
// /batch/control, /batch/progress, /batch/scan-progress and /batch/done.
// All behind the local token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/batch/batch_state.h"
#include "app/http/router.h"
#include "app/batch/batch_context.h"

namespace quillo_tauri::server::batch {

// The body of POST /batch/control.
struct ControlBody {
    std::string action;
    std::optional<std::string> scope;
    std::optional<std::uint64_t> queue_id;
    std::optional<std::string> catalog;
    std::optional<std::vector<std::string>> selection;  // the LrSelection's nodes, when sent
    std::optional<BatchChain> chain;
};
quillo_core::Result<ControlBody> decode_control_body(const nlohmann::json& body);
// The node ids of an `LrSelection` object ({"nodes": [...]}); nodes blank
// after trimming are left out, a missing or null list gives none.
quillo_core::Result<std::vector<std::string>> decode_selection(const nlohmann::json& v);

// The service behind POST /batch/control; `user_agent` is the raw header.
nlohmann::json batch_control(const BatchContext& state, const ControlBody& body,
                             const std::optional<std::string>& user_agent);

// POST /batch/progress, /batch/scan-progress and /batch/done as services.
void batch_progress(const BatchContext& state, std::uint64_t total, std::uint64_t done, std::uint64_t skipped,
                    std::uint64_t sent);
void batch_scan_progress(const BatchContext& state, std::uint64_t scanned, std::uint64_t total);
nlohmann::json batch_done(const BatchContext& state);

// Analysed photos of the catalog the plug-in last reported (all photos when
// none); 0 when the count fails. Blocking: call it from a pool thread.
std::uint64_t analyzed_count_active(const BatchContext& state);

void register_routes(Router& router, const BatchContext& state);

}  // namespace quillo_tauri::server::batch
