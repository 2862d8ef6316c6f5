// What the models area reads and writes: the loaded engines and their pending
// updates.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <filesystem>
#include <memory>
#include <type_traits>

#include "core/db/gate.h"

namespace quillo_tauri::server {

// The application writes the core database layer (connections, the gate) as `db::`.
namespace db = quillo_core::db;

struct SpeciesSlot;
struct DetectorSlot;
struct SettingsMirrors;
class BlockingPool;

struct ModelsContext {
    std::shared_ptr<SpeciesSlot> species;
    std::shared_ptr<DetectorSlot> detector_slot;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<BlockingPool> blocking;
    std::filesystem::path data_dir;

    ModelsContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, ModelsContext>)
    ModelsContext(const State& s)  // NOLINT(google-explicit-constructor)
        : species(s.species),
          detector_slot(s.detector_slot),
          mirrors(s.mirrors),
          blocking(s.blocking),
          data_dir(s.data_dir) {}
};

}  // namespace quillo_tauri::server
