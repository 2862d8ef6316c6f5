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
#include "core/keywords/naming.h"
#include "core/sync/signal.h"

namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

class BlockingPool;
struct SettingsMirrors;
struct Gates;
struct SpeciesSlot;
struct TaxonomySlot;
struct IdentifyState;
struct DecisionLocks;
namespace detections {
class SpeciesNumbers;
class ListingCache;
}

struct ReviewContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<Gates> gates;
    std::shared_ptr<SpeciesSlot> species;
    std::shared_ptr<detections::SpeciesNumbers> species_numbers;
    std::shared_ptr<detections::ListingCache> listing_cache;
    // What review decisions read and record: the taxonomy and naming
    // settings behind keywords, the plug-in's open identify session, and
    // the change journal.
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::shared_ptr<quillo_core::keywords::NamingMirrors> naming;
    std::shared_ptr<IdentifyState> identify;
    std::shared_ptr<quillo_core::sync::Signal> journal_writes;
    // One decision at a time per photo, plan to delivery (decision_locks.h).
    std::shared_ptr<DecisionLocks> decision_locks;

    ReviewContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, ReviewContext>)
    ReviewContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          read_pool(s.read_pool),
          blocking(s.blocking),
          mirrors(s.mirrors),
          gates(s.gates),
          species(s.species),
          species_numbers(s.species_numbers),
          listing_cache(s.listing_cache),
          taxonomy(s.taxonomy),
          naming(s.naming),
          identify(s.identify),
          journal_writes(s.journal_writes),
          decision_locks(s.decision_locks) {}
};

}  // namespace quillo_tauri::server
