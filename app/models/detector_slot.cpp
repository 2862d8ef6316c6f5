/*
 * Guards the shared detector session and lets work wait for a load to end. The slow load runs
 * without the lock, so callers keep getting the previous session until the new one is swapped in.
 */
#include "app/models/detector_slot.h"

#include "app/models/model_identity.h"

namespace quillo_tauri::server {

std::shared_ptr<quillo_core::inference::ModelSession> current_detector(DetectorSlot& slot) {
    std::lock_guard lock(slot.mu);
    return slot.session;
}

void mark_detector_load_pending(DetectorSlot& slot) {
    std::lock_guard lock(slot.mu);
    slot.load_pending = true;
}

bool wait_detector_load(DetectorSlot& slot, std::chrono::milliseconds limit) {
    std::unique_lock lock(slot.mu);
    // The predicate covers spurious wake-ups and a load that ended before the wait began.
    return slot.load_ended.wait_for(lock, limit, [&] { return !slot.load_pending; });
}

void load_detector_into(DetectorSlot& slot, bool use_accel) {
    // Waiters are released even when the load throws.
    struct Settle {
        DetectorSlot& slot;
        ~Settle() {
            {
                std::lock_guard lock(slot.mu);
                slot.load_pending = false;
            }
            slot.load_ended.notify_all();
        }
    } settle{slot};
    const auto threads = quillo_core::inference::intra_threads_for(slot.concurrent_runs.load());
    auto load = quillo_core::inference::load_detector_once(use_accel, std::chrono::seconds(120), threads);
    auto identity = load.session ? model_file_identity(load.path) : std::nullopt;
    // Declared after `settle`, so it is released first; otherwise the destructor would lock a
    // mutex its own thread holds. Waiters thus wake to a filled slot.
    std::lock_guard lock(slot.mu);
    if (load.session) {
        slot.session = std::make_shared<quillo_core::inference::ModelSession>(std::move(*load.session));
        slot.identity = std::move(identity);
        slot.last_error.reset();
    } else {
        // A failed reload keeps the earlier session and identity.
        slot.last_error = std::move(load.error);
    }
}

nlohmann::json detector_ep_json(const DetectorSlot& slot) {
    return slot.ep_record.with([](const auto& rec) { return rec ? rec->to_json() : nlohmann::json(nullptr); });
}

}  // namespace quillo_tauri::server
