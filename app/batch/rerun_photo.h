// One worker of a re-analysis batch: it takes the batch's photos one at a
// time, reads each stored thumbnail, runs the detector again, replaces the
// boxes nobody decided on (after forgetting every decision in RESET mode),
// and has the fresh boxes named. Validated, overridden, rejected and
// hand-drawn boxes stay, and zones the user deleted stay deleted.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/batch/batch_context.h"
#include "core/db/duckdb.h"
#include "core/inference/detector.h"
#include "core/keywords/kw_action.h"
#include "core/keywords/naming.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

struct RerunPhoto {
    std::string lr_id;
    std::string thumbnail_path;
    std::string catalog;  // where a skip is filed
};

// What the threads of one pool share.
struct RerunJob {
    std::uint64_t seq = 0;  // the batch the pool works for
    std::vector<RerunPhoto> photos;
    std::optional<std::string> resume_key;
    std::uint64_t total = 0;
    bool reset = false;
    // The keyword naming settings a RESET plans its removals with.
    std::shared_ptr<const quillo_core::keywords::NamingMirrors> naming;
    // Carries a RESET's keyword removals to the photo's source.
    std::function<void(const quillo_core::keywords::KwAction&)> deliver;
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> done{0};
    // Photos a halt left undone.
    std::atomic<std::uint64_t> halts{0};
    // Photos whose finished mark could not be stored (a resume redoes them).
    std::atomic<std::uint64_t> unmarked{0};
    // The photos finished by this pool.
    std::mutex finished_mu;
    std::vector<std::string> finished;
};

// The per-photo loop of one worker thread. Returns when the batch is
// cancelled or replaced, when the list is exhausted, or after halting the
// batch (detector or species identification gone).
void rerun_worker(const BatchContext& state, RerunJob& job);

// Replaces the undecided boxes of photo `image_id` with the fresh ones that
// overlap no preserved box and no refused zone, and stamps the analysis.
// Runs in the caller's transaction when one is open, else in its own; any
// failure is returned (and has rolled the transaction back).
quillo_core::Result<> rerun_replace_detections(const BatchContext& state, quillo_core::db::Connection& conn,
                                               std::int64_t image_id,
                                               const std::vector<quillo_core::inference::Detection>& fresh);

// RESET: forgets every box of the photo and every zone refused on it, and
// gives the keyword removals that take back what those boxes wrote. Runs in
// the caller's transaction.
quillo_core::Result<std::optional<quillo_core::keywords::KwAction>> reset_photo_decisions(
    const BatchContext& state, const quillo_core::keywords::NamingMirrors& naming, quillo_core::db::Connection& conn,
    std::int64_t image_id, const std::string& lr_id);

}  // namespace quillo_tauri::server
