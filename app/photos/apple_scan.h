// The scan batch of the Photos library source: lists the library (or the
// source's albums, or the photos to re-acquire), compares it with the
// photos stored for the catalog, retires the photos that left the library
// when the listing is trustworthy, recovers the crash journal, and lets the
// render workers analyse what is new or changed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/batch/batch_state.h"
#include "app/photos/apple_library.h"
#include "app/sources/sources_context.h"

namespace quillo_tauri::server::apple_photos {

// The run of dispatched batch `seq` on the calling thread; returns once the
// batch is settled or another batch took over. Without albums and targets
// it is a full scan, the only kind that retires photos.
void run_apple_scan_with(const SourcesContext& state, std::uint64_t seq, std::string catalog, Albums albums,
                         std::optional<std::set<std::string>> targets);

// Starts the scan of batch `seq` on the blocking pool and returns at once.
void spawn_apple_scan(const SourcesContext& state, std::uint64_t seq, const std::string& catalog,
                      const Albums& albums);

// Registers the runners of `AppleScan` and `ReacquireApple` batches.
void register_apple_scan_runners(const SourcesContext& state);

// The identifiers among `ids` whose original is not on this machine at 480 px
// or more; none when no Photos database knows them.
std::optional<std::set<std::string>> apple_cloud_only(std::span<const std::string> ids);

// Why a full scan must not retire `lost` of its `known` photos, or none
// when it may: the listing came back empty, the access is not full (a
// limited listing holds only the photos the user shared), or it lost half
// or more of at least 10.
std::optional<std::string> implausible_retirement(int access_status, std::size_t listed, std::size_t lost,
                                                  std::size_t known);

// The stored photos of a catalog by lr_id, each with its file_mtime (0
// without one) and whether the listing being planned holds it. Held flat
// (the identifiers in one text, an open-addressed index over them): a
// library holds hundreds of thousands of photos and every rescan looks each
// one up, where a node per photo costs an allocation and cache misses.
class KnownPhotos {
public:
    // Adds a photo; a repeated lr_id keeps its first entry.
    void add(std::string_view lr_id, std::int64_t mtime);
    std::size_t size() const { return mtime_.size(); }
    bool empty() const { return mtime_.empty(); }
    // The entry of `lr_id`, or none.
    std::optional<std::size_t> find(std::string_view lr_id) const;
    std::int64_t mtime(std::size_t entry) const { return mtime_[entry]; }
    void mark_listed(std::size_t entry) { listed_[entry] = 1; }
    // The photos no listing marked, sorted.
    std::vector<std::string> unlisted() const;

private:
    std::string_view id(std::size_t entry) const;
    void grow();

    std::string text_;
    std::vector<std::size_t> start_;  // of each entry's lr_id in text_; one more at the end
    std::vector<std::int64_t> mtime_;
    std::vector<char> listed_;
    // Per slot: the hash's high half and entry + 1 (0 for an empty slot).
    std::vector<std::uint64_t> slots_;
};

// The stored photos of `catalog` read on `conn`; an error when they cannot
// be read.
quillo_core::Result<KnownPhotos> read_known_photos(quillo_core::db::Connection& conn, const std::string& catalog);

// The assets of `listing` to analyse, in listing order: new ones and ones
// modified since they were stored; every listed one when the scan is
// targeted. Marks in `known` the stored photos the listing holds.
std::vector<AppleAsset> plan_rescan(std::vector<AppleAsset> listing, KnownPhotos& known, bool targeted);

// The scan's reading of the prefetch window, exposed for the start line.
std::uint64_t apple_scan_prefetch_window();

}  // namespace quillo_tauri::server::apple_photos
