// The catalog backlog as the interface sees it: GET /pending-keywords (per
// catalog the photos and operations waiting, and whether the catalog file
// can be reached now), GET /pending-keywords/flush-status (the last replay's
// tracker), POST /pending-keywords/clear (discard one catalog's backlog or
// all of it), and the plug-in's POST /lr-keywords/report of what it read
// from one photo.
#pragma once

#include <memory>

#include "app/http/router.h"
#include "app/keywords/keywords_context.h"

namespace quillo_core::source_health {
class Reachability;
}

namespace quillo_tauri::server::keywords {

void register_pending_routes(Router& router, const KeywordsContext& ctx,
                             std::shared_ptr<quillo_core::source_health::Reachability> reachability);

}  // namespace quillo_tauri::server::keywords
