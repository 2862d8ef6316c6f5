// The album picker: the catalog's albums and folders with their asset
// counts and the library total, counted in the background into the state's
// `AlbumsCache` while the route answers from the cache at once.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "app/cloud/cloud_state.h"
#include "app/cloud/sync_listing.h"

namespace quillo_tauri::server::lrcloud_source {

// The picker's answer for a cache: "ok", "albums" (the tree of root nodes),
// "libraryTotal", "counting", "approxBytesPerPhoto".
nlohmann::json albums_json(const AlbumsCache& cache);

// Starts a background count unless one is running; returns at once.
void start_counting(const CloudContext& state);

// The count itself: the albums, each album's assets (at most six listings at
// once) and, alongside, the listing sync that gives the library total.
std::expected<void, api::ApiError> count_albums(const CloudContext& state);

// Whether the picker must start a count: never counted, or counted at least
// 601 s before `now` (a clock behind the count counts as recent).
bool count_is_due(const AlbumsCache& cache, std::uint64_t now);

// GET /source/lrcloud/albums.
nlohmann::json handle_albums(const CloudContext& state);

}  // namespace quillo_tauri::server::lrcloud_source
