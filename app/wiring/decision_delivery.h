// What a stored review decision hands on to keyword delivery, the file
// write-back, the conservation scores and the form change, put together
// where all these areas are seen. Built once for every review route.
#pragma once

#include "app/review/decision_delivery.h"
#include "app/wiring/state.h"

namespace quillo_tauri::server {

DecisionDelivery decision_delivery(const ServerState& state);

}  // namespace quillo_tauri::server
