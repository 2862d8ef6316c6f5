#include "core/decode/image_resample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace quillo_core::image_resample {

namespace {

// Weights are fixed-point with 22 fraction bits: a sum of up to 255 times
// the absolute weights of a Lanczos window (a little over 1) stays inside a
// 32-bit accumulator, and the result matches Pillow's resize of the same
// filter, which uses the same arithmetic.
constexpr int kPrecisionBits = 32 - 8 - 2;
constexpr std::int32_t kHalf = std::int32_t{1} << (kPrecisionBits - 1);

double lanczos3(double x) {
    auto sinc = [](double v) {
        if (v == 0.0) return 1.0;
        v *= std::numbers::pi;
        return std::sin(v) / v;
    };
    if (-3.0 <= x && x < 3.0) return sinc(x) * sinc(x / 3.0);
    return 0.0;
}

double triangle(double x) {
    if (x < 0.0) x = -x;
    return x < 1.0 ? 1.0 - x : 0.0;
}

// Taps of one axis: for each output position, the first source index, the
// number of taps, and `stride` fixed-point weights of which `count` are used.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::int32_t> weight;  // out * stride entries
    std::uint32_t stride = 0;
    std::uint32_t max_count = 0;
};

// The filter's support widens with the reduction ratio, so every source
// pixel contributes to a shrunk image.
Taps make_taps(std::uint32_t src, std::uint32_t dst, Filter filter) {
    Taps t;
    const double radius = filter == Filter::Lanczos3 ? 3.0 : 1.0;
    const double scale = static_cast<double>(src) / dst;
    const double filterscale = std::max(scale, 1.0);
    const double support = radius * filterscale;
    const double ss = 1.0 / filterscale;
    t.stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
    t.first.resize(dst);
    t.count.resize(dst);
    t.weight.assign(std::size_t{dst} * t.stride, 0);
    std::vector<double> w(t.stride);
    for (std::uint32_t o = 0; o < dst; ++o) {
        const double centre = (o + 0.5) * scale;
        const auto lo = std::max<std::int64_t>(static_cast<std::int64_t>(centre - support + 0.5), 0);
        const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(centre + support + 0.5), src);
        // A window never comes out empty (the centre lies inside the source),
        // but a degenerate one takes its nearest pixel rather than nothing.
        const auto first = std::min<std::int64_t>(lo, std::int64_t{src} - 1);
        const auto n = static_cast<std::uint32_t>(std::clamp<std::int64_t>(hi - first, 1, t.stride));
        double sum = 0.0;
        for (std::uint32_t k = 0; k < n; ++k) {
            const double x = (static_cast<double>(first + k) - centre + 0.5) * ss;
            w[k] = filter == Filter::Lanczos3 ? lanczos3(x) : triangle(x);
            sum += w[k];
        }
        std::int32_t* out = t.weight.data() + std::size_t{o} * t.stride;
        for (std::uint32_t k = 0; k < n; ++k) {
            const double v = (sum != 0.0 ? w[k] / sum : 1.0 / n) * (1 << kPrecisionBits);
            out[k] = static_cast<std::int32_t>(v < 0 ? v - 0.5 : v + 0.5);
        }
        t.first[o] = static_cast<std::uint32_t>(first);
        t.count[o] = n;
        t.max_count = std::max(t.max_count, n);
    }
    return t;
}

// make_taps through a small cache of the axes last computed on this
// thread: thumbnails come in a few sizes, and for each the filter's sines,
// two a tap, would be computed again for every picture. Windows of up to
// kCachedWeights weights are kept, a few hundred KiB a thread at most.
Taps taps_for(std::uint32_t src, std::uint32_t dst, Filter filter) {
    struct Entry {
        std::uint32_t src = 0, dst = 0;
        Filter filter = Filter::Triangle;
        Taps taps;
    };
    constexpr std::size_t kEntries = 4, kCachedWeights = 16384;
    thread_local std::array<Entry, kEntries> cache;
    thread_local std::size_t next = 0;
    for (const Entry& e : cache)
        if (e.src == src && e.dst == dst && e.filter == filter && !e.taps.first.empty()) return e.taps;
    Taps t = make_taps(src, dst, filter);
    if (t.weight.size() <= kCachedWeights) {
        cache[next] = {src, dst, filter, t};
        next = (next + 1) % kEntries;
    }
    return t;
}

inline std::uint8_t clip8(std::int32_t acc) {
    acc >>= kPrecisionBits;
    return static_cast<std::uint8_t>(acc < 0 ? 0 : acc > 255 ? 255 : acc);
}

