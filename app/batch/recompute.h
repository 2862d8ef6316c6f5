// Recomputes over the whole collection and the progress of long operations:
// POST /iucn/recompute, /aesthetics/recompute, /bioclip/skip-pending, POST
// and GET /thumbnails/recalculate, GET /validate-progress.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/batch/batch_context.h"
#include "app/http/router.h"
#include "app/runtime/startup_hooks.h"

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

// Queues for the plug-in the next renderings of the recalculation, at the
// back and without waking a poll (the caller does, when it must): none
// while a Lightroom batch runs, at most 8 a call and 16 unanswered; past 45 s
// with no rendering asked or received, the unanswered ones count as lost.
// Whether it queued any.
bool feed_recalc(Batches& batches, bridge::PluginState& plugin);
bool feed_recalc(const BatchContext& state);
// A delivered high-resolution image of `lr_id`: counted when the
// recalculation waited for it, then the next requests are handed.
void note_recalc_delivery(const BatchContext& state, const std::string& lr_id);

void register_recompute_routes(Router& router, const BatchContext& state);

// The one-shot start-up passes over the taxonomy, each skipped once its
// marker is "1": the rarity scores of every box (marker "iucn_backfilled";
// "[quillo] backfilled IUCN rarity for {} images ({} detections)" on
// standard error when photos were scored), then the lineage of validated
// boxes that lack one (marker "validated_taxonomy_backfilled_v2"; a durable
// line when boxes were updated). A pass that could not run (no taxonomy, a
// failed listing) leaves its marker unset, so the next start tries again.
void run_startup_taxonomy_backfills(const BatchContext& state);

// Runs them once the server is bound, on a blocking task.
void register_recompute_startup_steps(StartupSteps& steps, const BatchContext& state);

}  // namespace quillo_tauri::server
