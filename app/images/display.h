// Display JPEGs built on this computer (from a Lightroom Classic preview,
// the original file or a remembered preview), the display write of a JPEG
// pushed by the plug-in, the extra-small JPEGs and the thumbnail
// recalculation pass. Every failure is none or false.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/images/thumb_cache.h"
#include "core/support/guarded.h"

namespace quillo_core::db {
class WriterDb;
class ReadPool;
}  // namespace quillo_core::db

namespace quillo_tauri::server::images {

// The turn or mirror that makes a Lightroom Classic preview upright.
struct PreviewOrient {
    // 0 none, 1 rotate 90 cw, 2 rotate 180, 3 rotate 270 cw, 4 mirror
    // left-right, 5 mirror top-bottom, 6 rotate 90 cw then mirror left-right,
    // 7 rotate 90 cw then mirror top-bottom.
    std::uint8_t value = 0;

    static PreviewOrient from_lr_code(std::string_view code);
    Frame apply(Frame image) const;
    // The same transformation as an EXIF orientation number.
    std::uint16_t exif() const;
    // The two-letter code ("AB" for none).
    std::string_view code() const;
};

struct PreviewLevel {
    std::uint32_t size = 0;
    fs::path path;
};

// The smallest level at least `wanted` pixels long, else the largest. The
// uuid must be hexadecimal digits and "-" (it becomes two folder names).
std::optional<PreviewLevel> pick_preview_level(const fs::path& dir, std::string_view uuid, std::string_view digest,
                                               std::uint32_t wanted);

// The display JPEG of `lr_id` from a preview file, staged beside the
// display path (see `publish_display`).
std::optional<StagedCacheFile> generate_display_from_preview(const fs::path& file, PreviewOrient orient,
                                                             const fs::path& root, std::string_view lr_id);

struct DisplayJpeg {
    Bytes jpeg;
    std::uint32_t long_edge = 0;
};
// Flattens on white, orients, fits inside wanted x wanted (triangle) and
// encodes at quality 88.
std::optional<DisplayJpeg> finish_display_jpeg(Frame image, std::uint16_t orientation, std::uint32_t wanted);
// Any supported original (PSD composite, RAW embedded JPEG, other formats
// decoded whole) to a display JPEG.
std::optional<DisplayJpeg> decode_to_display_jpeg(std::span<const std::uint8_t> bytes, std::string_view path,
                                                  std::uint32_t wanted);

// The step a build has reached, shared with whoever waits for it.
using StageCell = std::shared_ptr<quillo_core::Guarded<std::string>>;

struct LocalDisplay {
    std::uint32_t long_edge = 0;
    bool built = false;  // a display file was written (staged in `file`)
    // The new display JPEG, waiting for its version to be stored. Shared so
    // the result can be handed between the build and whoever records it.
    std::shared_ptr<StagedCacheFile> file;
    // Set when a Lightroom Classic preview level was used: its path and code.
    std::optional<std::pair<std::string, std::string>> preview;
};

struct LocalDisplayInputs {
    std::optional<std::string> lr_path;
    std::optional<std::string> preview_path;    // remembered preview
    std::optional<std::string> preview_orient;  // its orientation code
    std::optional<std::string> catalog_path;
    std::string lr_id;
    std::uint32_t wanted = 1600;
    fs::path root;
    StageCell stage;  // may be null
};
// Lightroom Classic preview, then the original file, then the remembered
// preview; the first that writes a display JPEG wins. Blocking. The JPEG
// is staged: the display file changes only through `publish_display`.
std::optional<LocalDisplay> build_local_display_staged(const LocalDisplayInputs& in);

// A preview JPEG to upright RGBA of at most 1600 px on the long edge. An
// upright picture of that size is decoded into `storage` when given, whose
// memory is reused.
std::optional<Frame> decode_preview_rgba_bytes(std::span<const std::uint8_t> bytes, PreviewOrient orient,
                                               std::vector<std::uint8_t> storage = {});

// (previews, photos) of a Lightroom Classic catalog.
std::optional<std::pair<std::uint64_t, std::uint64_t>> preview_coverage(const fs::path& catalog);

// Stores `version` as the photo's display_version and, once that has
// succeeded, moves the staged display JPEG into place; a failed store
// removes the staged bytes and leaves the display file as it was. The
// caller holds the writer, so publications follow the order of the stores.
quillo_core::Result<> publish_display(quillo_core::db::Connection& conn, std::string_view lr_id,
                                      StagedCacheFile& file, std::int64_t version);

// Writes a pushed high-resolution JPEG as the display JPEG (shrunk when
// larger than `wanted`) and stamps display_version; the file is published
// only once the version is stored. True when both happened.
bool write_pushed_display(const fs::path& root, std::string_view lr_id, std::span<const std::uint8_t> bytes,
                          std::uint32_t wanted, quillo_core::db::WriterDb& writer);

// The extra-small JPEG (long edge at most 96), built once from the
// thumbnail and then read from disk.
std::optional<Bytes> build_xs(const fs::path& xs_path, const fs::path& thumb_path, std::string_view lr_id,
                              const fs::path& root, std::string_view key, quillo_core::db::ReadPool& pool);

struct RecalcRow {
    std::string lr_id;
    std::optional<std::string> thumbnail_path;
};
struct RecalcOutcome {
    std::vector<std::string> too_small;  // Lightroom Classic photos to re-export
    std::size_t examined = 0;
    std::vector<std::string> shrunk;
};
// Shrinks thumbnails larger than `wanted` and lists the Lightroom Classic
// photos whose thumbnail is smaller.
RecalcOutcome recalculate_thumbnails(const std::vector<RecalcRow>& rows, const fs::path& root, std::uint32_t wanted);

// Whether an `lr_id` belongs to a Lightroom Classic catalog (no source prefix).
bool is_lightroom_classic_id(std::string_view lr_id);

}  // namespace quillo_tauri::server::images
