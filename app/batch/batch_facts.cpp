/*
 * Copies facts of the active batch out from under its lock, so callers keep no reference into the
 * guarded state.
 */
#include "app/batch/batch_facts.h"

#include <string>

#include "app/batch/batch_state.h"

namespace quillo_tauri::server {

bool batch_running(const Batches& batches) {
    return batches.batch.with([](const BatchState& b) { return b.status == BatchStatus::running; });
}

PerfSnapshot perf_snapshot_of(const Batches& batches) {
    return batches.batch.with([](const BatchState& b) {
        PerfSnapshot s;
        s.batch = b.name;
        s.status = std::string(status_name(b.status));
        // Only the presence of a halt text is passed on, not the text itself.
        s.halted = !b.halted.empty();
        s.done = b.done;
        s.total = b.total;
        s.master_reads = b.master_reads;
        s.icloud_fetches = b.icloud_fetches;
        return s;
    });
}

}  // namespace quillo_tauri::server
