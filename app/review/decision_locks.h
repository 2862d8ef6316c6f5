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
// A batch takes every photo it decides with `photos(image_ids)` and lets
// each one go as soon as that photo's own delivery has returned (or at once
// when it has nothing to deliver), so a decision on one photo waits only
// for the batch's work on that photo, never for the rest of the batch. The
// lock is per photo: photos outside the batch never wait for it. It is taken
// before a database connection or the taxonomy lock and never while holding
// one.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/sync/keyed_locks.h"

namespace quillo_tauri::server {

struct DecisionLocks {
    using Guard = quillo_core::sync::KeyedLocks::Guard;

    Guard photo(std::int64_t image_id) {
        if (on_wait) {
            if (auto free = photos_.try_lock(image_id)) return std::move(*free);
            on_wait(image_id);
        }
        return photos_.lock(image_id);
    }
    Guard photos(std::span<const std::int64_t> image_ids) { return photos_.lock_all(image_ids); }

    quillo_core::sync::KeyedLocks photos_;
    // When set (before any decision runs), called by a single decision that
    // is about to wait for a photo another decision holds: lets a test
    // order two decisions on one photo without timing.
    std::function<void(std::int64_t image_id)> on_wait;
};

}  // namespace quillo_tauri::server
