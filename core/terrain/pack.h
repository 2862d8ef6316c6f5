// One elevation pack: a square pyramid of Terrarium PNG tiles over a range
// of zoom levels, with an index at the front that locates tile z/x/y by
// arithmetic. Packs are only ever read; they arrive whole by download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::terrain {

class Pack {
public:
    struct Entry {
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
    };

    // Reads the header and the whole index. Refuses, before allocating, an
    // index the file is too short to hold, so that a corrupt zoom byte
    // cannot ask for gigabytes.
    static Result<std::shared_ptr<Pack>> open(const std::filesystem::path& path);

    // The bytes of tile z/x/y (empty for an entry of length 0). Callable
    // from any thread; reads of one pack are serialised on its file.
    Result<std::vector<std::uint8_t>> read(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;

    const std::vector<Entry>& entries() const { return entries_; }
    std::uint64_t file_size() const { return file_size_; }
    // Where the last tile the index places ends: a file shorter than this
    // was cut, and the tiles past its end cannot be read.
    std::uint64_t declared_end() const;
    std::uint8_t min_zoom() const { return min_zoom_; }
    std::uint8_t max_zoom() const { return max_zoom_; }

    ~Pack();
    Pack(const Pack&) = delete;
    Pack& operator=(const Pack&) = delete;

private:
    Pack() = default;

    int fd_ = -1;
    mutable std::mutex file_mutex_;
    std::vector<Entry> entries_;
    std::uint64_t file_size_ = 0;
    std::uint8_t min_zoom_ = 0;
    std::uint8_t max_zoom_ = 0;
};

// The error a read gives when the file ends before the bytes asked for.
Error end_of_file_error();

}  // namespace quillo_core::terrain
