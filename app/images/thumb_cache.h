// The on-disk JPEG cache of every photo: the thumbnail (shorter side at most
// 800), the display JPEG (long edge at most `thumbnail_size`) and the
// extra-small JPEG (long edge at most 96), all named from the photo's
// `lr_id`; the version columns the interface keys its image URLs on; the
// in-memory store of JPEGs pushed by the Lightroom Classic plug-in; and the
// JPEG helpers every cache writer uses.
//
// Failures are none, false or 0: the caller decides what to say.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/support/error.h"
#include "core/support/guarded.h"
#include "core/decode/image_source.h"

namespace quillo_core::db {
class Connection;
}
namespace quillo_core::inference {
struct RgbaImage;
}

namespace quillo_tauri::server::images {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------ key and paths

// The file-name key of a photo. Unicode letters, digits and "-" are kept;
// ":" becomes "_" (so the usual "fp:…", "lc:…" keys are what they always
// were); every other byte becomes "~" and two upper-case hex digits. The
// mapping is one to one, so "a:b" and "a/b" never share cache files, and no
// key can name "." or ".." or hold a path separator.
std::string cache_key(std::string_view lr_id);

// <root>[/display]/<b1>/<b2>/<key>.jpg with the two bucket folders taken
// from bytes 0-1 and 2-3 of the key ("__" when short or inside a character).
fs::path thumb_path_for(const fs::path& root, std::string_view key, bool display);
fs::path xs_path_for(const fs::path& root, std::string_view key);

// The thumbnail to read: the cache path when it exists or nothing is
// stored; else the stored path (absolute, or under the root); else that
// path re-rooted under the current cache root. Always answers a path.
fs::path thumb_read_path(const fs::path& root, std::string_view lr_id, std::optional<std::string_view> stored);

// The photo's thumbnail at its cache path, read and decoded to RGBA by the
// detector's decoder (the pixels every quality pass scores); the error says
// whether the read or the decode failed.
quillo_core::Result<quillo_core::inference::RgbaImage> decode_cached_thumb(const fs::path& root,
                                                                           std::string_view lr_id);

// ------------------------------------------------------------ versions

struct ThumbVersions {
    std::uint64_t thumb = 0;
    std::uint64_t display = 0;
};
// Modification times in whole seconds of the thumbnail and display files; 0
// when missing or unreadable.
ThumbVersions thumb_versions(const fs::path& root, std::string_view lr_id);

// Seconds since the Unix epoch now, 0 when the clock reads earlier.
std::int64_t unix_now_secs();

// Stores the version of the photo's thumbnail, or of its display image
// when `display`. The checked form is for writers that publish their file
// only once the version is stored; the other ignores a failure.
quillo_core::Result<> record_thumb_version(quillo_core::db::Connection& conn, std::string_view lr_id, bool display,
                                           std::int64_t version);
void stamp_thumb_version(quillo_core::db::Connection& conn, std::string_view lr_id, bool display,
                         std::int64_t version);

// One-shot backfill of both version columns from the files, remembered by
// the setting "thumb_versions_backfilled". Returns the rows processed.
std::size_t backfill_thumb_versions(quillo_core::db::Connection& conn, const fs::path& root);

// ------------------------------------------------------------ HiresStore

// The latest high-resolution JPEGs pushed by the plug-in, at most 24 photos,
// evicted oldest first. Re-storing a key replaces its bytes in place. Not
// locked itself: it lives behind a Guarded in the server state.
class HiresStore {
public:
    static constexpr std::size_t kCapacity = 24;

