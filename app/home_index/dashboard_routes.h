// The dashboard routes answered through the cached frame: each turns its
// request into a key, then computes from the home index when it can answer
// and through SQL otherwise.
#pragma once

#include "app/home_index/home_index_context.h"
#include "app/http/router.h"

namespace quillo_tauri::server::dashboard {

void register_routes(Router& router, const HomeIndexContext& ctx);

}  // namespace quillo_tauri::server::dashboard
