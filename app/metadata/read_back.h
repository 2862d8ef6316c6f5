// Re-reading many photos' own metadata from their files for the metadata
// refresh batch: the EXIF facts, the cull signals of the sidecar and the
// embedded XMP, and the sidecar's GPS position. A few workers share the list.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <span>
#include <string>

#include "app/metadata/source_metadata.h"
#include "core/db/duckdb.h"
#include "core/support/guarded.h"

namespace quillo_tauri::server {

// One photo to read: its identifier and its file.
struct ReadBackItem {
    std::string lr_id;
    std::string path;
};

// What the workers found, by photo.
using ReadBackResults = quillo_core::Guarded<std::map<std::string, SourceFacts>>;

// One worker: takes the next item from `next` until the list is exhausted.
// A photo whose file cannot be stat-ed or read has no entry; the sidecar's
// rating and label win over the file's, and its GPS over the EXIF position.
void read_back_worker(std::span<const ReadBackItem> items, std::atomic<std::size_t>& next, ReadBackResults& out);

// Runs `workers` workers (at least one) over `items` and joins them.
std::map<std::string, SourceFacts> read_back_photos(std::span<const ReadBackItem> items, std::size_t workers);

// The same with as many workers as the `scan_workers` setting asks for.
std::map<std::string, SourceFacts> read_back_photos(quillo_core::db::Connection& conn,
                                                    std::span<const ReadBackItem> items);

}  // namespace quillo_tauri::server
