/*
 * Each thread holds an optional list of lineage edits: an engaged optional means the thread is
 * deferring, even while the list is empty. Edits are appended in order, pulled out file by file,
 * and the rest is handed back when deferring ends.
 */
#include "core/metadata/metadata_sync/deferred_lineages.h"

#include <optional>

namespace quillo_core::metadata_sync {

namespace {

// Absent: this thread is not deferring.
thread_local std::optional<std::vector<DeferredLineage>> t_deferred;

}  // namespace

void start_deferring() { t_deferred.emplace(); }

bool defer_lineage(const std::filesystem::path& path, const std::vector<std::string>& lineage, bool add,
                   const std::string& root) {
    if (!t_deferred) return false;
    t_deferred->push_back({path, lineage, root, add});
    return true;
}

std::vector<DeferredLineage> take_deferred(const std::filesystem::path& path) {
    std::vector<DeferredLineage> taken;
    if (!t_deferred) return taken;
    std::vector<DeferredLineage> kept;
    for (DeferredLineage& d : *t_deferred) (d.path == path ? taken : kept).push_back(std::move(d));
    *t_deferred = std::move(kept);
    return taken;
}

std::vector<DeferredLineage> stop_deferring() {
    std::vector<DeferredLineage> left;
    if (t_deferred) left = std::move(*t_deferred);
    // Moving the vector out leaves the optional engaged, so without this reset the thread would go
    // on deferring.
    t_deferred.reset();
    return left;
}

}  // namespace quillo_core::metadata_sync
