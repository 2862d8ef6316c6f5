// Deleting stored photos by identifier, with their boxes, and journaling
// each as removed. The common deletion of the scans that retire photos.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::db {
class Connection;
}
namespace quillo_core::sync {
class Signal;
}

namespace quillo_tauri::server {

struct RemovedCounts {
    std::uint64_t images = 0;
    std::uint64_t detections = 0;
};

// Deletes the photos `lr_ids` (identifiers not stored are ignored), their
// detections and the live keyword marks left without a photo, journals one
// "photo_removed" change per deleted photo (raising `journal_writes` once the
// rows are committed) and checkpoints. The caller holds the writer connection
// (and, where a scan says so, the removal gate's exclusive side, taken
// first). The photo rows and their journal rows commit in one transaction
// (the caller's, when it has one open): an error means no photo row was
// deleted. Inside the caller's transaction nothing is checkpointed (the
// caller checkpoints after its commit), and readers are woken through
// `journal_writes` once that transaction commits. The boxes are pruned in
// the same transaction, so an error also leaves every box in place. Every
// identifier is a bound parameter.
quillo_core::Result<RemovedCounts> remove_images_by_lr_ids(quillo_core::db::Connection& conn,
                                                           quillo_core::sync::Signal& journal_writes,
                                                           const std::vector<std::string>& lr_ids);

}  // namespace quillo_tauri::server
