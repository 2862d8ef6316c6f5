// What the Photos services reach: the Photos slice.
//
// The members carry the names the server state gives them, so a larger
// context (or the whole state, at the composition root) converts to this one
// by copying the shared pointers it holds.
#pragma once

#include <memory>
#include <type_traits>

namespace quillo_tauri::server::apple_photos {

struct PhotosState;

struct PhotosContext {
    std::shared_ptr<PhotosState> photos;

    PhotosContext() = default;
    // Implicit on purpose: a caller hands its own context, or the whole state,
    // where this narrower one is asked for.
    template <class State>
        requires(!std::is_same_v<State, PhotosContext>)
    PhotosContext(const State& s)  // NOLINT(google-explicit-constructor)
        : photos(s.photos) {}
};

}  // namespace quillo_tauri::server::apple_photos
