#include "app/models/species_slot.h"

namespace quillo_tauri::server {

std::shared_ptr<quillo_core::bioclip::BioclipEngine> current_engine(SpeciesSlot& slot) {
    std::lock_guard lock(slot.mu);
    return slot.engine;
}

void install_engine(SpeciesSlot& slot, std::shared_ptr<quillo_core::bioclip::BioclipEngine> engine) {
    std::shared_ptr<quillo_core::bioclip::BioclipEngine> old;
    {
        std::lock_guard lock(slot.mu);
        old = std::exchange(slot.engine, std::move(engine));
    }
    // `old` is released here, outside the lock: the last holder frees it.
}

}  // namespace quillo_tauri::server
