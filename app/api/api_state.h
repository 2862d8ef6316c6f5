// The external API's own slice of server state.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/sync/pixel_budget.h"
#include "core/sync/striped_locks.h"

namespace quillo_tauri::server::v1 {

struct ApiState {
    // The installation id as this process answers it, under `mu`. `stored`
    // says whether the database holds it; an id that could not be stored is
    // still kept here, so that every reply of one run carries the same id,
    // and offered to the database again on the next need.
    std::mutex mu;
    std::optional<std::string> install_id;
    bool stored = false;

    // Pushed frames: one frame of a photo at a time from its resolution to
    // its last bookkeeping, and the decoded pixels all frames in flight may
    // hold (four 24-megapixel frames).
    quillo_core::sync::StripedLocks frame_locks{64};
    quillo_core::sync::PixelBudget frame_pixels{4ull * 24'000'000};
};

}  // namespace quillo_tauri::server::v1
