// The background passes that keep the derived place columns of `images`
// current: at start-up the country backfill, the two one-time country
// repairs and the country-name normalisation; then, forever, the
// nearest-place labels (`geo_city`) with the catalogs' place and date
// backfills between cycles. Blocking work: the start-up passes run in the
// background once the server is bound, the label task on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>

#include "app/places/places_context.h"
#include "core/db/duckdb.h"

namespace quillo_core::geo {
class GeoIndex;
}

namespace quillo_tauri::server {

class PeriodicRunner;

inline constexpr std::string_view kRepairNearestCountry = "geo_repair_nearest_country_v1";
inline constexpr std::string_view kRepairCountry10m = "geo_repair_country_10m_v2";
inline constexpr std::string_view kCityPlacesVersion = "geo_city_places_v3";
// Photos labelled per batch of the label task.
inline constexpr std::int64_t kGeoCityBatch = 2000;

// What a country pass did: the rows it updated, and those whose update failed.
struct GeoPassReport {
    std::int64_t changed = 0;
    std::int64_t failed = 0;
};

// Gives every photo with a point and no country code the code of the country
// it lies in (or the nearest one), and the country's name where none is stored.
GeoPassReport backfill_geo(quillo_core::db::Connection& conn, const quillo_core::geo::GeoIndex& index);

// Once per database (`key` marks it done): recomputes the automatic country
// of every photo not placed by hand. With `old`, only the photos whose stored
// code is what `old` gives for their point are touched: the others were
// typed, imported or corrected. The marker is set only when every update the
// pass meant to make was written, so a pass cut short runs again.
GeoPassReport repair_geo_countries(quillo_core::db::Connection& conn, const quillo_core::geo::GeoIndex& index,
                                   std::string_view key, const quillo_core::geo::GeoIndex* old);

// Whether the one-time pass `key` has run (its setting is exactly "1").
bool geo_repair_done(quillo_core::db::Connection& conn, std::string_view key);

// The start-up passes in their order, on the writer connection. Without an
// index only the name normalisation runs. Each pass reads its photos, looks
// their points up, and writes what changed in one statement.
void run_geo_startup_passes(quillo_core::db::Connection& conn, const quillo_core::geo::GeoIndex* index);

// The progress of the label task, published by the heartbeat, and the rows
// it keeps out of its queue until the next launch.
struct GeoCityProgress {
    std::atomic<std::int64_t> gen{0};   // bumped when a cycle changed labels or places
    std::atomic<std::int64_t> todo{0};  // photos to label in the running cycle
    std::atomic<std::int64_t> done{0};  // photos labelled so far in that cycle

    // Photos whose label could not be stored even on their own.
    std::mutex mu;
    std::set<std::int64_t> set_aside;

    // The catalogs' place and date backfills, run between cycles; each
    // answers whether it changed anything. Empty until a catalog source
    // provides them.
    std::function<bool()> catalog_place_backfill;
    std::function<bool()> catalog_date_backfill;
};

struct GeoCityBatch {
    std::int64_t processed = 0;  // photos loaded by the batch
    // Photos left in the queue because the place table could not be read:
    // they are tried again next cycle rather than labelled "nothing near".
    std::int64_t deferred = 0;
};

// One batch of at most `batch` photos: each gets the label of its nearest
// place within 40 km, or "" when nothing lies within reach.
GeoCityBatch run_geo_city_backfill(const PlacesContext& ctx, GeoCityProgress& progress, std::int64_t batch);

// Photos still to label (0 on error).
std::int64_t geo_city_remaining(const PlacesContext& ctx);

// The label task: batches 50 ms apart while photos wait, then the catalogs'
// backfills and 10 s of rest per cycle.
void spawn_geo_city_loop(PeriodicRunner& runner, const PlacesContext& ctx, std::shared_ptr<GeoCityProgress> progress);

}  // namespace quillo_tauri::server
