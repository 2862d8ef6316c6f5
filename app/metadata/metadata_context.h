// What the file write-back reaches: the writer connection, the write-back
// switches, the Lightroom Classic plug-in's last contact (whether a photo
// can be written through it now), the naming mirrors, the taxonomy, the
// loaded models' descriptions for the analysis block, where a written file
// is announced (the change journal's signal, the window's event bus); and,
// for photos of Lightroom Classic catalogs, the plug-in's queue and the
// controller their writes are handed to; for Photos-library photos, the
// Photos keyword queue and keyword delivery's slice.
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

namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

class BlockingPool;
struct Batches;
struct SettingsMirrors;
struct IdentifyState;
struct TaxonomySlot;
struct DetectorSlot;
struct SpeciesSlot;
struct MetadataSyncProgress;
class UnwritableFiles;
class EventBus;
struct KeywordDeliveryState;
namespace bridge {
struct PluginState;
}
namespace apple_photos {
struct PhotosState;
}
namespace keyword_rewrite {
class RewriteState;
}

struct MetadataContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<SettingsMirrors> mirrors;
    // The catalog the plug-in last reported and when it was last heard.
    std::shared_ptr<IdentifyState> identify;
    std::shared_ptr<quillo_core::keywords::NamingMirrors> naming;
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::shared_ptr<DetectorSlot> detector_slot;
    std::shared_ptr<SpeciesSlot> species;
    // The metadata sync's progress and the country index it fills countries from.
    std::shared_ptr<quillo_core::Guarded<MetadataSyncProgress>> metadata_sync;
    std::shared_ptr<const quillo_core::geo::GeoIndex> geo_index;
    // Photos whose failed file write was logged, so the catch-up logs it once.
    std::shared_ptr<UnwritableFiles> unwritable_files;
    std::shared_ptr<EventBus> events;
    // The plug-in's queue and the Lightroom Classic controller.
    std::shared_ptr<bridge::PluginState> plugin;
    std::shared_ptr<Batches> batches;
    // The Photos keyword queue and keyword delivery's own slice.
    std::shared_ptr<apple_photos::PhotosState> photos;
    std::shared_ptr<KeywordDeliveryState> keyword_delivery;
    // Handed on with the keyword delivery of Photos photos.
    std::shared_ptr<keyword_rewrite::RewriteState> keyword_rewrite;
    std::shared_ptr<quillo_core::sync::Signal> journal_writes;

    MetadataContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, MetadataContext>)
    MetadataContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          read_pool(s.read_pool),
          blocking(s.blocking),
          mirrors(s.mirrors),
          identify(s.identify),
          naming(s.naming),
          taxonomy(s.taxonomy),
          detector_slot(s.detector_slot),
          species(s.species),
          metadata_sync(s.metadata_sync),
          geo_index(s.geo_index),
          unwritable_files(s.unwritable_files),
          events(s.events),
          plugin(s.plugin),
          batches(s.batches),
          photos(s.photos),
          keyword_delivery(s.keyword_delivery),
          keyword_rewrite(s.keyword_rewrite),
          journal_writes(s.journal_writes) {}
};

}  // namespace quillo_tauri::server
