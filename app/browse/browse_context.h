// What the browsing routes read: both read pools, the gates they hold, the
// detector threshold, the thumbnails folder and the species numbers; the
// data generation and the answers kept for it.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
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
struct SpeciesSlot;
namespace detections {
class SpeciesNumbers;
}

namespace browse {
struct BrowseAnswers;
}

struct BrowseContext {
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    // Narrowed queries and short id lists, kept apart from broad browses.
    std::shared_ptr<quillo_core::db::ReadPool> interactive_pool;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<Gates> gates;
    std::filesystem::path thumbnails_dir;
    // The species numbers are rebuilt from the loaded species model.
    std::shared_ptr<SpeciesSlot> species;
    std::shared_ptr<detections::SpeciesNumbers> species_numbers;
    std::shared_ptr<quillo_core::db::DataGen> data_gen;
    // None means every ask is read anew.
    std::shared_ptr<browse::BrowseAnswers> answers;

    BrowseContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, BrowseContext>)
    BrowseContext(const State& s)  // NOLINT(google-explicit-constructor)
        : read_pool(s.read_pool),
          interactive_pool(s.interactive_pool),
          blocking(s.blocking),
          mirrors(s.mirrors),
          gates(s.gates),
          thumbnails_dir(s.thumbnails_dir),
          species(s.species),
          species_numbers(s.species_numbers),
          data_gen(s.data_gen),
          answers(s.browse_answers) {}
};

}  // namespace quillo_tauri::server
