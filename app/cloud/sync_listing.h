// Brings the local mirror of a cloud catalog up to date: an incremental
// listing from the stored cursor (a full one when there is none), each page
// stored whole in one writer hold (with the pages listed while the last
// store ran), the cursor moved only after a listing that ran to its end with
// every page stored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/cloud/api.h"
#include "core/db/gate.h"

namespace quillo_tauri::server::lrcloud_source {

namespace api = quillo_tauri::lrcloud::api;

struct SyncError {
    // The listing's error; for a page the mirror could not store, a network
    // error carrying the database's text.
    api::ApiError api;
    // The mirror refused a page: the listing itself may be fine.
    bool mirror = false;
};

// After each stored page: the assets listed so far in this sync, the page.
using SyncProgress = std::function<void(std::uint64_t, const std::vector<api::Asset>&)>;

std::expected<void, SyncError> sync_listing(quillo_core::db::WriterDb& writer, const api::Client& client,
                                            const std::string& catalog_id, const api::CancelCheck& cancel,
                                            const SyncProgress& progress);

}  // namespace quillo_tauri::server::lrcloud_source
