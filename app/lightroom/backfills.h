// One-shot repairs read back from each registered Lightroom Classic
// catalog: capture dates where a stored photo has none, and the catalog's
// IPTC places; and the places reader the identify road shares with them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/lightroom/lightroom_context.h"
#include "core/lightroom/catalog_open.h"
#include "core/lightroom/photos.h"
#include "core/support/guarded.h"

namespace quillo_tauri::lrcat {

// Photos written per transaction by the repairs.
inline constexpr std::size_t kBackfillChunk = 500;

using CatalogPlacesCache = quillo_core::Guarded<std::optional<std::pair<std::string, quillo_core::lrcat::Catalog>>>;

// The IPTC place of every listed photo the catalog at `path` holds; none
// when the catalog cannot be read. One live connection, of the last path
// read, is kept in `cache` and reused for the same path; the lock guards
// only taking it and giving it back, so readers never wait behind another
// one's read (a reader finding it taken opens its own). A failed read
// drops the connection it used.
std::optional<std::unordered_map<std::string, quillo_core::lrcat::IptcPlace>> catalog_places(
    CatalogPlacesCache& cache, const std::string& path, const std::vector<std::string>& lr_ids);

// Called inside `catalog_places`, with the number of photos asked for,
// once its connection is in hand and before it reads; empty clears it.
void set_catalog_places_read_hook_for_tests(std::function<void(std::size_t)> hook);

// For each catalog whose marker "lr_dates_from_lrcat_v1:<name>" is not "1":
// the stored photos without a capture date take the catalog's, 500 photos
// a transaction; the marker is set once every transaction committed. A
// catalog whose file is missing, that cannot be read, or whose writes
// failed stays due. Gives the number of rows changed.
std::uint64_t run_lr_date_backfill(const server::LightroomContext& state);

// The same with "lr_places_from_lrcat_v1:<name>": every stored photo whose
// place was not set by hand takes the catalog's IPTC place. Gives the
// number of photos found in their catalog and written.
std::uint64_t run_lr_place_backfill(const server::LightroomContext& state);

}  // namespace quillo_tauri::lrcat
