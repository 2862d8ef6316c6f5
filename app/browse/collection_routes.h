// The collection view: the Lightroom collections the plug-in mirrored, the
// shots of one collection and the sheet of one species inside it.
#pragma once

#include "app/browse/browse_context.h"
#include "app/http/router.h"

#include <cstddef>
#include <functional>

namespace quillo_tauri::server::browse {

// GET /collections?catalog=: {"collections", "count"}.
void handle_collections(const BrowseContext& state, Request& req, Responder res);
// GET /collection/{id}/shots: {"shots", "count"}.
void handle_collection_shots(const BrowseContext& state, Request& req, Responder res);
// GET /collection/{id}/species/{name}: the sheet, or 404 "species not found
// in collection".
void handle_collection_species(const BrowseContext& state, Request& req, Responder res);

// Called inside GET /collections, as the listing's `after_each`, with the
// number of collections done, and inside GET /collection/{id}/species/{name}
// with 1 once the sheet's shots are read, before its boxes; empty clears it.
// Tests hold a listing open mid-way with it.
void set_collections_listing_hook_for_tests(std::function<void(std::size_t)> hook);

void register_collection_routes(Router& router, const BrowseContext& state);

}  // namespace quillo_tauri::server::browse
