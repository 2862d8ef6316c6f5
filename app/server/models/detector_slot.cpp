/*
 * Loads the detector model into the shared slot and reports on the slot as JSON.
 */
#include "app/server/models/detector_slot.h"

namespace quillo_tauri::server {

void load_detector_into(DetectorSlot& slot, bool use_accel) {
    // The load runs before the lock is taken, so readers of the slot do not wait for it.
    auto load = quillo_core::inference::load_detector_once(use_accel);
    std::lock_guard lock(slot.mu);
    if (load.session) {
        slot.session = std::make_shared<quillo_core::inference::ModelSession>(std::move(*load.session));
        slot.last_error.reset();
    } else {
        // A session loaded earlier stays in place after a failure; only the error is replaced.
        slot.last_error = std::move(load.error);
    }
}

nlohmann::json detector_ep_json(const DetectorSlot& slot) {
    return slot.ep_record.with([](const auto& rec) { return rec ? rec->to_json() : nlohmann::json(nullptr); });
}

}  // namespace quillo_tauri::server
