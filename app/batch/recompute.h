// Recomputes over the whole collection and the progress of long operations:
// POST /iucn/recompute, /aesthetics/recompute, /bioclip/skip-pending, POST
// and GET /thumbnails/recalculate, GET /validate-progress.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/batch/batch_context.h"
#include "app/http/router.h"

namespace quillo_tauri::server {

// Requests outstanding with the plug-in at most, handed per call at most,
// and how long without activity before outstanding requests count as lost.
inline constexpr std::uint64_t kRecalcOutstanding = 16;
inline constexpr std::uint64_t kRecalcPerFeed = 8;
inline constexpr std::chrono::seconds kRecalcLost{45};

nlohmann::json handle_iucn_recompute(const BatchContext& state);
nlohmann::json handle_aesthetics_recompute(const BatchContext& state);
nlohmann::json handle_bioclip_skip_pending(const BatchContext& state);
nlohmann::json handle_recalculate_thumbnails(const BatchContext& state);
nlohmann::json handle_recalculate_progress(const BatchContext& state);
nlohmann::json handle_validate_progress(const BatchContext& state);

// Hands the plug-in the next hires requests of the recalculation (none
// while a plug-in batch runs); whether it handed any.
bool feed_recalc(const BatchContext& state);
// A delivered high-resolution image of `lr_id`: counted when the
// recalculation waited for it, then the next requests are handed.
void note_recalc_delivery(const BatchContext& state, const std::string& lr_id);

void register_recompute_routes(Router& router, const BatchContext& state);

}  // namespace quillo_tauri::server
