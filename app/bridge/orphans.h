// Photos stored for a Lightroom Classic catalog that the catalog file no
// longer holds: GET /orphans lists them, POST /orphans/remove deletes them
// with their boxes, journal rows and cached images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/sources/photo_removal.h"
#include "app/sources/sources_context.h"
#include "core/store/source_photos.h"
#include "core/support/error.h"

namespace quillo_core::db {
class Connection;
}

namespace quillo_tauri::server::bridge {

struct Orphan {
    std::string lr_id;
    std::optional<std::string> lr_path;
    std::int64_t detections = 0;

    // {"lrId", "lrPath", "filename", "detections"}; the file name is the
    // last component of the path, null without a path.
    nlohmann::json to_json() const;
};

enum class OrphanRefusal {
    // No path stored, a file that does not open or read completely, or one
    // that holds no photo id.
    not_readable,
    // The file shares no photo id with the photos stored for the source:
    // most likely another catalog relinked under this name.
    unrelated,
};

struct OrphanScan {
    std::optional<OrphanRefusal> refused;
    std::vector<Orphan> orphans;  // in the database's order
};

// The orphans of `catalog`, on the connection the caller holds (a reader
// for a listing; the writer for a removal, so the stored photos cannot
// change meanwhile). The catalog file is read immutable on a thread of its
// own while the stored ids are read, its ids once into a hash set; a read
// that stops short or skips a row refuses rather than turn the unread
// photos into orphans.
OrphanScan compute_orphans(quillo_core::db::Connection& conn, const std::string& catalog);

// How the stored photo ids of a source are read for the comparison: the
// store's `each_source_photo_id` in the program.
using StoredIdReader = std::function<quillo_core::Result<>(
    quillo_core::db::Connection&, std::string_view catalog,
    const std::function<void(std::span<const quillo_core::store::SourcePhotoId>)>&)>;
// The same, reading the stored ids with `read_stored`. What it throws
// reaches the caller once the catalog file's reader has ended.
OrphanScan compute_orphans(quillo_core::db::Connection& conn, const std::string& catalog,
                           const StoredIdReader& read_stored);

// Deletes the photos `lr_ids` with their boxes and journal rows (one
// transaction) and the boxes left without a photo, then checkpoints; the
// error reads "delete orphan images: " and the cause.
quillo_core::Result<RemovedCounts> remove_orphan_rows(quillo_core::db::Connection& conn,
                                                      quillo_core::sync::Signal& journal_writes,
                                                      const std::vector<std::string>& lr_ids);

// The file phase of a removal: deletes the thumbnail and display files of
// `lr_ids` (missing or undeletable files are left without report) and calls
// `progress(i)` after the item at index i when i is a multiple of 32.
void remove_orphan_files(const std::filesystem::path& thumbnails_dir, const std::vector<std::string>& lr_ids,
                         const std::function<void(std::uint64_t done)>& progress);

// GET /orphans?catalog=.
nlohmann::json handle_orphans(const SourcesContext& state, const std::optional<std::string>& catalog);

// POST /orphans/remove {"catalog"}. Blocking. The progress it publishes is
// reset on every way out; a throw during the database phase answers
// `ok` false with "orphan removal failed: " and its message.
nlohmann::json handle_orphans_remove(const SourcesContext& state, const std::string& catalog);
// The same, reading the stored ids with `read_stored`.
nlohmann::json handle_orphans_remove(const SourcesContext& state, const std::string& catalog,
                                     const StoredIdReader& read_stored);

void register_orphan_routes(Router& router, const SourcesContext& state);

}  // namespace quillo_tauri::server::bridge
