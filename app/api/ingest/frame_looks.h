// What decoding a frame's exact bytes showed (its size and its pixel hash),
// remembered by a digest of those bytes. Decoding is a pure function of the
// bytes, so a host re-sending a frame it already sent gets its verdict
// without the frame being decoded again; only a frame that must be analysed
// is decoded for its pixels. Bounded: the oldest entry goes first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

namespace quillo_tauri::server::v1_ingest {

using FrameDigest = std::array<std::uint8_t, 32>;

// BLAKE3 of the frame's bytes.
FrameDigest frame_digest(std::span<const std::uint8_t> bytes);

struct FrameLook {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t hash = 0;
};

class FrameLooks {
public:
    explicit FrameLooks(std::size_t capacity) : capacity_(capacity) {}

    std::optional<FrameLook> find(const FrameDigest& d) const;
    void remember(const FrameDigest& d, FrameLook look);
    std::size_t size() const;

private:
    struct DigestHash {
        std::size_t operator()(const FrameDigest& d) const noexcept;
    };
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::unordered_map<FrameDigest, FrameLook, DigestHash> looks_;
    std::deque<FrameDigest> order_;  // oldest first
};

}  // namespace quillo_tauri::server::v1_ingest
