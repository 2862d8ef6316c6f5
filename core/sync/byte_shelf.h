// Spare byte buffers kept between uses, so that a road decoding one large
// frame after another neither asks the system for its pages again nor
// zero-fills what the decoder overwrites whole. Bounded in count and in
// the size of each buffer kept; a larger buffer is simply freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quillo_core::sync {

class ByteShelf {
public:
    ByteShelf(std::size_t max_buffers, std::size_t max_bytes_each)
        : max_buffers_(max_buffers), max_bytes_(max_bytes_each) {}

    // A buffer of `n` bytes whose contents are unspecified: a spare's old
    // bytes where one was kept, zeros beyond. Only a writer that fills all
    // `n` bytes before anything reads them may take one.
    std::vector<std::uint8_t> take(std::size_t n);

    // Keeps `b` for a later take when there is room and it is not too
    // large; frees it otherwise.
    void give(std::vector<std::uint8_t>&& b);

    std::size_t kept() const;

private:
    const std::size_t max_buffers_;
    const std::size_t max_bytes_;
    mutable std::mutex mu_;
    std::vector<std::vector<std::uint8_t>> spares_;
};

}  // namespace quillo_core::sync
