// What the dashboard routes read: the main read pool and its data
// generation, the gates (removals hold `removal_gate` exclusively), the
// detection floor, the batch state and the background-write stamp (which
// decide whether an older answer may be served), the detector slot, the
// home index slot, the blocking pool and the response cache.
//
// Built from the server state by copying the shared pointers it names;
// the response cache is the routes' own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

#include "core/db/gate.h"

namespace quillo_core::geo {
class GeoIndex;
}

namespace quillo_tauri::server {

struct Gates;
struct SettingsMirrors;
struct Batches;
struct DetectorSlot;
class HomeIndexSlot;
class ResponseCache;
struct TaxonomySlot;
class BlockingPool;

struct HomeIndexContext {
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<quillo_core::db::DataGen> data_gen;
    std::shared_ptr<Gates> gates;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<Batches> batches;
    std::shared_ptr<DetectorSlot> detector_slot;
    std::shared_ptr<HomeIndexSlot> home_index;
    std::shared_ptr<TaxonomySlot> taxonomy;  // the globe's range cells
    // The country index the travel figures place countries with; null when
    // this build carries none.
    std::shared_ptr<const quillo_core::geo::GeoIndex> geo_index;
    // Where a waiter whose leader went without an answer computes alone.
    std::shared_ptr<BlockingPool> blocking;
    // Made by whoever registers the routes; the state does not hold it.
    std::shared_ptr<ResponseCache> dashboard_cache;
    // Unix milliseconds of the last background write (0: none).
    std::shared_ptr<std::atomic<std::int64_t>> last_background_write_ms;
    // Whether the breed classifier is attached (species cards split dogs by
    // breed then); set by whoever registers the routes, none counts as no.
    std::function<bool()> breed_loaded;

    HomeIndexContext() = default;
    template <class State>
        requires(!std::is_same_v<State, HomeIndexContext>)
    HomeIndexContext(const State& s)  // NOLINT(google-explicit-constructor)
        : read_pool(s.read_pool),
          data_gen(s.data_gen),
          gates(s.gates),
          mirrors(s.mirrors),
          batches(s.batches),
          detector_slot(s.detector_slot),
          home_index(s.home_index),
          taxonomy(s.taxonomy),
          geo_index(s.geo_index),
          blocking(s.blocking),
          last_background_write_ms(s.last_background_write_ms) {}
};

}  // namespace quillo_tauri::server
