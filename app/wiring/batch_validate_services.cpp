#include "app/wiring/batch_validate_services.h"

#include "app/batch/batch_state.h"

namespace quillo_tauri::server {

BatchValidateServices batch_validate_services(const ServerState& state, DecisionDelivery deliver) {
    BatchValidateServices s;
    s.deliver = std::move(deliver);
    // The batch slice holds the one record; the alias keeps the slice alive.
    s.progress = std::shared_ptr<quillo_core::Guarded<ValidateProgress>>(state.batches,
                                                                         &state.batches->validate_progress);
    return s;
}

}  // namespace quillo_tauri::server
