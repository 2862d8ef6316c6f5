// POST /collections/sync: the plug-in uploads a catalog's whole collection
// tree with every collection's members, and the mirror of that catalog is
// replaced by it in one transaction.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/lightroom/lightroom_context.h"
#include "core/store/lr_collections.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

class BlockingPool;

struct CollectionsSyncBody {
    std::string catalog;
    std::vector<quillo_core::collections::CollectionInput> collections;
};
// Missing texts and lists are empty; a collection without "lr_local_id"
// refuses the whole body; other keys are ignored.
quillo_core::Result<CollectionsSyncBody> decode_collections_sync(const nlohmann::json& body);

// Runs the sync on the writer connection: {"collections", "members", "ok"}
// or {"error", "ok": false}.
nlohmann::json handle_collections_sync(const LightroomContext& ctx, const CollectionsSyncBody& body);

void register_collections_sync_route(Router& router, const LightroomContext& ctx, BlockingPool& blocking);

}  // namespace quillo_tauri::server
