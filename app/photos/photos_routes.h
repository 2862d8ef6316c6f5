// The Photos library's debug routes: access status, the database reader
// check, the out-of-process probe and the measuring kit.
#pragma once

#include <chrono>
#include <memory>
#include <type_traits>

#include "app/http/router.h"

namespace quillo_core::db {
class ReadPool;
}

namespace quillo_tauri::server {

class BlockingPool;
struct SettingsMirrors;
struct DetectorSlot;

namespace apple_photos {

struct PhotosState;

struct PhotosRoutesContext {
    std::shared_ptr<PhotosState> photos;
    std::shared_ptr<quillo_core::db::ReadPool> read_pool;
    std::shared_ptr<BlockingPool> blocking;
    std::shared_ptr<SettingsMirrors> mirrors;
    std::shared_ptr<DetectorSlot> detector_slot;

    PhotosRoutesContext() = default;
    template <class State>
        requires(!std::is_same_v<State, PhotosRoutesContext>)
    PhotosRoutesContext(const State& s)  // NOLINT(google-explicit-constructor)
        : photos(s.photos),
          read_pool(s.read_pool),
          blocking(s.blocking),
          mirrors(s.mirrors),
          detector_slot(s.detector_slot) {}
};

// How long the out-of-process probe waits for its child before killing it.
inline constexpr std::chrono::seconds kProbeChildWait{60};

void register_routes(Router& router, const PhotosRoutesContext& state);

}  // namespace apple_photos
}  // namespace quillo_tauri::server
