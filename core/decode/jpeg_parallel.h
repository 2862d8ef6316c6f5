// One large baseline JPEG decoded on several cores.
//
// The entropy-coded data of a sequential Huffman JPEG is one long bit
// stream; without restart markers nothing in it says where a block begins.
// Huffman codes resynchronise by themselves, though: a decode started at an
// arbitrary bit soon falls onto the same block boundaries as the true decode.
// So the stream is cut into chunks, each decoded speculatively from its first
// bit, and every decode is carried on into the next chunk until it meets a
// block start (same bit, same place in the MCU) the next chunk recorded: from
// there the two decodes agree, and truth chains from the first chunk, which
// starts where the stream starts. DC values are kept as differences until the
// chain is known, then summed. Streams with restart markers are cut exactly at
// the markers instead.
//
// Only the common camera case is handled here: baseline sequential Huffman,
// 8-bit, one (grey) or three (YCbCr) components, sampling whose chroma needs
// no upsampling at the chosen scale. Anything else, and any anomaly in the
// data (an invalid code, a block count other than the frame's, data that runs
// out, a decode that never synchronises), gives no result: the caller decodes
// with libjpeg-turbo, which stays the reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillo_core::jpeg_parallel {

struct Options {
    // Threads of the decode; 0 takes the machine's cores (at most 16).
    unsigned threads = 0;
    // Bytes of entropy-coded data per speculative chunk; 0 picks about four
    // chunks per thread.
    std::size_t chunk_bytes = 0;
};

// Every block's quantised coefficients in natural (row-major) order, laid out
// per component as whole MCUs: `blocks_w` x `blocks_h` blocks of 64 values.
// The blocks of the picture proper are the top-left `width_in_blocks` x
// `height_in_blocks` of them (libjpeg's coefficient arrays).
struct ComponentCoefficients {
    std::uint32_t blocks_w = 0, blocks_h = 0;
    std::uint32_t width_in_blocks = 0, height_in_blocks = 0;
    std::vector<std::int16_t> coef;
};
struct Coefficients {
    std::vector<ComponentCoefficients> components;  // in frame order
};

// The entropy decode alone; none when the stream is not one this decoder
// takes or its data is damaged.
std::optional<Coefficients> decode_coefficients(std::span<const std::uint8_t> jpeg, const Options& options = {});

// The picture at `eighths`/8 of its size (1, 2 or 4), as libjpeg-turbo sizes
// a DCT-scaled decode (each side rounded up), in RGBA with opaque alpha. Each
// output pixel of a component is the exact mean of the pixels of its part of
// the 8 x 8 block, computed from the dequantised coefficients. `storage` is
// used for the pixels when its capacity suffices (it is taken only when the
// decode succeeds). None when the stream is not
// one this decoder takes, its data is damaged, or the pixels and the decode's
// working memory would pass `limit` bytes.
struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};
std::optional<Picture> decode_scaled(std::span<const std::uint8_t> jpeg, unsigned eighths, std::uint64_t limit,
                                     const Options& options = {}, std::vector<std::uint8_t>* storage = nullptr);

}  // namespace quillo_core::jpeg_parallel
