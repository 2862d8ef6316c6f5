// What the review area reads: the detection listings and their species
// numbers.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <memory>
#include <type_traits>

#include "core/db/gate.h"

namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

class BlockingPool;
struct SettingsMirrors;
struct Gates;
struct SpeciesSlot;
namespace detections {
class SpeciesNumbers;
class ListingCache;
}

struct ReviewContext {
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<Gates> gates;
    std::shared_ptr<SpeciesSlot> species;
    std::shared_ptr<detections::SpeciesNumbers> species_numbers;
    std::shared_ptr<detections::ListingCache> listing_cache;

    ReviewContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, ReviewContext>)
    ReviewContext(const State& s)  // NOLINT(google-explicit-constructor)
        : read_pool(s.read_pool),
          blocking(s.blocking),
          mirrors(s.mirrors),
          gates(s.gates),
          species(s.species),
          species_numbers(s.species_numbers),
          listing_cache(s.listing_cache) {}
};

}  // namespace quillo_tauri::server
