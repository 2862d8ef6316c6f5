// What the trips area reads and writes: the database, the events that tell
// the interface a photo's place changed, its own slice, and for its routes
// the country index, the blocking pool and the geographic passes that rank
// the moved photos again.
//
// Built from the server state by copying the shared pointers it names.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>

#include "app/places/places_context.h"
#include "core/db/gate.h"

namespace quillo_tauri::server {

class BlockingPool;
class EventBus;

// The trips' own state: whether a whole-library placement failed, so that
// the next catch-up places the whole library rather than the new photos only.
struct TripsState {
    std::atomic<bool> whole_library_pending{false};
    // Held by a CSV import while it stages its trips.
    std::mutex import_mutex;
};

// What a placement pass needs. The geographic loop holds one of these, so
// it carries nothing of the places area (which holds the loop's hooks).
struct TripsApplyContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<EventBus> events;
    std::shared_ptr<TripsState> trips;

    TripsApplyContext() = default;
    template <class State>
        requires(!std::is_same_v<State, TripsApplyContext>)
    TripsApplyContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer), read_pool(s.read_pool), events(s.events), trips(s.trips) {}
};

struct TripsContext : TripsApplyContext {
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<const quillo_core::geo::GeoIndex> geo_index;
    PlacesContext places;

    TripsContext() = default;
    template <class State>
        requires(!std::is_same_v<State, TripsContext>)
    TripsContext(const State& s)  // NOLINT(google-explicit-constructor)
        : TripsApplyContext(s), blocking(s.blocking), geo_index(s.geo_index), places(s) {}
};

}  // namespace quillo_tauri::server
