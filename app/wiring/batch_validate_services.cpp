#include "app/wiring/batch_validate_services.h"

#include "app/batch/batch_state.h"
#include "app/stacks/stack_index.h"

namespace quillo_tauri::server {

BatchValidateServices batch_validate_services(const ServerState& state, DecisionDelivery deliver) {
    BatchValidateServices s;
    s.deliver = std::move(deliver);
    // The batch slice holds the one record; the alias keeps the slice alive.
    s.progress = std::shared_ptr<quillo_core::Guarded<ValidateProgress>>(state.batches,
                                                                         &state.batches->validate_progress);
    // Decisions on a frame follow to the other frames of its burst stack.
    s.expand_stacks = [ctx = StacksContext(state)](std::vector<std::string>& lr_ids) {
        auto r = ctx.read_pool->lock();
        return stacks::expand_lr_ids(ctx, r.conn(), lr_ids);
    };
    return s;
}

}  // namespace quillo_tauri::server