    std::optional<Bytes> get(std::string_view key) const;
    void insert(std::string key, Bytes bytes);
    // Takes the entry out; true when it was there.
    bool remove(std::string_view key);
    std::size_t size() const { return order_.size(); }
    const std::deque<std::string>& keys() const { return order_; }

private:
    std::deque<std::string> order_;
    std::unordered_map<std::string, Bytes> map_;
};
using SharedHiresStore = quillo_core::Guarded<HiresStore>;

// Removes the display file, the HiresStore entry, zeroes display_version
// and forgets the remembered Lightroom preview. True when the file went.
bool invalidate_display_cache(quillo_core::db::Connection& conn, const fs::path& root, SharedHiresStore& hires,
                              std::string_view lr_id);
// The files of that: the display file and the HiresStore entry, for a
// photo whose new row is written with its display version already zeroed.
// True when the file went.
bool drop_display_files(const fs::path& root, SharedHiresStore& hires, std::string_view lr_id);

// ------------------------------------------------------------ file writes

// Creates the parent folders and publishes the bytes by an atomic rename of
// a unique temporary sibling, so no reader sees half a JPEG.
bool write_cache_file(const fs::path& path, std::span<const std::uint8_t> bytes);
std::optional<Bytes> read_cache_file(const fs::path& path);

// A fresh hidden sibling of `target` (".<name>.next-<pid>-<n>") for bytes
// that wait to replace it; no two calls in a process answer the same name.
fs::path staged_path_for(const fs::path& target);

// A cache file whose bytes wait under a hidden sibling name
// (".<name>.next-<pid>-<n>") until the row that records them has committed:
// `publish` then moves them over the target in one rename, and a write
// whose transaction fails calls `discard`, so readers keep the old file (or
// none). Dropped unpublished, the waiting bytes are removed.
class StagedCacheFile {
public:
    // Creates the parent folders and writes the staged sibling of `target`;
    // none when it cannot be written (nothing is left behind).
    static std::optional<StagedCacheFile> write(const fs::path& target, std::span<const std::uint8_t> bytes);

    StagedCacheFile(StagedCacheFile&& other) noexcept;
    StagedCacheFile& operator=(StagedCacheFile&& other) noexcept;
    StagedCacheFile(const StagedCacheFile&) = delete;
    StagedCacheFile& operator=(const StagedCacheFile&) = delete;
    ~StagedCacheFile();

    const fs::path& target() const { return target_; }
    const fs::path& staged() const { return staged_; }
    bool pending() const { return pending_; }

    // Renames the staged bytes over the target. False when the rename
    // fails; the staged file is removed then too. Only the first call acts.
    bool publish();
    // Removes the staged bytes; the target is left as it is.
    void discard();

private:
    StagedCacheFile(fs::path target, fs::path staged) : target_(std::move(target)), staged_(std::move(staged)) {}
    fs::path target_;
    fs::path staged_;
    bool pending_ = true;
};

// ------------------------------------------------------------ JPEG helpers

// RGBA to a JPEG whose shorter side is at most `target` (triangle filter,
// quality 85). None for a short buffer or an encoder failure.
std::optional<Bytes> encode_thumb_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t target);

// A JPEG shrunk to fit max x max (Lanczos-3, quality 85); none when it
// already fits or does not decode.
std::optional<Bytes> resize_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t max_edge);
// A JPEG shrunk to a shorter side of `target`; none when already small
// enough or undecodable.
std::optional<Bytes> resize_jpeg_min(std::span<const std::uint8_t> bytes, std::uint32_t target);

// (width, height) from the start-of-frame marker, without decoding.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_header_dims(std::span<const std::uint8_t> bytes);

// Decoder memory limit of the JPEG decodes for shrinking.
inline constexpr std::uint64_t kJpegDecodeLimit = 536'870'912;

// Full-size JPEG decode to RGBA within kJpegDecodeLimit, or none. With
// `keep_short_side`, libjpeg's DCT scaling may shrink the picture as long as
// its shorter side stays at least that many pixels. The pixels go into
// `storage` when given, whose memory is reused.
using Frame = quillo_core::image_source::DecodedFrame;
std::optional<Frame> decode_jpeg_rgba(std::span<const std::uint8_t> bytes, std::uint32_t keep_short_side = 0,
                                      std::vector<std::uint8_t> storage = {});
// RGB or RGBA pixels to JPEG at `quality`; none on failure.
std::optional<Bytes> encode_rgba_jpeg(const Frame& image, int quality);

}  // namespace quillo_tauri::server::images
