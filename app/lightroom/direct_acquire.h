// The pixels and facts of one catalog photo analysed without Lightroom
// Classic, and the worker threads of a direct catalog run that hand each
// photo to the ingest road.
//
// The pixels come from a ladder of sources: the preview pyramid level
// fitting 1600 pixels, the largest JPEG of the preview file, the photo's
// master file (not for an edited photo, whose master does not show the
// edit, unless small images are skipped), then the small root-pixels image.
// The first frame whose long edge reaches 800 pixels wins; otherwise the
// first of the largest frames found.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/decode/image_source/photo_meta.h"
#include "core/lightroom/photos.h"
#include "core/lightroom/previews.h"

namespace quillo_tauri::server {

struct SourcesContext;

// A frame is good once its long edge reaches this.
inline constexpr std::uint32_t kDirectGoodEdge = 800;
// The preview pyramid level asked for.
inline constexpr std::uint32_t kDirectWantedEdge = 1600;

struct AcquiredPixels {
    std::vector<std::uint8_t> rgba;  // upright 8-bit RGBA rows
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string tag;    // "preview", "master" or "rootpixels"
    std::string label;  // the file read, "lrprev:<uuid>-<digest>.lrprev" or "rootpixels.db:<uuid>-<digest>"
};

// The memory one acquiring thread keeps from one photo to the next: the
// bytes of the preview file it last read, and a pixel buffer (the last
// frame, given back once the photo was analysed) that the next preview is
// decoded into. Without it every photo's frame and file bytes would go back
// to the system when freed and be faulted in, zeroed, for the next photo.
// Each buffer is kept only while it holds at most kKeptBufferBytes, so a
// thread holds at most twice that between photos; on previews of the wanted
// 1600 pixels it holds one frame (6.8 MB at 3:2) and one preview file (a
// few hundred kilobytes).
struct AcquireBuffers {
    static constexpr std::size_t kKeptBufferBytes = std::size_t{16} << 20;

    std::vector<std::uint8_t> file;
    std::vector<std::uint8_t> frame;

    // Keeps `pixels` for the next decode when within the bound and larger
    // than what is kept.
    void give_back(std::vector<std::uint8_t> pixels);
    // Lets go of a file buffer grown past the bound.
    void trim();
};

// Climbs the ladder; none when no source gave a frame.
std::optional<AcquiredPixels> lrcat_acquire_pixels(const std::filesystem::path& companion,
                                                   const std::optional<quillo_core::lrcat::PreviewEntry>& entry,
                                                   const std::optional<std::string>& master_path, bool edited,
                                                   bool skip_small_images);
// The same with a thread's buffers: the preview file is read into
// `buffers.file` and decoded into `buffers.frame`, whose memory the answer
// then holds.
std::optional<AcquiredPixels> lrcat_acquire_pixels(const std::filesystem::path& companion,
                                                   const std::optional<quillo_core::lrcat::PreviewEntry>& entry,
                                                   const std::optional<std::string>& master_path, bool edited,
                                                   bool skip_small_images, AcquireBuffers& buffers);

// The photo's facts as the catalog holds them (no rating, label,
// orientation or serial: the callers add what they need).
quillo_core::image_source::PhotoMeta lrcat_direct_meta(const quillo_core::lrcat::LrcatPhoto& photo,
                                                       const std::optional<std::string>& camera_make);

// What the workers of one run share with it. The run owns every value and
// waits for all workers before reading the counters.
struct DirectWork {
    const SourcesContext& state;
    std::uint64_t run_id = 0;
    const std::vector<quillo_core::lrcat::LrcatPhoto>& photos;  // the photos left to analyse, in plan order
    const quillo_core::lrcat::PreviewIndex& previews;
    std::filesystem::path companion;
    const std::unordered_set<std::int64_t>& edited;
    const std::unordered_map<std::int64_t, std::string>& makers;
    std::string catalog;
    std::int64_t session_id = 0;
    bool skip_small_images = false;
    bool diag_dump = false;
    std::filesystem::path diag_dir;
    std::uint64_t to_analyse = 0;
    // Called as each photo is taken up, when set (tests only).
    std::function<void(const quillo_core::lrcat::LrcatPhoto&)> before_photo;

    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> processed{0};  // starts at the photos already analysed by an earlier attempt
    std::atomic<std::uint64_t> skipped{0};
    std::atomic<std::uint64_t> master_reads{0};
};

// One worker: claims photos one at a time until none is left, the batch is
// cancelled or another batch replaced the run; waits (300 ms polls) while
// the batch is paused. A claimed photo is always finished and counted.
void direct_acquire_worker(DirectWork& work);

}  // namespace quillo_tauri::server
