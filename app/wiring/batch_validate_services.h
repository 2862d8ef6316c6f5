// What a batch validation of boxes reaches in other areas, put together
// where every area is seen: keyword delivery on the batch workers, the held
// keywords count, the file write-back state, the conservation status, and
// the progress record GET /validate-progress reports.
#pragma once

#include "app/review/batch_validate.h"
#include "app/wiring/state.h"

namespace quillo_tauri::server {

BatchValidateServices batch_validate_services(const ServerState& state);

}  // namespace quillo_tauri::server
