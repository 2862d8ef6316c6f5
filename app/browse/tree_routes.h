// GET /tree: the taxonomy view of the current filter scope, one row per
// taxonomy chain with its reviewed and unreviewed boxes, overall counts and
// the boxes per interface group.
#pragma once

#include <nlohmann/json.hpp>

#include "app/browse/browse_context.h"
#include "app/http/router.h"
#include "core/review/card_scope.h"
#include "core/review/collections/sections.h"
#include "core/support/error.h"

namespace quillo_tauri::server::browse {

// The answer for `scope` ("stats", "rows", "classBreakdown"), with the
// removal gate shared and one reader held for the scan. A failed scan is
// the error.
quillo_core::Result<nlohmann::json> tree_reply(const BrowseContext& state, const CardScope& scope,
                                               const quillo_core::collections::GearGroupMap& groups);

// The card scope's query parameters plus "groups" (a group map's JSON; text
// that is not one counts as none).
void handle_tree(const BrowseContext& state, Request& req, Responder res);

void register_routes(Router& router, const BrowseContext& state);

}  // namespace quillo_tauri::server::browse
