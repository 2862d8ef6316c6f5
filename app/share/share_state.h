// What the sharing routes use: the writer (for the settings they keep),
// the read pool and its permits, the species numbers shown beside species
// names and the thumbnails folder.
//
// The members carry the names the server state gives them, so the whole
// state converts to this slice by copying the shared pointers it holds.
#pragma once

#include <filesystem>
#include <memory>
#include <type_traits>

#include "core/db/gate.h"

namespace quillo_tauri::server {

class BlockingPool;
struct Gates;
namespace images {
struct ImagesState;
}
namespace bridge {
struct PluginState;
}
struct SpeciesSlot;
namespace detections {
class SpeciesNumbers;
}

struct ShareState {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<Gates> gates;
    std::shared_ptr<SpeciesSlot> species;
    std::shared_ptr<detections::SpeciesNumbers> species_numbers;
    std::filesystem::path thumbnails_dir;
    // The PhotoLab cache roots in use, and the catalog the plug-in reported.
    std::shared_ptr<images::ImagesState> images;
    std::shared_ptr<bridge::PluginState> plugin;
    // Where the rating answer is posted from.
    std::shared_ptr<BlockingPool> blocking;

    ShareState() = default;
    template <class State>
        requires(!std::is_same_v<State, ShareState>)
    ShareState(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer),
          read_pool(s.read_pool), gates(s.gates), species(s.species), species_numbers(s.species_numbers),
          thumbnails_dir(s.thumbnails_dir),
          images(s.images),
          plugin(s.plugin),
          blocking(s.blocking) {}
};

}  // namespace quillo_tauri::server
