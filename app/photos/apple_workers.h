// The render workers of a Photos scan: each takes the next planned asset,
// renders it (through the helper child unless told otherwise), falls back
// to a high-quality render in this process when that gave no real
// rendition, gathers its camera facts and hands it to the ingest road. A
// prefetch thread keeps the library's image cache a little ahead of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/analysis/identify_step.h"
#include "app/photos/apple_journal.h"
#include "app/photos/apple_library.h"
#include "app/sources/sources_context.h"
#include "core/decode/image_source/photo_meta.h"

namespace quillo_tauri::server::apple_photos {

// The long side every render of a scan asks for.
inline constexpr std::uint32_t kRenderTarget = 800;

// What one scan shares with its threads. The plan, the facts and the
// settings do not change once the threads start.
struct AppleRun {
    SourcesContext state;
    std::string catalog;
    std::uint64_t seq = 0;
    std::vector<AppleAsset> plan;
    std::map<std::string, quillo_core::image_source::PhotoMeta> meta;  // by local identifier
    std::int64_t session_id = 0;
    std::optional<std::set<std::string>> targets;  // a re-acquisition's photos
    AppleJournal* journal = nullptr;
    std::shared_ptr<AppleImageCache> cache;
    std::uint64_t prefetch_window = 0;
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> processed{0};
    std::atomic<std::uint64_t> prefetched{0};
    // Set when a thread of the run could not start: the others leave.
    std::atomic<bool> stop{false};
};

// Counts a worker in a high-quality render (where iCloud downloads happen)
// for as long as it lives, while the batch is still `seq`'s.
class IcloudWait {
public:
    static IcloudWait begin(const SourcesContext& state, std::uint64_t seq);
    IcloudWait(IcloudWait&& o) noexcept;
    IcloudWait& operator=(IcloudWait&&) = delete;
    ~IcloudWait();

private:
    IcloudWait(SourcesContext state, std::uint64_t seq) : state_(std::move(state)), seq_(seq) {}
    SourcesContext state_;
    std::uint64_t seq_ = 0;
    bool live_ = true;
};

// The prefetch window: a decimal count from 0 to 512, anything else 0.
std::uint64_t apple_prefetch_window(const char* env);
// Renders run in this process only when QUILLO_APPLE_HELPER is exactly "0".
bool apple_render_in_process(const char* env);
// The local ladder is used (in process) only when QUILLO_APPLE_LADDER is exactly "1".
bool apple_ladder_enabled(const char* env);
// A frame whose long side is at least 800 px.
bool is_real_rendition(const Rendered& r);

// The camera facts of an asset: the Photos database's entry when it gives a
// capture date, a camera or a lens (src "db"), else the original's own
// bytes (src "bytes"); then the asset's creation time and position fill
// what is missing.
struct CameraFacts {
    quillo_core::image_source::PhotoMeta meta;
    bool from_db = false;
};
CameraFacts camera_facts(PhotoKitAccess& access, const std::map<std::string, quillo_core::image_source::PhotoMeta>& db,
                         const AppleAsset& asset);

// The 1600 px high-quality render the ingest road asks for when it found
// boxes to identify.
ClassifyFrameProvider apple_hires_fetch(const SourcesContext& state, std::string local_id, std::string lr_id,
                                        std::uint64_t seq);

// One worker's loop and the prefetch loop, on the calling thread. A
// worker's new photos are committed behind it (a scan, not a
// re-acquisition); it settles the last one before it pauses or leaves.
void apple_worker(AppleRun& run);
void apple_prefetch(AppleRun& run);

// Runs the prefetch thread ("apple-help") and `workers` workers
// ("apple-{i}") and joins them all. False when a thread could not start:
// the ones started were stopped and joined.
bool run_apple_workers(AppleRun& run, std::size_t workers);

}  // namespace quillo_tauri::server::apple_photos
