// What the keyword routes reach: the naming mirrors, the installed taxonomy
// handle and the blocking pool their handlers run on.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <memory>
#include <type_traits>

#include "core/keywords/naming.h"

namespace quillo_tauri::server {

class BlockingPool;
struct TaxonomySlot;

struct KeywordsContext {
    std::shared_ptr<quillo_core::keywords::NamingMirrors> naming;
    std::shared_ptr<TaxonomySlot> taxonomy;
    std::shared_ptr<BlockingPool> blocking;

    KeywordsContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, KeywordsContext>)
    KeywordsContext(const State& s)  // NOLINT(google-explicit-constructor)
        : naming(s.naming), taxonomy(s.taxonomy), blocking(s.blocking) {}
};

}  // namespace quillo_tauri::server
