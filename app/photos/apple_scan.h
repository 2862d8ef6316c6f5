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
#include <vector>

#include "app/batch/batch_state.h"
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

// The scan's reading of the prefetch window, exposed for the start line.
std::uint64_t apple_scan_prefetch_window();

}  // namespace quillo_tauri::server::apple_photos
