// What the taxonomy area reaches: the installed taxonomy handle, the writer
// connection (species lists, the keyword thesaurus), a read pool, the
// blocking pool the thesaurus routes run on, and the naming settings.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <filesystem>
#include <memory>
#include <type_traits>

#include "core/db/gate.h"

namespace quillo_core::keywords {
struct NamingMirrors;
}

namespace quillo_tauri::server {

class BlockingPool;
struct TaxonomySlot;

struct TaxonomyContext {
    std::shared_ptr<quillo_core::db::WriterDb> writer;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<quillo_core::keywords::NamingMirrors> naming;
    // The data folder (database, caches): never read as a keyword file.
    std::filesystem::path data_dir;

    TaxonomyContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, TaxonomyContext>)
    TaxonomyContext(const State& s)  // NOLINT(google-explicit-constructor)
        : writer(s.writer), read_pool(s.read_pool), taxonomy(s.taxonomy), blocking(s.blocking), naming(s.naming) {
        if constexpr (requires { s.data_dir; }) data_dir = s.data_dir;
    }
};

}  // namespace quillo_tauri::server
