// What a batch validation of boxes reaches in other areas: the decision
// seams every review decision shares, and the progress record of the batch
// slice that GET /validate-progress reports.
#pragma once

#include "app/review/batch_validate.h"
#include "app/wiring/state.h"

namespace quillo_tauri::server {

BatchValidateServices batch_validate_services(const ServerState& state, DecisionDelivery deliver);

}  // namespace quillo_tauri::server
