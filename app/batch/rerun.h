// Re-analysis ("rerun") batches: the detector and the species identifier run
// again over photos already stored, from their thumbnails. POST /rerun
// queues a `Rerun` work, the dispatcher starts it with `start_rerun_batch`,
// and a pool of workers (rerun_photo.h) goes through the photos. The batch
// obeys pause, resume and cancel, and survives a quit through the resume
// store: a resumed rerun skips the photos already done with the same models.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/batch/batch_context.h"
#include "app/batch/batch_state.h"
#include "app/http/router.h"
#include "core/keywords/kw_action.h"
#include "core/keywords/naming.h"

namespace quillo_tauri::server {

// Worker threads of a pool when the request names none, and the bounds of
// a requested count.
inline constexpr std::uint64_t kRerunDefaultWorkers = 3;
inline constexpr std::uint64_t kRerunMaxWorkers = 16;

// The worker count of a pool over `photos` photos.
std::uint64_t rerun_worker_count(std::uint64_t photos, std::optional<std::uint64_t> concurrency);

// Prepares batch `seq` (just dispatched) on the calling thread, starts its
// worker pool on a blocking task and returns; the pool ends the batch and
// dispatches the next one.
// `naming` gives the keyword names a RESET plans its removals with, and
// `deliver` carries them to the photo's source.
using KeywordRemovalDelivery = std::function<void(const quillo_core::keywords::KwAction&)>;
void start_rerun_batch(const BatchContext& state, std::uint64_t seq, const Rerun& request,
                       std::shared_ptr<const quillo_core::keywords::NamingMirrors> naming,
                       KeywordRemovalDelivery deliver = {});

// Registers `start_rerun_batch` as the `Rerun` runner.
void register_rerun_runner(const BatchContext& state,
                           std::shared_ptr<const quillo_core::keywords::NamingMirrors> naming,
                           KeywordRemovalDelivery deliver = {});

// When the active batch is a rerun whose workers all returned on a halt,
// ends it and queues the same request again at the head of the queue (the
// resume store skips what is done; an explicit list keeps only the photos
// not done). True when it did; the caller then dispatches.
bool requeue_halted_rerun(const BatchContext& state);

// POST /rerun and GET /rerun/preview as services.
nlohmann::json handle_rerun(const BatchContext& state, const nlohmann::json& body);
nlohmann::json handle_rerun_preview(const BatchContext& state, const std::string& scope);

void register_rerun_routes(Router& router, const BatchContext& state);

}  // namespace quillo_tauri::server