// Gives every output position of an axis the same number of taps, the
// longest window's, by moving short windows left where they would pass the
// end and filling them with zero weights: the horizontal pass then runs one
// fixed-length loop the compiler unrolls. Needs src >= max_count.
void widen_to_longest(Taps& t, std::uint32_t src) {
    const std::uint32_t n = t.max_count;
    for (std::size_t o = 0; o < t.first.size(); ++o) {
        if (t.count[o] == n) continue;
        const std::uint32_t first = std::min(t.first[o], src - n);
        const std::uint32_t shift = t.first[o] - first;
        std::int32_t* w = t.weight.data() + o * t.stride;
        for (std::uint32_t k = t.count[o]; k-- > 0;) w[k + shift] = w[k];
        std::fill(w, w + shift, 0);
        std::fill(w + shift + t.count[o], w + n, 0);
        t.first[o] = first;
        t.count[o] = n;
    }
}

// Rows filtered horizontally together. They are first laid out column by
// column (the bytes of one source column of every row of the strip side by
// side), so that a tap's products run over contiguous bytes as in the
// vertical pass, and are vectorised like them.
constexpr unsigned kStrip = RowStream::kRowsPerPush;

// On x86-64 the sums of both passes have kernels written with AVX2
// intrinsics, chosen at run time when the processor has it: the compiler's
// own vectorisation widens each byte to its 32-bit lane in two steps and
// spends the shuffle ports on it, where one load-and-widen per eight bytes
// does. Same arithmetic as the portable loops, so the same bytes.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUILLO_RESAMPLE_AVX2 1
#define QUILLO_AVX2 __attribute__((target("avx2")))

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

QUILLO_AVX2 inline __m256i widen8(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// 32 sums, eight bytes in each of a to d, shifted, clipped to 0..255 by the
// saturating packs, and stored in order.
QUILLO_AVX2 inline void store_clipped(std::uint8_t* out, __m256i a, __m256i b, __m256i c, __m256i d) {
    a = _mm256_srai_epi32(a, kPrecisionBits);
    b = _mm256_srai_epi32(b, kPrecisionBits);
    c = _mm256_srai_epi32(c, kPrecisionBits);
    d = _mm256_srai_epi32(d, kPrecisionBits);
    // The packs work within 128-bit halves: their result holds, by 32-bit
    // lane, a0-3 b0-3 c0-3 d0-3 a4-7 b4-7 c4-7 d4-7.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    const __m256i order = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), order);
}

// 32 output bytes: out[j] = clip(sum over k of src[k * step + j] * wt[k]).
QUILLO_AVX2 inline void sum_taps_avx2(const std::uint8_t* src, std::size_t step, const std::int32_t* wt,
                                      std::uint32_t n, std::uint8_t* out) {
    __m256i a = _mm256_set1_epi32(kHalf), b = a, c = a, d = a;
    for (std::uint32_t k = 0; k < n; ++k, src += step) {
        const __m256i w = _mm256_set1_epi32(wt[k]);
        a = _mm256_add_epi32(a, _mm256_mullo_epi32(widen8(src), w));
        b = _mm256_add_epi32(b, _mm256_mullo_epi32(widen8(src + 8), w));
        c = _mm256_add_epi32(c, _mm256_mullo_epi32(widen8(src + 16), w));
        d = _mm256_add_epi32(d, _mm256_mullo_epi32(widen8(src + 24), w));
    }
    store_clipped(out, a, b, c, d);
}

// One output row of the vertical pass from the n rows of its window.
QUILLO_AVX2 void vertical_avx2(const std::uint8_t* const* rows, const std::int32_t* wt, std::uint32_t n,
                               std::uint8_t* out, std::size_t len) {
    std::size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        __m256i a = _mm256_set1_epi32(kHalf), b = a, c = a, d = a;
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint8_t* src = rows[k] + i;
            const __m256i w = _mm256_set1_epi32(wt[k]);
            a = _mm256_add_epi32(a, _mm256_mullo_epi32(widen8(src), w));
            b = _mm256_add_epi32(b, _mm256_mullo_epi32(widen8(src + 8), w));
            c = _mm256_add_epi32(c, _mm256_mullo_epi32(widen8(src + 16), w));
            d = _mm256_add_epi32(d, _mm256_mullo_epi32(widen8(src + 24), w));
        }
        store_clipped(out + i, a, b, c, d);
    }
    for (; i < len; ++i) {
        std::int32_t acc = kHalf;
        for (std::uint32_t k = 0; k < n; ++k) acc += static_cast<std::int32_t>(rows[k][i]) * wt[k];
        out[i] = clip8(acc);
    }
}

