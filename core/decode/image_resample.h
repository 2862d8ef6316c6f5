// Separable resampling of 8-bit interleaved pixels with the triangle
// (bilinear) or the Lanczos-3 filter. The filter's support widens with the
// reduction ratio, so every source pixel contributes to a shrunk image.
// Fixed-point weights and rounding as Pillow's resize of the same filter
// (each channel on its own, alpha not premultiplied).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quillo_core::image_resample {

enum class Filter { Triangle, Lanczos3 };

// Resamples `px` (w x h pixels of `channels` bytes, rows without gaps) to
// exactly nw x nh. Empty when a size is 0 or the buffer is too short.
std::vector<std::uint8_t> resample(std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h,
                                   unsigned channels, std::uint32_t nw, std::uint32_t nh, Filter filter);

// The same into `dst` (nw x nh pixels of `channels` bytes); false, with
// nothing written, when a size is 0, a buffer is too short or `channels`
// is past 4.
bool resample_into(std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h, unsigned channels,
                   std::span<std::uint8_t> dst, std::uint32_t nw, std::uint32_t nh, Filter filter);

// Resamples RGBA pixels and keeps their RGB channels: the bytes of
// rgba_to_rgb(resample(rgba, ..., 4, ...)) without filtering alpha.
std::vector<std::uint8_t> resample_rgb(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                                       std::uint32_t nw, std::uint32_t nh, Filter filter);

// The same resampling fed with source rows as they come, top to bottom, a
// few at a time: it holds the filtered rows its vertical window needs, not
// the source picture, and writes each output row into `dst` as soon as
// the rows it needs have come. Gives the bytes resample_into gives.
class RowStream {
public:
    struct State;
    // The most source rows one push takes.
    static constexpr unsigned kRowsPerPush = 8;

    RowStream();
    ~RowStream();
    RowStream(RowStream&&) noexcept;
    RowStream& operator=(RowStream&&) noexcept;

    // Prepares w x h pixels of `channels` bytes to be resampled to nw x nh
    // pixels of `out_channels` bytes (`channels`, or one fewer to drop the
    // alpha byte) in `dst`, which must stay alive while rows are pushed.
    // False, keeping nothing, for the sizes and buffers resample_into
    // refuses.
    bool start(std::uint32_t w, std::uint32_t h, unsigned channels, unsigned out_channels,
               std::span<std::uint8_t> dst, std::uint32_t nw, std::uint32_t nh, Filter filter);
    // Takes the next `m` source rows (at most kRowsPerPush; rows past the
    // picture's height are ignored).
    void push(const std::uint8_t* const* rows, unsigned m);
    // Source rows not pushed yet.
    std::uint32_t rows_wanted() const;
    // Every output row written.
    bool done() const;

private:
    std::unique_ptr<State> s_;
};

// Whether resampling RGBA to its RGB (resample_rgb, a RowStream from four
// bytes to three) takes less time here than resampling all four bytes:
// where the processor runs the kernels written for three-byte strips. Both
// give the same RGB bytes.
bool rgb_of_rgba_is_faster();

// Drops the alpha byte of each RGBA pixel.
std::vector<std::uint8_t> rgba_to_rgb(std::span<const std::uint8_t> rgba);

// Rounds v to the nearest integer, halves away from zero, at least 1.
std::uint32_t scaled_side(std::uint32_t side, float scale);

// The size that fits inside max_side x max_side keeping the aspect ratio
// (the longer side becomes max_side).
std::pair<std::uint32_t, std::uint32_t> fit_inside(std::uint32_t w, std::uint32_t h, std::uint32_t max_side);

}  // namespace quillo_core::image_resample
