// The loaded animal detector, shared by every handler and worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/support/guarded.h"
#include "core/inference/detector_load.h"
#include "core/inference/session.h"

namespace quillo_tauri::server {

struct DetectorSlot {
    // Guards the members below; never held during an inference. A run copies
    // `session` under it and runs on the copy, so a reload that replaces the
    // pointer leaves runs in flight on the model they started with.
    std::mutex mu;
    std::shared_ptr<quillo_core::inference::ModelSession> session;  // null until loaded
    // The loaded file's identity (see model_identity.h); none when unknown.
    std::optional<std::string> identity;
    std::optional<quillo_core::inference::DetectorLoadError> last_error;
    // The detector's execution-provider record, behind its own lock. Nothing
    // on this platform fills it.
    quillo_core::Guarded<std::optional<quillo_core::inference::DetectorEpRecord>> ep_record;
    // True from the moment a load is announced until it has ended, under
    // `mu`. Work that would store photos without boxes while the detector
    // is still loading waits on `load_ended` instead.
    bool load_pending = false;
    std::condition_variable load_ended;
    // How many callers run the detector at once (the road's workers), so a
    // load sizes each run's threads to share the cores; 0 when unknown.
    std::atomic<unsigned> concurrent_runs{0};
};

// The loaded session, or null; the copy keeps it alive through a run.
std::shared_ptr<quillo_core::inference::ModelSession> current_detector(DetectorSlot& slot);

// Announces a load that has not started yet (set before the server takes
// requests, so nothing slips in between).
void mark_detector_load_pending(DetectorSlot& slot);

// Waits while an announced load has not ended, at most `limit`; true when
// no load is pending any more.
bool wait_detector_load(DetectorSlot& slot, std::chrono::milliseconds limit);

// The execution-provider record as the health route prints it: null while
// the slot is empty.
nlohmann::json detector_ep_json(const DetectorSlot& slot);

// Loads the detector once (CPU retry after a failed accelerated load) and
// fills the slot; the failure is kept for the health route. Ends any
// pending load, whatever happened.
void load_detector_into(DetectorSlot& slot, bool use_accel);

}  // namespace quillo_tauri::server
