// The locks that order whole-collection work against each other.
#pragma once

#include <cstddef>

#include "app/runtime/removal_progress.h"
#include "core/support/guarded.h"
#include "core/sync/fair_rw_lock.h"
#include "core/sync/semaphore.h"

namespace quillo_tauri::server {

// The gates that order whole-collection work against each other.
struct Gates {
    // Exclusive for removals of photos and sources; shared by readers of
    // aggregates across photos. Taken before the writer lock.
    quillo_core::sync::FairRwLock removal_gate;
    // Shared by classification; exclusive for source scans and refreshes.
    quillo_core::sync::FairRwLock analysis_gate;
    // Bounds the heavy read queries that run at once.
    quillo_core::sync::Semaphore read_permits;
    // The removal of a whole source in progress, which holds `removal_gate`.
    quillo_core::Guarded<RemovalProgress> removal_progress;

    explicit Gates(std::size_t read_permit_count) : read_permits(read_permit_count) {}
};

}  // namespace quillo_tauri::server
