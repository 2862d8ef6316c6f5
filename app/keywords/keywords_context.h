// What keyword naming and delivery reach: the naming mirrors, the installed
// taxonomy handle, the blocking pool the routes run on, the writer and the
// read pool, the write-back switches, the plug-in state, delivery's own
// slice, the rewrite job's state, the Photos slice, and what the file
// write-back needs to write a photo's own files (delivery hands it the
// context below).
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <memory>
#include <type_traits>

#include "core/db/gate.h"
#include "core/keywords/naming.h"
#include "core/support/guarded.h"
#include "core/sync/signal.h"

namespace quillo_core::geo {
class GeoIndex;
}
namespace quillo_core::sync {
class Signal;
}

namespace quillo_tauri::server {

class BlockingPool;
class EventBus;
struct Batches;
struct TaxonomySlot;
struct KeywordDeliveryState;
struct SettingsMirrors;
struct IdentifyState;
struct DetectorSlot;
struct SpeciesSlot;
struct MetadataSyncProgress;
class UnwritableFiles;
struct DecisionLocks;
namespace bridge {
struct PluginState;
}
namespace keyword_rewrite {
class RewriteState;
}
namespace apple_photos {
struct PhotosState;
}

struct KeywordsContext {
    std::shared_ptr<quillo_core::keywords::NamingMirrors> naming;
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<bridge::PluginState> plugin;
    std::shared_ptr<KeywordDeliveryState> keyword_delivery;
    std::shared_ptr<keyword_rewrite::RewriteState> keyword_rewrite;
    std::shared_ptr<apple_photos::PhotosState> photos;
    // The rest of what the file write-back reaches.
    std::shared_ptr<IdentifyState> identify;
    std::shared_ptr<DetectorSlot> detector_slot;
    std::shared_ptr<SpeciesSlot> species;
    std::shared_ptr<quillo_core::Guarded<MetadataSyncProgress>> metadata_sync;
    std::shared_ptr<const quillo_core::geo::GeoIndex> geo_index;
    // Photos whose failed file write was logged, so the catch-up logs it once.
    std::shared_ptr<UnwritableFiles> unwritable_files;
    std::shared_ptr<EventBus> events;
    std::shared_ptr<Batches> batches;
    std::shared_ptr<quillo_core::sync::Signal> journal_writes;
    // One decision at a time per photo, plan to delivery (review/decision_locks.h).
    std::shared_ptr<DecisionLocks> decision_locks;

    KeywordsContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, KeywordsContext>)
    KeywordsContext(const State& s)  // NOLINT(google-explicit-constructor)
        : naming(s.naming),
          taxonomy(s.taxonomy),
          blocking(s.blocking),
          writer(s.writer),
          read_pool(s.read_pool),
          mirrors(s.mirrors),
          plugin(s.plugin),
          keyword_delivery(s.keyword_delivery),
          keyword_rewrite(s.keyword_rewrite),
          photos(s.photos),
          identify(s.identify),
          detector_slot(s.detector_slot),
          species(s.species),
          metadata_sync(s.metadata_sync),
          geo_index(s.geo_index),
          unwritable_files(s.unwritable_files),
          events(s.events),
          batches(s.batches),
          journal_writes(s.journal_writes),
          decision_locks(decision_locks_of(s)) {}

private:
    // Contexts narrower than the server state (the file write-back's) carry
    // no decision locks: they deliver keywords, they decide nothing.
    template <class State>
    static std::shared_ptr<DecisionLocks> decision_locks_of(const State& s) {
        if constexpr (requires { s.decision_locks; })
            return s.decision_locks;
        else
            return nullptr;
    }
};

}  // namespace quillo_tauri::server
