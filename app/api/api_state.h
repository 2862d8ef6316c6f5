// The external API's own slice of server state.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/api/ingest/frame_looks.h"
#include "core/sync/byte_shelf.h"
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
    // The decoded frames' pixel buffers, kept for the next frames once a
    // frame needs no analysis: at most four of up to 32 MiB (an 8-megapixel
    // frame), so a host re-sending unchanged frames does not have every
    // frame's pages zeroed afresh.
    quillo_core::sync::ByteShelf frame_buffers{4, std::size_t{32} << 20};
    // The size and pixel hash of the last 4,096 distinct frames decoded
    // (about 0.5 MB), so a frame re-sent byte for byte is not decoded again
    // unless it must be analysed.
    v1_ingest::FrameLooks frame_looks{4096};
};

}  // namespace quillo_tauri::server::v1
