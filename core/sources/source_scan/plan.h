// The folder scan plan: what to do with every photo a walk found and every
// photo already held for the source. New files are ingested, files moved or
// renamed are followed without a new analysis, photos whose file or sidecars
// changed are re-read, unchanged photos are left alone and photos whose file
// is gone are retired. A photo's identifier survives moves and edits; a
// camera's RAW+JPEG pair is one photo; a photo is never retired because its
// path could not be read; a file first dropped onto the application and
// later found inside a folder source is handed over with its analysis.
//
// Everything here is a pure function over lists, except `adopt_dropped`,
// which writes to the database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db/duckdb.h"
#include "core/sources/source_scan/walk.h"

namespace quillo_core::source_scan {

// A photo already held for the source, read with
//   SELECT lr_id, COALESCE(lr_path,''), COALESCE(file_mtime,0),
//          COALESCE(file_size,0), COALESCE(file_ino,0), sidecar_sig, dop_sig,
//          COALESCE(dxo_pending, FALSE) FROM images WHERE catalog = ?
struct KnownFile {
    std::string lr_id;
    std::string path;                       // empty when unknown
    std::optional<std::string> sidecar_sig;  // NULL column: none
    std::optional<std::string> dop_sig;
    std::uint64_t mtime = 0;
    std::uint64_t size = 0;
    std::uint64_t ino = 0;
    bool dxo_pending = false;
    bool operator==(const KnownFile&) const = default;
};

// Reads the KnownFile rows of one query result row in the column order
// above (the text columns may be NULL; the numbers read as unsigned).
KnownFile known_file_of(const db::Row& row);

// A file to ingest. The identifier is new, or after `plan_rescan_full` the
// known one.
struct IngestItem {
    std::string lr_id;
    std::string path;
    std::string rel_dir;
    std::uint64_t mtime = 0;
    std::uint64_t size = 0;
    std::uint64_t ino = 0;
    bool operator==(const IngestItem&) const = default;
};

// A known photo whose file now lies elsewhere: the known identifier with the
// file at its new place.
struct MoveItem {
    std::string lr_id;
    std::string path;
    std::string rel_dir;
    std::uint64_t mtime = 0;
    std::uint64_t size = 0;
    std::uint64_t ino = 0;
    bool operator==(const MoveItem&) const = default;
};

// A known photo to re-read.
struct RefreshItem {
    std::string lr_id;
    std::string path;
    std::string rel_dir;
    std::string sidecar_sig;  // of the XMP sidecar as walked
    std::string dop_sig;      // of the .dop sidecar as walked
    std::uint64_t mtime = 0;
    std::uint64_t size = 0;
    std::uint64_t ino = 0;      // walked inode, or the known one when the walk gave 0
    bool file_changed = false;  // the file's own mtime or size changed
    bool dop_changed = false;
    bool operator==(const RefreshItem&) const = default;
};

struct ScanPlan {
    std::vector<IngestItem> ingest;   // walk order
    std::vector<MoveItem> moves;      // walk order
    std::vector<std::string> retire;  // order of the known list
    std::vector<RefreshItem> refresh;  // walk order
    std::vector<std::pair<std::string, std::uint64_t>> ino_backfill;  // (lr_id, walked inode)
    std::uint64_t unchanged = 0;
};

// From the path of a RAW file of a new RAW+JPEG pair to the JPEG set aside
// for it, ingested in its place when the RAW cannot be decoded.
using Fallbacks = std::unordered_map<std::string, ScannedFile>;

struct CollapsedWalk {
    std::vector<ScannedFile> files;  // what remains, in walk order
    Fallbacks fallbacks;
};

// A sidecar signature: "mtime:size" in decimal, or "absent" without a stat.
// The same text is stored in images.sidecar_sig and images.dop_sig by every
// writer of those columns.
std::string sidecar_sig_of(const std::optional<SidecarStat>& stat);
std::string sidecar_sig_of(const std::optional<FileStat>& stat);
std::string sidecar_sig_of(std::nullopt_t);

// The IngestItem of a walked file, with a new folder identifier
// (`new_folder_lr_id` of its rel_dir, path, ino, mtime, size).
IngestItem ingest_of(const ScannedFile& s);
// The same for the JPEG of a pair whose RAW could not be decoded.
IngestItem companion_ingest(const ScannedFile& jpeg);

// Whether the .dop sidecar of a known photo counts as changed against the
// walked file: always while an edit is pending rendering; else when the
// stored signature differs from the walked one (a NULL signature counts as
// changed only when a .dop is now found).
bool dop_changed(const KnownFile& k, const ScannedFile& s);

RefreshItem refresh_of(const KnownFile& k, const ScannedFile& s, bool file_changed);

// Sets aside the duplicate halves of RAW+JPEG pairs (same folder, same stem
// under full Unicode lower-casing). In a new pair the JPEGs are set aside
// and the smallest-path JPEG becomes the fallback of the smallest-path RAW;
// in a pair with a known member, every member not known is set aside.
// Takes the walked list by value: pass it with std::move to avoid a copy.
CollapsedWalk collapse_raw_jpeg_pairs(const std::vector<KnownFile>& known, std::vector<ScannedFile> walked);

// The ordinary rescan.
ScanPlan plan_scan(const std::vector<KnownFile>& known, const std::vector<ScannedFile>& walked);
// The full re-read: every walked file is ingested again, keeping the
// identifier of each known photo recognised by path or inode.
ScanPlan plan_rescan_full(const std::vector<KnownFile>& known, const std::vector<ScannedFile>& walked);

// Removes from `plan.retire` the photos at or under an unreadable path;
// gives how many were removed.
std::size_t hold_unreadable_retires(ScanPlan& plan, const std::vector<KnownFile>& known,
                                    const std::vector<UnreadablePath>& unreadable);

// Runs one short step on the writer connection under the writer lock. The
// scan passes a function that takes `WriterDb::lock()` for the duration of
// the call and hands the step the guarded connection.
using WithWriter = std::function<void(const std::function<void(db::Connection&)>& step)>;

// Hands over to the folder source `source` the ingest items that are
// independent (dropped) files already held at the same path, and leaves only
// the others in `ingest`. An adopted photo keeps its identifier and its
// detections; it and its boxes leave their drop session for `session_id`
// (the scan's session of this source) or for no session, so that removing
// the old drop session never deletes a photo that now belongs to a folder.
// Each adoption counts in `adopted`; an adopted file whose mtime or size
// changed gets a RefreshItem in `refresh`. A failed hand-over leaves the
// item to be ingested as a new photo.
void adopt_dropped(std::vector<IngestItem>& ingest,
                   const std::unordered_map<std::string, KnownFile>& independent_by_path,
                   const WithWriter& with_writer, const std::string& source,
                   std::optional<std::int64_t> session_id, std::uint64_t& adopted,
                   std::vector<RefreshItem>& refresh);

}  // namespace quillo_core::source_scan