// 24 output bytes (eight rows of three) of a strip laid out by column
// without alpha: three sums of eight bytes a tap. The store writes eight
// bytes past them, which the caller leaves room for.
QUILLO_AVX2 inline void sum_taps24_avx2(const std::uint8_t* src, const std::int32_t* wt, std::uint32_t n,
                                        std::uint8_t* out) {
    __m256i a = _mm256_set1_epi32(kHalf), b = a, c = a;
    for (std::uint32_t k = 0; k < n; ++k, src += 24) {
        const __m256i w = _mm256_set1_epi32(wt[k]);
        a = _mm256_add_epi32(a, _mm256_mullo_epi32(widen8(src), w));
        b = _mm256_add_epi32(b, _mm256_mullo_epi32(widen8(src + 8), w));
        c = _mm256_add_epi32(c, _mm256_mullo_epi32(widen8(src + 16), w));
    }
    store_clipped(out, a, b, c, c);
}

// Eight four-byte pixels (or eight rows of a column) to their first three
// bytes each, packed into the low 24 bytes.
QUILLO_AVX2 inline __m256i drop_fourth(__m256i v) {
    const __m256i pick = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pick), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

// Eight three-byte pixels at p (24 bytes; 28 are read) spread to four bytes
// each, the fourth byte left zero.
QUILLO_AVX2 inline __m256i spread_three(const std::uint8_t* p) {
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
    const __m256i put = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                         0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    return _mm256_shuffle_epi8(v, put);
}
#else
#define QUILLO_RESAMPLE_AVX2 0
#endif

// Eight 4-byte pixels in one vector, the lanes of which the compiler maps to
// the widest registers the target has (one AVX2 register, two SSE2 ones).
using Px8 = std::uint32_t __attribute__((vector_size(32)));

#if defined(__clang__)
#define QUILLO_SHUFFLE(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define QUILLO_SHUFFLE(a, b, ...) __builtin_shuffle(a, b, Px8{__VA_ARGS__})
#endif

