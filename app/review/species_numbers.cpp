#include "app/review/species_numbers.h"

#include "app/models/species_slot.h"

namespace quillo_tauri::server::detections {

SpeciesNumbers::Locked SpeciesNumbers::lock(SpeciesSlot& slot) {
    // The engine pointer is copied before the table's lock is taken: the
    // slot's mutex is never held together with this one.
    auto engine = current_engine(slot);
    std::unique_lock lock(mu_);
    if (engine) {
        const bool same = built_from_engine_ && !built_for_.owner_before(engine) && !engine.owner_before(built_for_);
        if (!same) {
            table_ = engine->dex_numbers();
            built_for_ = engine;
            built_from_engine_ = true;
            ++version_;
        }
    }
    return Locked(this, std::move(lock));
}

void SpeciesNumbers::install(SpeciesNumberMap table) {
    std::lock_guard lock(mu_);
    table_ = std::move(table);
    built_for_.reset();
    built_from_engine_ = false;
    ++version_;
}

}  // namespace quillo_tauri::server::detections
