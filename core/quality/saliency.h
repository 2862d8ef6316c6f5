// Single-channel image kernels on 32-bit float planes, and the
// spectral-residual saliency map built from them.
//
// A plane is w x h floats in row-major order: pixel (x, y) is element
// y * w + x. Every kernel returns a new plane and leaves its input alone.
// The arithmetic of each kernel (border rule, rounding, precision, order of
// operations, tie-breaks) is fixed, because the focus classifier was fitted
// on the numbers these kernels produce: do not "improve" it.
//
// Borders: "reflect-101" mirrors without repeating the edge sample
// (-1 -> 1, n -> n - 2; a one-sample axis maps everything to 0); "zero"
// counts samples outside the plane as 0.
//
// Every input plane must hold at least w * h values; a shorter one is a
// programming error and throws std::invalid_argument, as does an axis other
// than 0 or 1.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::saliency {

// Spectral-residual saliency on a 64 x 64 spectrum, resized back to w x h
// and stretched to [0, 1]; all zeros when the map is flat (max - min at most
// 1e-8). Empty when w or h is 0.
std::vector<float> saliency(std::span<const float> image, std::uint32_t w, std::uint32_t h);

// Area-averaging resize: each output sample is the overlap-weighted mean of
// the source samples its interval covers (so enlarging by a whole factor
// repeats pixels). Along x, then along y.
std::vector<float> resize_area(std::span<const float> image, std::uint32_t w, std::uint32_t h,
                               std::uint32_t new_w, std::uint32_t new_h);

// Cubic convolution (a = -0.75, half-pixel centres, clamped taps, weights
// not renormalised), along x then along y. Fails when w or h is 0.
Result<std::vector<float>> resize_cubic(std::span<const float> image, std::uint32_t w, std::uint32_t h,
                                        std::uint32_t new_w, std::uint32_t new_h);

// Nearest neighbour: output (x, y) takes source column min(w - 1,
// trunc(w * x / new_w)) and row min(h - 1, trunc(h * y / new_h)). Zeros when
// the source is empty.
std::vector<float> resize_nearest(std::span<const float> image, std::uint32_t w, std::uint32_t h,
                                  std::uint32_t new_w, std::uint32_t new_h);

// One-axis resizes. Axis 0 changes the width (new_size x h), axis 1 the
// height (w x new_size). Empty when new_size or the other side is 0.
std::vector<float> resize_area_1d(std::span<const float> image, std::uint32_t w, std::uint32_t h,
                                  std::uint32_t new_size, std::uint32_t axis);
// Fails when the source side along the axis is 0.
Result<std::vector<float>> resize_cubic_1d(std::span<const float> image, std::uint32_t w, std::uint32_t h,
                                           std::uint32_t new_size, std::uint32_t axis);
// Linear interpolation with half-pixel centres, positions clamped to the
// first and last sample. There is no two-dimensional form: run axis 0, then
// axis 1.
std::vector<float> resize_linear_1d(std::span<const float> image, std::uint32_t w, std::uint32_t h,
                                    std::uint32_t new_size, std::uint32_t axis);

// Sum over the k x k window whose top-left corner lies floor(k / 2) samples
// before the pixel on each axis (centred for odd k), divided by k * k when
// `normalise`; borders are zero when `zero_border`, else reflect-101. Runs
// on a summed-area table, so any k costs the same. k = 0 gives zeros.
std::vector<float> box_filter(std::span<const float> image, std::uint32_t w, std::uint32_t h, std::uint32_t k,
                              bool normalise, bool zero_border);

// Separable Gaussian blur, reflect-101 borders, round(8 * sigma + 1) taps
// made odd (27 for sigma 3.2). A sigma that gives one tap (below 0.0625,
// zero and negative ones included) returns the image unchanged. A sigma that
// is not finite or above 1e6 throws std::invalid_argument.
std::vector<float> gaussian_blur(std::span<const float> image, std::uint32_t w, std::uint32_t h, float sigma);

// 4 * centre - left - right - up - down, reflect-101 borders.
std::vector<float> laplacian(std::span<const float> image, std::uint32_t w, std::uint32_t h);

// Mean and population variance computed in 64-bit floats; (0, 0) for no
// values.
std::pair<float, float> mean_var(std::span<const float> values);

// One value per percentile p (0..100), in the order given: linear
// interpolation between the neighbouring ranks of the ascending sort (IEEE
// total order, NaN last). Zeros for no values. A p below 0 gives the
// smallest value and a p above 100 the largest.
std::vector<float> percentiles_multi(std::span<const float> values, std::span<const double> percentiles);
std::vector<float> percentiles_multi(std::span<const float> values, std::initializer_list<double> percentiles);

// (x, y) of the first densest window in row-major order: window sums of
// `box_filter` with k = min(2 * radius + 1, min(w, h)) (3 when that is below
// 3), zero borders, no averaging. Fails when w or h is below 3.
Result<std::pair<std::uint32_t, std::uint32_t>> salient_center(std::span<const float> image, std::uint32_t w,
                                                               std::uint32_t h, std::int32_t radius);

}  // namespace quillo_core::saliency