// Turns eight vectors of eight pixels so that vector j holds pixel j of each
// of them, in order: the shuffles of an 8 x 8 transpose of 32-bit lanes.
inline void transpose8(Px8 (&v)[8]) {
    Px8 t[8], u[8];
    for (unsigned i = 0; i < 8; i += 2) {
        t[i] = QUILLO_SHUFFLE(v[i], v[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = QUILLO_SHUFFLE(v[i], v[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (unsigned i = 0; i < 8; i += 4) {
        u[i] = QUILLO_SHUFFLE(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 1] = QUILLO_SHUFFLE(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[i + 2] = QUILLO_SHUFFLE(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 3] = QUILLO_SHUFFLE(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (unsigned i = 0; i < 4; ++i) {
        v[i] = QUILLO_SHUFFLE(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        v[i + 4] = QUILLO_SHUFFLE(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}
#undef QUILLO_SHUFFLE

inline void load8(Px8& v, const std::uint8_t* p) { std::memcpy(&v, p, sizeof v); }
inline void store8(std::uint8_t* p, const Px8& v) { std::memcpy(p, &v, sizeof v); }

#if QUILLO_RESAMPLE_AVX2
// to_columns of four-byte pixels keeping three, eight columns at a time:
// transposed as four bytes, then the fourth dropped. Each column's store
// writes eight bytes past it, into the next column or the room after the
// strip. Gives the columns done.
QUILLO_AVX2 std::uint32_t to_columns_drop_alpha_avx2(const std::uint8_t* const* rows, std::uint32_t w,
                                                     std::uint8_t* cols) {
    std::uint32_t x = 0;
    for (; x + 8 <= w; x += 8) {
        Px8 v[8];
        for (unsigned r = 0; r < 8; ++r) load8(v[r], rows[r] + std::size_t{x} * 4);
        transpose8(v);
        for (unsigned j = 0; j < 8; ++j) {
            __m256i m;
            std::memcpy(&m, &v[j], sizeof m);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(cols + std::size_t{x + j} * 24), drop_fourth(m));
        }
    }
    return x;
}

// columns_to_rows of three-byte columns, eight output positions at a time
// while three more follow them (each row's store writes eight bytes past
// its 24, which the next positions overwrite). Gives the positions done.
QUILLO_AVX2 std::uint32_t three_columns_to_rows_avx2(const std::uint8_t* res, unsigned m, std::uint8_t* const* out,
                                                     std::uint32_t nw) {
    std::uint32_t o = 0;
    for (; o + 11 <= nw; o += 8) {
        Px8 v[8];
        for (unsigned j = 0; j < 8; ++j) {
            const __m256i p = spread_three(res + std::size_t{o + j} * 24);
            std::memcpy(&v[j], &p, sizeof p);
        }
        transpose8(v);
        for (unsigned r = 0; r < m; ++r) {
            __m256i p;
            std::memcpy(&p, &v[r], sizeof p);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + std::size_t{o} * 3), drop_fourth(p));
        }
    }
    return o;
}
#endif

// Lays the strip's rows out column by column: `cols` gets, for each source
// column, the first `Out` bytes of that pixel of each of the kStrip rows.
// Four-byte pixels are turned eight columns at a time by vector shuffles.
template <unsigned In, unsigned Out>
void to_columns(const std::uint8_t* const* rows, std::uint32_t w, std::uint8_t* __restrict cols) {
    constexpr unsigned kLane = kStrip * Out;
    std::uint32_t x = 0;
    if constexpr (In == 4 && Out == 4 && kStrip == 8) {
        for (; x + 8 <= w; x += 8) {
            Px8 v[8];
            for (unsigned r = 0; r < 8; ++r) load8(v[r], rows[r] + std::size_t{x} * 4);
            transpose8(v);
            for (unsigned j = 0; j < 8; ++j) store8(cols + std::size_t{x + j} * kLane, v[j]);
        }
    }
#if QUILLO_RESAMPLE_AVX2
    if constexpr (In == 4 && Out == 3 && kStrip == 8) {
        if (has_avx2()) x = to_columns_drop_alpha_avx2(rows, w, cols);
    }
#endif
    for (; x < w; ++x)
        for (unsigned r = 0; r < kStrip; ++r)
            std::memcpy(cols + std::size_t{x} * kLane + r * Out, rows[r] + std::size_t{x} * In, Out);
}

// One output position of the strip: `kLane` bytes, the output pixel of each
// row, from the columns its taps start at.
template <unsigned Out, unsigned N>
inline void filter_column(const std::uint8_t* __restrict c, const std::int32_t* __restrict wt, std::uint32_t n,
                          std::uint8_t* __restrict res) {
    constexpr unsigned kLane = kStrip * Out;
    if constexpr (N != 0) {
        for (unsigned j = 0; j < kLane; ++j) {
            std::int32_t acc = kHalf;
            for (unsigned k = 0; k < N; ++k) acc += static_cast<std::int32_t>(c[k * kLane + j]) * wt[k];
            res[j] = clip8(acc);
        }
    } else {
        std::int32_t acc[kLane];
        for (unsigned j = 0; j < kLane; ++j) acc[j] = kHalf;
        for (std::uint32_t k = 0; k < n; ++k)
            for (unsigned j = 0; j < kLane; ++j) acc[j] += static_cast<std::int32_t>(c[k * kLane + j]) * wt[k];
        for (unsigned j = 0; j < kLane; ++j) res[j] = clip8(acc[j]);
    }
}

#if QUILLO_RESAMPLE_AVX2
// The strip's filtered columns, `kLane` = 32 bytes each, for every output
// position: the taps of each position in a loop of its own, every byte's sum
// in a register across the taps.
QUILLO_AVX2 void filter_columns_avx2(const std::uint8_t* cols, const Taps& tx, std::uint32_t nw,
                                     std::uint8_t* res) {
    constexpr unsigned kLane = 32;
    for (std::uint32_t o = 0; o < nw; ++o)
        sum_taps_avx2(cols + std::size_t{tx.first[o]} * kLane, kLane, tx.weight.data() + std::size_t{o} * tx.stride,
                      tx.count[o], res + std::size_t{o} * kLane);
}
#endif

#if QUILLO_RESAMPLE_AVX2
// The same for a strip without alpha, `kLane` = 24 bytes a column.
QUILLO_AVX2 void filter_columns24_avx2(const std::uint8_t* cols, const Taps& tx, std::uint32_t nw,
                                       std::uint8_t* res) {
    for (std::uint32_t o = 0; o < nw; ++o)
        sum_taps24_avx2(cols + std::size_t{tx.first[o]} * 24, tx.weight.data() + std::size_t{o} * tx.stride,
                        tx.count[o], res + std::size_t{o} * 24);
}
#endif

// Writes the filtered columns of the strip (`Out` bytes of each of the
// kStrip rows for every output position) back to its first `m` rows.
// Four-byte pixels go back eight positions at a time by the transpose that
// laid them out, so that each row takes one 32-byte store.
template <unsigned Out>
void columns_to_rows(const std::uint8_t* res, unsigned m, std::uint8_t* const* out, std::uint32_t nw) {
    constexpr unsigned kLane = kStrip * Out;
    std::uint32_t o = 0;
    if constexpr (Out == 4 && kStrip == 8) {
        for (; o + 8 <= nw; o += 8) {
            Px8 v[8];
            for (unsigned j = 0; j < 8; ++j) load8(v[j], res + std::size_t{o + j} * kLane);
            transpose8(v);
            for (unsigned r = 0; r < m; ++r) store8(out[r] + std::size_t{o} * 4, v[r]);
        }
    }
#if QUILLO_RESAMPLE_AVX2
    if constexpr (Out == 3 && kStrip == 8) {
        if (has_avx2()) o = three_columns_to_rows_avx2(res, m, out, nw);
    }
#endif
    for (; o < nw; ++o)
        for (unsigned r = 0; r < m; ++r)
            std::memcpy(out[r] + std::size_t{o} * Out, res + std::size_t{o} * kLane + r * Out, Out);
}

// Filters the strip's `m` rows (m <= kStrip) horizontally: `In` bytes a
// source pixel, of which the first `Out` are kept. `N` is the taps of every
// output position, or 0 when they vary. `cols` holds (w + nw) * kStrip * Out
// bytes: the strip laid out by column, then its filtered columns. Rows past
// m repeat the last row, so the strip always holds kStrip rows; only the
// first m are written out.
template <unsigned In, unsigned Out, unsigned N>
void horizontal_strip(const std::uint8_t* const* src, unsigned m, std::uint8_t* const* out, const Taps& tx,
                      std::uint32_t w, std::uint32_t nw, std::uint8_t* cols) {
    constexpr unsigned kLane = kStrip * Out;  // bytes of one column of the strip
    const std::uint8_t* rows[kStrip];
    for (unsigned r = 0; r < kStrip; ++r) rows[r] = src[std::min(r, m - 1)];
    to_columns<In, Out>(rows, w, cols);
    std::uint8_t* res = cols + std::size_t{w} * kLane;
#if QUILLO_RESAMPLE_AVX2
    if (kLane == 32 && has_avx2()) {
        filter_columns_avx2(cols, tx, nw, res);
        return columns_to_rows<Out>(res, m, out, nw);
    }
    if (kLane == 24 && has_avx2()) {
        filter_columns24_avx2(cols, tx, nw, res);
        return columns_to_rows<Out>(res, m, out, nw);
    }
#endif
    for (std::uint32_t o = 0; o < nw; ++o)
        filter_column<Out, N>(cols + std::size_t{tx.first[o]} * kLane, tx.weight.data() + std::size_t{o} * tx.stride,
                              tx.count[o], res + std::size_t{o} * kLane);
    columns_to_rows<Out>(res, m, out, nw);
}

template <unsigned In, unsigned Out>
void horizontal(const std::uint8_t* const* src, unsigned m, std::uint8_t* const* out, const Taps& tx,
                std::uint32_t w, std::uint32_t nw, std::uint8_t* cols) {
    const bool fixed = !tx.count.empty() && tx.count[0] == tx.max_count;
    switch (fixed ? tx.max_count : 0) {
        case 2: return horizontal_strip<In, Out, 2>(src, m, out, tx, w, nw, cols);
        case 3: return horizontal_strip<In, Out, 3>(src, m, out, tx, w, nw, cols);
        case 4: return horizontal_strip<In, Out, 4>(src, m, out, tx, w, nw, cols);
        case 5: return horizontal_strip<In, Out, 5>(src, m, out, tx, w, nw, cols);
        case 6: return horizontal_strip<In, Out, 6>(src, m, out, tx, w, nw, cols);
        default: return horizontal_strip<In, Out, 0>(src, m, out, tx, w, nw, cols);
    }
}

// Copies the first `Out` of every `In` bytes (a pass the horizontal filter
// would leave unchanged).
template <unsigned In, unsigned Out>
void keep_channels(const std::uint8_t* src, std::uint8_t* out, std::uint32_t w) {
    for (std::uint32_t x = 0; x < w; ++x)
        for (unsigned c = 0; c < Out; ++c) out[std::size_t{x} * Out + c] = src[std::size_t{x} * In + c];
}

// One output row from the rows of its vertical window. Windows of up to
// eight rows (every reduction of up to about three and a half times with
// the triangle filter) have a loop of their own with the taps unrolled, so
// each byte's sum stays in a vector register; longer windows sum into
// blocks of accumulators short enough to stay in the first-level cache.
template <unsigned N>
void vertical_taps(const std::uint8_t* const* rows, const std::int32_t* wt, std::uint8_t* out, std::size_t len) {
    const std::uint8_t* r[N];
    std::int32_t w[N];
    for (unsigned k = 0; k < N; ++k) r[k] = rows[k], w[k] = wt[k];
    for (std::size_t i = 0; i < len; ++i) {
        std::int32_t acc = kHalf;
        for (unsigned k = 0; k < N; ++k) acc += static_cast<std::int32_t>(r[k][i]) * w[k];
        out[i] = clip8(acc);
    }
}

void vertical_row(const std::uint8_t* const* rows, const std::int32_t* wt, std::uint32_t n, std::uint8_t* out,
                  std::size_t len) {
#if QUILLO_RESAMPLE_AVX2
    if (has_avx2()) return vertical_avx2(rows, wt, n, out, len);
#endif
    switch (n) {
        case 1: return vertical_taps<1>(rows, wt, out, len);
        case 2: return vertical_taps<2>(rows, wt, out, len);
        case 3: return vertical_taps<3>(rows, wt, out, len);
        case 4: return vertical_taps<4>(rows, wt, out, len);
        case 5: return vertical_taps<5>(rows, wt, out, len);
        case 6: return vertical_taps<6>(rows, wt, out, len);
        case 7: return vertical_taps<7>(rows, wt, out, len);
        case 8: return vertical_taps<8>(rows, wt, out, len);
        default: break;
    }
    constexpr std::size_t kBlock = 512;
    alignas(64) std::int32_t acc[kBlock];
    for (std::size_t base = 0; base < len; base += kBlock) {
        const std::size_t m = std::min(kBlock, len - base);
        for (std::size_t i = 0; i < m; ++i) acc[i] = kHalf;
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint8_t* row = rows[k] + base;
            const std::int32_t w = wt[k];
            for (std::size_t i = 0; i < m; ++i) acc[i] += static_cast<std::int32_t>(row[i]) * w;
        }
        for (std::size_t i = 0; i < m; ++i) out[base + i] = clip8(acc[i]);
    }
}

} // namespace

// What a resampling keeps between source rows: the taps of both axes, the
// ring of horizontally filtered rows the vertical window reads, and where
// the source and the output have got to.
struct RowStream::State {
    std::uint32_t w = 0, h = 0, nw = 0, nh = 0;
    unsigned in = 0, out = 0;
    bool across = false;
    Taps tx, ty;
    std::vector<std::uint8_t> cols;
    std::uint32_t ring = 0;
    std::vector<std::uint8_t> rows;
    std::vector<const std::uint8_t*> window;
    std::uint8_t* dst = nullptr;
    std::uint32_t next_in = 0;   // source rows taken so far
    std::uint32_t next_out = 0;  // output rows written so far
};

namespace {

using State = RowStream::State;

// Takes the next m source rows (m <= kStrip): they are filtered
// horizontally once, into the ring just deep enough for the vertical window
// (which only moves down) and one strip, and every output row whose window
// they complete is written. Without a vertical pass the strip goes straight
// to the output.
template <unsigned In, unsigned Out>
void push_rows(State& s, const std::uint8_t* const* src, unsigned m) {
    const std::size_t mid_row = std::size_t{s.nw} * Out;
    std::uint8_t* mid[kStrip];
    const std::uint32_t sy = s.next_in;
    for (unsigned r = 0; r < m; ++r)
        mid[r] = s.h == s.nh ? s.dst + mid_row * (sy + r) : s.rows.data() + mid_row * ((sy + r) % s.ring);
    if (s.across)
        horizontal<In, Out>(src, m, mid, s.tx, s.w, s.nw, s.cols.data());
    else
        for (unsigned r = 0; r < m; ++r) keep_channels<In, Out>(src[r], mid[r], s.w);
    s.next_in = sy + m;
    if (s.h == s.nh) {
        s.next_out = s.next_in;
        return;
    }
    while (s.next_out < s.nh) {
        const std::uint32_t y = s.next_out;
        const std::uint32_t first = s.ty.first[y], n = s.ty.count[y];
        if (first + n > s.next_in) break;
        for (std::uint32_t k = 0; k < n; ++k) s.window[k] = s.rows.data() + mid_row * ((first + k) % s.ring);
        vertical_row(s.window.data(), s.ty.weight.data() + std::size_t{y} * s.ty.stride, n, s.dst + mid_row * y,
                     mid_row);
        ++s.next_out;
    }
}

// Both passes over rows of a buffer in memory. Source rows go straight to
// the vertical pass when they need no horizontal one and no channel is
// dropped; otherwise they are pushed a strip at a time. Nothing of the
// frame's size is allocated besides the output.
template <unsigned In>
void resample_direct(const std::uint8_t* px, std::uint32_t w, std::uint32_t h, std::uint8_t* dst,
                     std::uint32_t nh, Filter filter) {
    const std::size_t row = std::size_t{w} * In;
    const Taps ty = taps_for(h, nh, filter);
    std::vector<const std::uint8_t*> window(ty.max_count);
    for (std::uint32_t y = 0; y < nh; ++y) {
        const std::uint32_t n = ty.count[y];
        for (std::uint32_t k = 0; k < n; ++k) window[k] = px + row * (ty.first[y] + k);
        vertical_row(window.data(), ty.weight.data() + std::size_t{y} * ty.stride, n, dst + row * y, row);
    }
}

// Each channel combination is built twice on x86-64 with g++, for AVX2
// (where products of 32-bit lanes are one instruction) and for the
// baseline, and the loader picks the one the processor runs; everything
// they call is inlined into them so that it is vectorised for the same
// target (the AVX2 kernels above stay calls of their own, taken on either
// build when the processor has AVX2). Other compilers and processors build
// the baseline alone.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUILLO_RESAMPLE_TARGETS __attribute__((target_clones("avx2", "default"), flatten))
#else
#define QUILLO_RESAMPLE_TARGETS
#endif
#define QUILLO_RESAMPLE_KERNEL(in, out)                                                                       \
    QUILLO_RESAMPLE_TARGETS void push_##in##_##out(State& s, const std::uint8_t* const* src, unsigned m) {    \
        push_rows<in, out>(s, src, m);                                                                         \
    }
#define QUILLO_RESAMPLE_DIRECT(c)                                                                             \
    QUILLO_RESAMPLE_TARGETS void direct_##c(const std::uint8_t* px, std::uint32_t w, std::uint32_t h,          \
                                            std::uint8_t* dst, std::uint32_t nh, Filter filter) {             \
        resample_direct<c>(px, w, h, dst, nh, filter);                                                        \
    }
QUILLO_RESAMPLE_KERNEL(1, 1)
QUILLO_RESAMPLE_KERNEL(2, 2)
QUILLO_RESAMPLE_KERNEL(2, 1)
QUILLO_RESAMPLE_KERNEL(3, 3)
QUILLO_RESAMPLE_KERNEL(3, 2)
QUILLO_RESAMPLE_KERNEL(4, 4)
QUILLO_RESAMPLE_KERNEL(4, 3)
QUILLO_RESAMPLE_DIRECT(1)
QUILLO_RESAMPLE_DIRECT(2)
QUILLO_RESAMPLE_DIRECT(3)
QUILLO_RESAMPLE_DIRECT(4)
#undef QUILLO_RESAMPLE_DIRECT
#undef QUILLO_RESAMPLE_KERNEL
#undef QUILLO_RESAMPLE_TARGETS

void push_any(State& s, const std::uint8_t* const* src, unsigned m) {
    switch (s.in * 8 + s.out) {
        case 1 * 8 + 1: return push_1_1(s, src, m);
        case 2 * 8 + 2: return push_2_2(s, src, m);
        case 2 * 8 + 1: return push_2_1(s, src, m);
        case 3 * 8 + 3: return push_3_3(s, src, m);
        case 3 * 8 + 2: return push_3_2(s, src, m);
        case 4 * 8 + 4: return push_4_4(s, src, m);
        case 4 * 8 + 3: return push_4_3(s, src, m);
        default: return;
    }
}

bool run(std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h, unsigned channels, std::span<std::uint8_t> dst,
         std::uint32_t nw, std::uint32_t nh, Filter filter, bool drop_alpha) {
    if (w == 0 || h == 0 || nw == 0 || nh == 0 || channels == 0 || channels > 4) return false;
    const std::size_t row = std::size_t{w} * channels;
    if (px.size() / row < h) return false;
    const unsigned out_channels = drop_alpha ? channels - 1 : channels;
    if (w == nw && h != nh && !drop_alpha) {
        if (dst.size() / row < nh) return false;
        const std::uint8_t* p = px.data();
        std::uint8_t* d = dst.data();
        switch (channels) {
            case 1: direct_1(p, w, h, d, nh, filter); return true;
            case 2: direct_2(p, w, h, d, nh, filter); return true;
            case 3: direct_3(p, w, h, d, nh, filter); return true;
            case 4: direct_4(p, w, h, d, nh, filter); return true;
            default: return false;
        }
    }
    RowStream stream;
    if (!stream.start(w, h, channels, out_channels, dst, nw, nh, filter)) return false;
    const std::uint8_t* src[kStrip];
    for (std::uint32_t y = 0; y < h; y += kStrip) {
        const unsigned m = std::min<std::uint32_t>(kStrip, h - y);
        for (unsigned r = 0; r < m; ++r) src[r] = px.data() + row * (y + r);
        stream.push(src, m);
    }
    return stream.done();
}

}  // namespace

RowStream::RowStream() = default;
RowStream::~RowStream() = default;
RowStream::RowStream(RowStream&&) noexcept = default;
RowStream& RowStream::operator=(RowStream&&) noexcept = default;

bool RowStream::start(std::uint32_t w, std::uint32_t h, unsigned channels, unsigned out_channels,
                      std::span<std::uint8_t> dst, std::uint32_t nw, std::uint32_t nh, Filter filter) {
    s_.reset();
    if (w == 0 || h == 0 || nw == 0 || nh == 0 || channels == 0 || channels > 4) return false;
    if (out_channels != channels && out_channels + 1 != channels) return false;
    if (out_channels == 0 || dst.size() / (std::size_t{nw} * out_channels) < nh) return false;
    auto s = std::make_unique<State>();
    s->w = w, s->h = h, s->nw = nw, s->nh = nh;
    s->in = channels, s->out = out_channels;
    s->dst = dst.data();
    s->across = w != nw;
    if (s->across) {
        s->tx = taps_for(w, nw, filter);
        if (s->tx.max_count <= 6 && w >= s->tx.max_count) widen_to_longest(s->tx, w);
        // With room after the filtered columns for the AVX2 stores of the
        // three-byte strip, which write 8 bytes past their 24 and read 4.
        s->cols.resize((std::size_t{w} + nw) * kStrip * out_channels + 32);
    }
    if (h != nh) {
        s->ty = taps_for(h, nh, filter);
        s->ring = s->ty.max_count + kStrip;
        s->rows.resize(std::size_t{s->ring} * nw * out_channels);
        s->window.resize(s->ty.max_count);
    }
    s_ = std::move(s);
    return true;
}

void RowStream::push(const std::uint8_t* const* rows, unsigned m) {
    if (!s_ || m == 0) return;
    m = std::min<std::uint32_t>({m, kRowsPerPush, s_->h - s_->next_in});
    if (m) push_any(*s_, rows, m);
}

std::uint32_t RowStream::rows_wanted() const { return s_ ? s_->h - s_->next_in : 0; }

bool RowStream::done() const { return s_ && s_->next_out == s_->nh; }

std::vector<std::uint8_t> resample(std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h,
                                   unsigned channels, std::uint32_t nw, std::uint32_t nh, Filter filter) {
    const std::size_t row = std::size_t{w} * channels;
    if (w == 0 || h == 0 || nw == 0 || nh == 0 || channels == 0 || px.size() / row < h) return {};
    if (w == nw && h == nh) return {px.begin(), px.begin() + static_cast<std::ptrdiff_t>(row * h)};
    std::vector<std::uint8_t> out(std::size_t{nw} * nh * channels);
    if (!run(px, w, h, channels, out, nw, nh, filter, false)) return {};
    return out;
}

bool resample_into(std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h, unsigned channels,
                   std::span<std::uint8_t> dst, std::uint32_t nw, std::uint32_t nh, Filter filter) {
    return run(px, w, h, channels, dst, nw, nh, filter, false);
}

std::vector<std::uint8_t> resample_rgb(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                                       std::uint32_t nw, std::uint32_t nh, Filter filter) {
    if (w == 0 || h == 0 || nw == 0 || nh == 0 || rgba.size() / (std::size_t{w} * 4) < h) return {};
    std::vector<std::uint8_t> out(std::size_t{nw} * nh * 3);
    if (!run(rgba, w, h, 4, out, nw, nh, filter, true)) return {};
    return out;
}

bool rgb_of_rgba_is_faster() {
#if QUILLO_RESAMPLE_AVX2
    return has_avx2();
#else
    // The portable strip of three bytes a pixel costs about twice the
    // four-byte one.
    return false;
#endif
}

std::vector<std::uint8_t> rgba_to_rgb(std::span<const std::uint8_t> rgba) {
    std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
    for (std::size_t i = 0, j = 0; i + 3 < rgba.size(); i += 4, j += 3) {
        rgb[j] = rgba[i];
        rgb[j + 1] = rgba[i + 1];
        rgb[j + 2] = rgba[i + 2];
    }
    return rgb;
}

std::uint32_t scaled_side(std::uint32_t side, float scale) {
    const float v = std::round(static_cast<float>(side) * scale);
    return v < 1.0f ? 1u : static_cast<std::uint32_t>(v);
}

std::pair<std::uint32_t, std::uint32_t> fit_inside(std::uint32_t w, std::uint32_t h, std::uint32_t max_side) {
    if (w == 0 || h == 0) return {w, h};
    if (w >= h) {
        const double o = std::round(static_cast<double>(h) * max_side / w);
        return {max_side, static_cast<std::uint32_t>(std::max(1.0, o))};
    }
    const double o = std::round(static_cast<double>(w) * max_side / h);
    return {static_cast<std::uint32_t>(std::max(1.0, o)), max_side};
}

}  // namespace quillo_core::image_resample
