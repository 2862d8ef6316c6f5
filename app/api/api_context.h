// What the external API's routes use.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <memory>
#include <type_traits>

#include "core/db/gate.h"

namespace quillo_core::sync {
class Signal;
}
namespace quillo_core::keywords {
struct NamingMirrors;
}

namespace quillo_tauri::server {

class BlockingPool;
struct Batches;
struct DetectorSlot;
struct SpeciesSlot;
struct TaxonomySlot;
struct SettingsMirrors;

namespace v1 {

struct ApiState;

struct ApiContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<quillo_core::sync::Signal> journal_writes;
    std::shared_ptr<DetectorSlot> detector_slot;
    std::shared_ptr<SpeciesSlot> species;
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::shared_ptr<SettingsMirrors> mirrors;
    // The naming language and its further languages, for photo documents.
    std::shared_ptr<quillo_core::keywords::NamingMirrors> naming;
    std::shared_ptr<ApiState> api;
    // Read only to hold analysis runs back while an application batch runs.
    std::shared_ptr<Batches> batches;

    ApiContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, ApiContext>)
    ApiContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          read_pool(s.read_pool),
          blocking(s.blocking),
          journal_writes(s.journal_writes),
          detector_slot(s.detector_slot),
          species(s.species),
          taxonomy(s.taxonomy),
          mirrors(s.mirrors),
          naming(s.naming),
          api(s.api),
          batches(s.batches) {}
};

}  // namespace v1

}  // namespace quillo_tauri::server
