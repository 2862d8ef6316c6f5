// Keyword-lineage edits of JPEG files postponed on the calling thread, so
// that a worker changing one file's keywords several times in a row
// rewrites the file once.
//
// The list belongs to the thread: it needs no lock, and what one thread
// defers no other thread ever sees. A thread that never started deferring
// defers nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillo_core::metadata_sync {

struct DeferredLineage {
    std::filesystem::path path;
    // The keyword path, one name per level.
    std::vector<std::string> lineage;
    // The root under which a removal is confined.
    std::string root;
    // True to add the lineage, false to remove it.
    bool add = true;
    bool operator==(const DeferredLineage&) const = default;
};

// The calling thread defers from now on, with an empty list: edits left
// from before are dropped.
void start_deferring();

// Appends a copy of the edit when the calling thread is deferring (true);
// otherwise stores nothing (false) and the caller writes the file at once.
bool defer_lineage(const std::filesystem::path& path, const std::vector<std::string>& lineage, bool add,
                   const std::string& root);

// The deferred edits of one file (paths compared component by component),
// taken out of the thread's list in the order they were deferred; the other
// files' edits stay. Empty when the thread is not deferring.
std::vector<DeferredLineage> take_deferred(const std::filesystem::path& path);

// Ends the calling thread's deferring: the edits still deferred, in order,
// for the caller to write now (write_lineage_now). Empty when the thread
// was not deferring.
std::vector<DeferredLineage> stop_deferring();

}  // namespace quillo_core::metadata_sync
