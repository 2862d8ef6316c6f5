// Context-prior verdicts stored for photos without a place: the per-photo
// operation, the one-time backfill after an algorithm change, the refresh of
// one photo after classification, and clearing them all. Blocking work: run
// it on a blocking thread or a background loop, never on an I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/db/duckdb.h"
#include "app/places/places_context.h"

namespace quillo_tauri::server {

class PeriodicRunner;

// The version of the stored context verdicts; another stored value makes
// the backfill run again from a clean slate.
inline constexpr std::string_view kContextAlgoVersion = "1-context-prior";
// Photos handed to the per-photo operation by one backfill tick.
inline constexpr std::int64_t kContextBackfillLimit = 100;

// Computes and stores context verdicts for the given (photo id, lr_id)
// photos that have no place and at least two readable detections. Writes
// only into empty verdict columns of open boxes. Returns the detections that
// received a verdict.
std::size_t context_for_images(const PlacesContext& state,
                               std::span<const std::pair<std::int64_t, std::string>> photos);

// One step of the backfill: up to `limit` photos after `cursor`. True when
// photos were handled and more may follow; false when switched off, done,
// or the selection failed. Stores the version when no photo is left.
bool context_backfill_tick(const PlacesContext& state, std::int64_t limit, std::int64_t& cursor);

// The context verdicts of one photo, right after it was classified (the
// version is not consulted). 0 when switched off or the photo is unknown.
std::size_t refresh_context_for_photo(const PlacesContext& state, std::string_view lr_id);

// Clears every context verdict; the rows changed, 0 on error.
std::size_t context_clear(quillo_core::db::Connection& conn);

// The backfill loop: a tick, then 100 ms when more may follow, else 30 s;
// a tick that fails keeps its cursor and waits 30 s.
void spawn_context_loop(PeriodicRunner& runner, const PlacesContext& state);

}  // namespace quillo_tauri::server
