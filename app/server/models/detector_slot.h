// The loaded animal detector, shared by every handler and worker.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/inference/detector_load.h"
#include "core/inference/session.h"

namespace quillo_tauri::server {

struct DetectorSlot {
    std::mutex mu;
    std::shared_ptr<quillo_core::inference::ModelSession> session;  // null until loaded
    std::optional<quillo_core::inference::DetectorLoadError> last_error;
};

// Loads the detector once (CPU retry after a failed accelerated load) and
// fills the slot; the failure is kept for the health route.
void load_detector_into(DetectorSlot& slot, bool use_accel);

}  // namespace quillo_tauri::server
