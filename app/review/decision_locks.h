// Decisions on the boxes of one photo are taken one at a time.
//
// A decision is planned from the row as stored before it (which keywords to
// add, which to take off), then stored, then its keyword change is carried
// to the photo. Two decisions on one photo running side by side could both
// plan from the same old row, and deliver in the other order than they were
// stored: A plans, A stores, B plans, B stores, B delivers, A delivers leaves
// A's lineage in the file while the database holds B's species. So every
// decision holds its photo's lock from before planning until its keyword
// delivery has returned:
//
//   auto held = ctx.decision_locks->photo(image_id);   // before any connection
//   plan (reader) -> UPDATE (writer) -> deliver keywords and metadata
//
// A batch takes every photo it decides at once with `photos(image_ids)`
// (each stripe once, in a fixed order, so batches and single decisions never
// deadlock). The lock is taken before a database connection or the taxonomy
// lock and never while holding one.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/sync/striped_locks.h"

namespace quillo_tauri::server {

struct DecisionLocks {
    using Guard = quillo_core::sync::StripedLocks::Guard;

    Guard photo(std::int64_t image_id) {
        if (on_wait) {
            if (auto free = stripes.try_lock(image_id)) return std::move(*free);
            on_wait(image_id);
        }
        return stripes.lock(image_id);
    }
    Guard photos(std::span<const std::int64_t> image_ids) { return stripes.lock_all(image_ids); }

    quillo_core::sync::StripedLocks stripes{64};
    // When set (before any decision runs), called by a single decision that
    // is about to wait for a photo another decision holds: lets a test
    // order two decisions on one photo without timing.
    std::function<void(std::int64_t image_id)> on_wait;
};

}  // namespace quillo_tauri::server
