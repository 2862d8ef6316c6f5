// Reading a photo file for analysis. A camera RAW file is mostly sensor data
// plus one or more embedded JPEG previews, and analysis needs only the
// container's structure, the EXIF block and one preview of about 1600
// pixels. For RAW files only those byte ranges are read, into a buffer as
// long as the file whose unread bytes stay zero, so every file offset stays
// valid and the decoder and EXIF reader find the same preview in it as in
// the whole file. Whenever the structure is unrecognised, or a sparse read
// could give a wrong answer, the whole file is read instead.
//
// The structure walkers treat the file as hostile: every length and offset
// is checked against the file before use, loops over directories and boxes
// are bounded, and lists read from the file are capped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::raw_read {

// What a read for analysis returns.
struct AnalysisBytes {
    // For a sparse read: the file up to the end of the last range read,
    // with every byte not read left 0. Otherwise the whole file.
    std::vector<std::uint8_t> bytes;
    std::uint64_t bytes_read = 0;  // bytes actually read from the file
    bool sparse = false;
};

// An open file that can be read at any offset.
class RandomAccessFile {
public:
    virtual ~RandomAccessFile() = default;
    virtual Result<std::uint64_t> length() = 0;
    // Reads exactly out.size() bytes at offset; a short read is an error.
    virtual Result<> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// A file on disk, read with positioned reads.
class DiskFile final : public RandomAccessFile {
public:
    static Result<DiskFile> open(const std::filesystem::path& path);
    DiskFile(DiskFile&& other) noexcept;
    DiskFile& operator=(DiskFile&&) = delete;
    DiskFile(const DiskFile&) = delete;
    ~DiskFile() override;
    Result<std::uint64_t> length() override;
    Result<> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

private:
    explicit DiskFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The reading state over an open file.
struct Sparse {
    std::vector<std::uint8_t> buf;                               // as long as the file, zero-filled
    std::vector<std::pair<std::uint64_t, std::uint64_t>> read;  // sorted, merged [start, end)
    RandomAccessFile* reader = nullptr;
    std::uint64_t len = 0;
    std::uint64_t bytes_read = 0;

    // A zero-filled state for a file of the reader's length.
    static Result<Sparse> over(RandomAccessFile& file);
};

// One byte range found in the container.
struct Region {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive
    // 0 TIFF strips (or Panasonic raw data), 1 TIFF tiles, 2 JPEGInterchangeFormat,
    // 3 other large TIFF value starting FF D8, 4 Fujifilm RAF block, 5 ISO media sample.
    std::uint8_t kind = 0;
    bool is_jpeg = false;  // a preview to keep rather than sensor data to skip

    bool operator==(const Region&) const = default;
};

// One entry of the read plan: a gap not to read now, and where it came from.
struct SkipRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    Region region;
    bool is_jpeg = false;
};

inline constexpr std::uint64_t kMaxSparseFile = 4294967296ULL;  // 4 GiB
inline constexpr std::uint64_t kMinSkipRegion = 524288;          // 512 KiB
inline constexpr std::uint64_t kChunk = 65536;
inline constexpr std::uint64_t kFirstRead = 1048576;
inline constexpr std::uint64_t kMaxMoov = 16777216;
inline constexpr int kMaxTopBoxes = 64;
inline constexpr int kMaxTiffDirs = 64;
inline constexpr std::uint32_t kMaxDirEntries = 4096;
inline constexpr std::uint64_t kMaxTagValues = 65536;
inline constexpr int kMaxCompletionPasses = 8;
// More byte ranges than any camera writes (a few thousand strips or tiles):
// such a file is read whole rather than planned range by range.
inline constexpr std::size_t kMaxRegions = 262144;

Result<AnalysisBytes> read_for_analysis(const std::filesystem::path& path);
Result<AnalysisBytes> read_for_analysis_from(RandomAccessFile& file, const std::filesystem::path& path);

// The bytes for display and, when one can be shown, the (start, end) of the
// embedded JPEG to display.
struct DisplayPreview {
    AnalysisBytes bytes;
    std::optional<std::pair<std::size_t, std::size_t>> jpeg;
};
Result<DisplayPreview> display_preview(const std::filesystem::path& path, std::uint32_t min_long_side);
Result<DisplayPreview> display_preview_from(RandomAccessFile& file, const std::filesystem::path& path,
                                            std::uint32_t min_long_side);

// Guarantees buf[start, end) holds the file's bytes (end clamped to len);
// what was already read costs nothing.
Result<> ensure_exact(Sparse& s, std::uint64_t start, std::uint64_t end);
// Where the entropy-coded data of the JPEG starting at `start` begins.
Result<std::optional<std::uint64_t>> jpeg_header_end(Sparse& s, std::uint64_t start);
// Classifies one TIFF image's pieces and appends regions.
Result<> data_regions(Sparse& s, std::span<const std::uint64_t> offsets,
                      std::span<const std::uint64_t> counts, std::uint8_t kind, std::vector<Region>& regions);
std::vector<Region> clean_regions(std::vector<Region> regions, std::uint64_t file_len);
// Direct children of an ISO box payload with the given four-letter type.
std::vector<std::span<const std::uint8_t>> child_boxes(std::span<const std::uint8_t> payload,
                                                       std::string_view type);
// Sample sizes of an "stsz" payload.
std::optional<std::vector<std::uint32_t>> stsz_sizes(std::span<const std::uint8_t> payload);

}  // namespace quillo_core::raw_read
