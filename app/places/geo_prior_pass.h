// Geographic verdicts computed in the background: the pass that stores them
// for detections still lacking one, the tick and loop that drive it, the
// refresh of one photo after it was classified or moved, and forgetting a
// photo's verdicts when its place changed. Blocking work: never call it on
// an I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/places/photo_places.h"
#include "core/db/data_gen.h"
#include "core/db/duckdb.h"
#include "app/places/places_context.h"

namespace quillo_core::database_migrations {
class SettingsRegistry;
}

namespace quillo_tauri::server {

class PeriodicRunner;

// The version of the stored geographic verdicts; any other stored value
// clears them at the next pass.
inline constexpr std::string_view kGeoPriorAlgoVersion = "6-domestic-everywhere";
// Detections per slice of the background pass.
inline constexpr std::uint64_t kGeoPriorSlice = 400;
// The name of the background pass in the registry.
inline constexpr std::string_view kGeoPriorPassName = "geoPrior";

// What one pass wrote: the detections whose verdict changed, and the photos
// they belong to (each once, in the order first seen).
struct GeoPassResult {
    std::size_t count = 0;
    std::vector<std::string> lr_ids;
};

// What the pass keeps between runs: the detections whose verdict could not
// be written even on its own, with (a hash of) the candidates they had. They
// are skipped until the next launch or until their candidates change, so one
// bad row is not retried at every tick.
class GeoPriorState {
public:
    bool is_set_aside(std::int64_t id, const std::string& candidates) const;
    void set_aside(std::int64_t id, const std::string& candidates);

    // Work of other areas that must precede the verdicts, set once by the
    // composition root before the loop starts: the trips place the photos
    // added since the last cycle, and a photo before its own refresh.
    std::function<void()> before_cycle;
    std::function<void(std::string_view lr_id)> before_photo;

private:
    mutable std::mutex mu_;
    std::map<std::int64_t, std::size_t> set_aside_;
};

// One computed verdict, with the candidates text it was computed from.
struct GeoVerdictRow {
    std::int64_t id = 0;
    std::string candidates;
    std::string lr_id;
    std::string verdict;
};

// The write stage of the pass, on the writer connection the caller holds.
// A verdict lands only while the detection still has the candidates it was
// computed from: a box re-classified meanwhile keeps its empty column and is
// evaluated again later. The rows go in one transaction; when that fails
// they are written one by one, and a row that fails on its own is set aside.
GeoPassResult write_geo_verdicts(quillo_core::db::Connection& conn, const std::vector<GeoVerdictRow>& rows,
                                 GeoPriorState& set_aside);
// What `write_geo_verdicts` of `rows` can change: their detections' geographic
// verdict, nothing else. Told to the writer guard the write is made under,
// so the listing keeps every other box's record and the filters that do not
// read the verdict.
quillo_core::db::ChangeNote geo_verdicts_note(const std::vector<GeoVerdictRow>& rows);

// Computes and stores the verdicts of the first slice (up to `slice_size`
// detections, ordered by id) that changes anything, for every photo or only
// `photo`. None when the pass did not run (switched off, or no taxonomy with
// its distribution database). A slice that cannot be committed as a whole is
// written row by row; a row that cannot be written on its own is set aside
// until the next launch instead of coming back at every pass.
std::optional<GeoPassResult> geo_prior_pass(const PlacesContext& state, std::uint64_t slice_size,
                                            std::optional<std::string_view> photo);

// One tick of the background loop: a pass over every photo, its event, and
// the "geoPrior" progress. Returns (whether the pass ran, detections written).
std::pair<bool, std::size_t> geo_prior_tick(const PlacesContext& state, std::uint64_t slice_size);

// Runs the pass over every photo until a slice writes nothing, announcing
// each slice's photos (after trip placements changed).
void geo_prior_until_done(const PlacesContext& state);

// Recomputes one photo's verdicts right after it was classified or moved,
// then its context verdicts. Returns (whether the pass ran, detections written).
std::pair<bool, std::size_t> refresh_geo_verdicts_for_photo(const PlacesContext& state, std::string_view lr_id);

// Clears a photo's verdicts when its point differs from `before` (its point
// read before the caller rewrote its place). Returns the detections cleared.
std::size_t forget_geo_verdicts_if_moved(quillo_core::db::Connection& conn, std::string_view lr_id,
                                         const std::optional<PhotoPoint>& before);

// Registers the two switches of the priors: "geo_prior_enabled" and
// "geo_context_enabled" (both on by default). Switching the context prior
// off clears its verdicts and its version, so switching it on again runs its
// backfill anew.
void register_geo_prior_settings(quillo_core::database_migrations::SettingsRegistry& registry);

// The background loop: a tick every 50 ms while there is work, every 20 s
// once there is none, every 60 s while the pass cannot run.
void spawn_geo_prior_loop(PeriodicRunner& runner, const PlacesContext& state);

}  // namespace quillo_tauri::server
