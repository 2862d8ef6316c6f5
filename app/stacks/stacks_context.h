// What the stacks area reads: the database, the detector threshold, the
// gates its listing holds, the blocking pool and its own slice.
//
// Built from the server state by copying the shared pointers it names.
#pragma once

#include <filesystem>
#include <memory>
#include <type_traits>

#include "core/db/data_gen.h"
#include "core/db/gate.h"

namespace quillo_tauri::server {

class BlockingPool;
struct SettingsMirrors;
struct Gates;
struct StacksState;
struct SpeciesSlot;
struct TaxonomySlot;

struct StacksContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<quillo_core::db::DataGen> data_gen;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<Gates> gates;
    std::shared_ptr<StacksState> stacks;
    // The alignment pass: the species identifier, the taxonomy of the
    // geographic re-ranking and the thumbnails it re-encodes.
    std::shared_ptr<SpeciesSlot> species;
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::filesystem::path thumbnails_dir;

    StacksContext() = default;
    // Implicit on purpose: the whole state converts to this narrower one.
    template <class State>
        requires(!std::is_same_v<State, StacksContext>)
    StacksContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          read_pool(s.read_pool),
          data_gen(s.data_gen),
          blocking(s.blocking),
          mirrors(s.mirrors),
          gates(s.gates),
          stacks(s.stacks),
          species(s.species),
          taxonomy(s.taxonomy),
          thumbnails_dir(s.thumbnails_dir) {}
};

}  // namespace quillo_tauri::server
