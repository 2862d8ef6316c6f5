// The parallel decode of one baseline JPEG: markers, entropy decode in
// speculative chunks that synchronise, the chain of true blocks, and the
// reconstruction by rows of MCUs. See jpeg_parallel.h for what is taken and
// why.
#include "core/decode/jpeg_parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <thread>

#include "core/decode/decode_caps.h"
#include "core/decode/image_source/bytes.h"
#include "core/decode/image_source/jpeg_segments.h"

namespace quillo_core::jpeg_parallel {
namespace {

namespace is = quillo_core::image_source;

// Zigzag position -> natural (row-major) index.
constexpr std::uint8_t kNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                       12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                       35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                       58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Bits looked up at once; longer codes take the canonical walk.
constexpr int kFastBits = 11;

struct Huffman {
    bool defined = false;
    std::uint16_t fast[1 << kFastBits] = {};  // length << 8 | symbol; 0 for longer codes
    std::int32_t maxcode[17] = {};             // -1 where no code has that length
    std::int32_t valoff[17] = {};
    std::uint8_t vals[256] = {};
    // For AC tables: the code and its extra bits in one look-up where both
    // fit in kFastBits. Bits 0-5: bits taken; 6-7: kind (kAcSlow, kAcValue,
    // kAcZeroRun, kAcEnd); 8-11: the zero run before the value; 16-31: the
    // value.
    std::int32_t ac_fast[1 << kFastBits] = {};
};
constexpr int kAcSlow = 0, kAcValue = 1, kAcZeroRun = 2, kAcEnd = 3;

// The derived table of a DHT entry; false for a table libjpeg would refuse
// (more than 256 symbols, or codes that overflow their length).
bool build_huffman(Huffman& h, const std::uint8_t* counts, const std::uint8_t* vals, std::size_t nvals) {
    h = Huffman{};
    std::size_t total = 0;
    for (int l = 0; l < 16; ++l) total += counts[l];
    if (total > 256 || total > nvals) return false;
    std::int32_t code = 0;
    std::size_t k = 0;
    for (int l = 1; l <= 16; ++l) {
        const unsigned n = counts[l - 1];
        h.maxcode[l] = -1;
        if (n) {
            h.valoff[l] = static_cast<std::int32_t>(k) - code;
            for (unsigned i = 0; i < n; ++i, ++k, ++code) {
                if (code >= (std::int32_t{1} << l)) return false;  // more codes than the length holds
                h.vals[k] = vals[k];
                if (l <= kFastBits) {
                    const int shift = kFastBits - l;
                    for (int f = code << shift, e = (code + 1) << shift; f < e; ++f)
                        h.fast[f] = static_cast<std::uint16_t>(l << 8 | vals[k]);
                }
            }
            h.maxcode[l] = code - 1;
        }
        if (code >= (std::int32_t{1} << l)) return false;
        code <<= 1;
    }
    for (int p = 0; p < (1 << kFastBits); ++p) {
        const int e = h.fast[p];
        if (!e) continue;
        const int l = e >> 8, r = (e & 0xFF) >> 4, sz = e & 15;
        if (sz == 0) {
            h.ac_fast[p] = l | (r == 15 ? kAcZeroRun : kAcEnd) << 6;
        } else if (l + sz <= kFastBits) {
            const auto v = static_cast<std::uint32_t>(p >> (kFastBits - l - sz)) & ((1u << sz) - 1);
            const int value = v < (1u << (sz - 1)) ? static_cast<int>(v) - (1 << sz) + 1 : static_cast<int>(v);
            h.ac_fast[p] = static_cast<std::int32_t>((l + sz) | kAcValue << 6 | r << 8 |
                                                     static_cast<std::uint32_t>(value) << 16);
        }
    }
    h.defined = true;
    return true;
}

// 64 bits of the stream from bit `pos` on, first bit highest. The buffer
// carries padding past its data, so a read near the end stays inside it.
inline std::uint64_t window(const std::uint8_t* d, std::uint64_t pos) {
    std::uint64_t v;
    std::memcpy(&v, d + (pos >> 3), 8);
    return __builtin_bswap64(v) << (pos & 7);
}

inline int decode_symbol(const Huffman& h, std::uint64_t w, int& len) {
    const std::uint16_t e = h.fast[w >> (64 - kFastBits)];
    if (e) {
        len = e >> 8;
        return e & 0xFF;
    }
    for (int l = kFastBits + 1; l <= 16; ++l) {
        const auto code = static_cast<std::int32_t>(w >> (64 - l));
        if (code <= h.maxcode[l]) {
            len = l;
            return h.vals[code + h.valoff[l]];
        }
    }
    return -1;
}

inline int extend(std::uint32_t v, int s) {
    return v < (1u << (s - 1)) ? static_cast<int>(v) - (1 << s) + 1 : static_cast<int>(v);
}

// One block as the entropy decoder gives it: the DC difference and the
// non-zero AC coefficients (natural index, quantised value).
struct BlockCodes {
    int dc_diff = 0;
    int n = 0;
    std::uint8_t idx[63];
    std::int16_t val[63];
};

// The most bits one block can take (64 codes of 16 bits, each with up to 15
// extra bits), rounded up to bytes: the padding after the data, so that a
// block is checked against the data's end only once it is decoded.
constexpr std::size_t kBlockBytes = 64 * 31 / 8 + 8;

// Decodes one block from bit `pos`; false on an invalid code, a DC category
// past 8-bit data's or coefficients past the 64th. The bits are kept in a
// register, refilled whenever fewer remain than one code and its extra bits
// can take.
inline bool decode_block(const std::uint8_t* d, std::uint64_t& pos_io, const Huffman& dc, const Huffman& ac,
                         BlockCodes& out) {
    std::uint64_t pos = pos_io;
    std::uint64_t w = window(d, pos);
    int avail = 64 - static_cast<int>(pos & 7);
    auto consume = [&](int n) {
        w <<= n;
        avail -= n;
        pos += static_cast<unsigned>(n);
    };
    int len = 0;
    const int s = decode_symbol(dc, w, len);
    if (s < 0 || s > 11) return false;
    consume(len);
    out.dc_diff = s ? extend(static_cast<std::uint32_t>(w >> (64 - s)), s) : 0;
    consume(s);
    int n = 0;
    for (int k = 1; k < 64;) {
        if (avail < 32) {
            w = window(d, pos);
            avail = 64 - static_cast<int>(pos & 7);
        }
        const std::int32_t e = ac.ac_fast[w >> (64 - kFastBits)];
        const int kind = (e >> 6) & 3;
        if (kind == kAcValue) {
            k += (e >> 8) & 15;
            if (k > 63) return false;
            out.idx[n] = kNatural[k];
            out.val[n] = static_cast<std::int16_t>(e >> 16);
            ++n;
            ++k;
            consume(e & 63);
            continue;
        }
        if (kind == kAcEnd) {
            consume(e & 63);
            break;
        }
        if (kind == kAcZeroRun) {
            consume(e & 63);
            k += 16;
            continue;
        }
        const int rs = decode_symbol(ac, w, len);
        if (rs < 0) return false;
        consume(len);
        const int r = rs >> 4, sz = rs & 15;
        if (sz == 0) {
            if (r != 15) break;
            k += 16;
            continue;
        }
        k += r;
        if (k > 63) return false;
        out.idx[n] = kNatural[k];
        out.val[n] = static_cast<std::int16_t>(extend(static_cast<std::uint32_t>(w >> (64 - sz)), sz));
        ++n;
        consume(sz);
        ++k;
    }
    out.n = n;
    pos_io = pos;
    return true;
}

// ------------------------------------------------------------------ markers

struct Component {
    std::uint8_t id = 0, h = 1, v = 1, tq = 0, td = 0, ta = 0;
    std::uint32_t width_in_blocks = 0, height_in_blocks = 0;
};

struct Layout {
    std::uint32_t width = 0, height = 0;
    int ncomp = 0;
    Component comp[3];
    unsigned hmax = 1, vmax = 1;
    std::uint32_t mcus_x = 0, mcus_y = 0;
    int bpm = 0;  // blocks per MCU
    // Per block of an MCU: its component (frame index) and place in the MCU.
    std::uint8_t block_comp[10] = {}, block_x[10] = {}, block_y[10] = {};
    std::uint16_t qt[4][64] = {};  // natural order
    bool qdefined[4] = {};
    Huffman dc[4], ac[4];
    std::uint32_t restart_interval = 0;
    std::size_t entropy_begin = 0;

    std::uint64_t total_blocks() const { return std::uint64_t{mcus_x} * mcus_y * static_cast<unsigned>(bpm); }
};

// The frame and scan as this decoder needs them; none for anything it does
// not take (the caller then decodes with libjpeg-turbo).
std::optional<Layout> parse_layout(std::span<const std::uint8_t> b) {
    if (b.size() < 4 || b[0] != 0xFF || b[1] != is::kJpegSoi) return std::nullopt;
    auto L = std::make_optional<Layout>();
    bool frame = false;
    is::JpegSegments walk(b, 2);
    while (auto seg = walk.next()) {
        if (!seg->complete()) return std::nullopt;
        const auto p = seg->payload;
        const std::uint8_t m = seg->marker;
        if (m == 0xDB) {  // DQT
            std::size_t i = 0;
            while (i < p.size()) {
                const unsigned pq = p[i] >> 4, tq = p[i] & 15;
                if (pq > 1 || tq > 3) return std::nullopt;
                const std::size_t n = pq ? 128 : 64;
                if (p.size() - i - 1 < n) return std::nullopt;
                for (int k = 0; k < 64; ++k)
                    L->qt[tq][kNatural[k]] = pq ? static_cast<std::uint16_t>(p[i + 1 + 2 * k] << 8 | p[i + 2 + 2 * k])
                                                : p[i + 1 + k];
                L->qdefined[tq] = true;
                i += 1 + n;
            }
        } else if (m == 0xC4) {  // DHT
            std::size_t i = 0;
            while (i < p.size()) {
                if (p.size() - i < 17) return std::nullopt;
                const unsigned tc = p[i] >> 4, th = p[i] & 15;
                if (tc > 1 || th > 3) return std::nullopt;
                std::size_t total = 0;
                for (int l = 0; l < 16; ++l) total += p[i + 1 + l];
                if (p.size() - i - 17 < total) return std::nullopt;
                if (!build_huffman(tc ? L->ac[th] : L->dc[th], p.data() + i + 1, p.data() + i + 17, total))
                    return std::nullopt;
                i += 17 + total;
            }
        } else if (m == 0xDD) {  // DRI
            if (p.size() < 2) return std::nullopt;
            L->restart_interval = is::bytes::be16(p, 0);
        } else if (m == 0xEE) {  // Adobe: its colour transform is libjpeg's to interpret
            return std::nullopt;
        } else if (m == 0xC0 || m == 0xC1) {
            if (frame || p.size() < 6 || p[0] != 8) return std::nullopt;
            L->height = is::bytes::be16(p, 1);
            L->width = is::bytes::be16(p, 3);
            L->ncomp = p[5];
            if (L->width == 0 || L->height == 0 || (L->ncomp != 1 && L->ncomp != 3) ||
                p.size() < 6 + 3 * std::size_t(L->ncomp))
                return std::nullopt;
            for (int c = 0; c < L->ncomp; ++c) {
                Component& k = L->comp[c];
                k.id = p[6 + 3 * c];
                k.h = p[7 + 3 * c] >> 4;
                k.v = p[7 + 3 * c] & 15;
                k.tq = p[8 + 3 * c];
                if (k.h < 1 || k.h > 4 || k.v < 1 || k.v > 4 || k.tq > 3) return std::nullopt;
                for (int o = 0; o < c; ++o)
                    if (L->comp[o].id == k.id) return std::nullopt;
            }
            // Components whose ids spell R, G, B are RGB to libjpeg.
            if (L->ncomp == 3 && L->comp[0].id == 'R' && L->comp[1].id == 'G' && L->comp[2].id == 'B')
                return std::nullopt;
            frame = true;
        } else if ((m >= 0xC2 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xDC) {
            return std::nullopt;  // progressive, lossless, arithmetic, hierarchical, DNL
        } else if (m == is::kJpegSos) {
            if (!frame || p.empty() || p[0] != L->ncomp || p.size() < 1 + 2 * std::size_t(L->ncomp) + 3)
                return std::nullopt;
            const std::size_t ns = p[0];
            int order[3] = {-1, -1, -1};
            for (std::size_t s = 0; s < ns; ++s) {
                int found = -1;
                for (int c = 0; c < L->ncomp; ++c)
                    if (L->comp[c].id == p[1 + 2 * s]) found = c;
                if (found < 0) return std::nullopt;
                for (std::size_t o = 0; o < s; ++o)
                    if (order[o] == found) return std::nullopt;
                order[s] = found;
                Component& k = L->comp[found];
                k.td = p[2 + 2 * s] >> 4;
                k.ta = p[2 + 2 * s] & 15;
                if (k.td > 3 || k.ta > 3 || !L->dc[k.td].defined || !L->ac[k.ta].defined || !L->qdefined[k.tq])
                    return std::nullopt;
            }
            const std::size_t t = 1 + 2 * ns;
            if (p[t] != 0 || p[t + 1] != 63 || p[t + 2] != 0) return std::nullopt;
            // The grid of blocks: whole MCUs of every component in an
            // interleaved scan; a lone component's scan is its own blocks.
            if (L->ncomp == 1) {
                L->comp[0].h = L->comp[0].v = 1;
            }
            for (int c = 0; c < L->ncomp; ++c)
                L->hmax = std::max<unsigned>(L->hmax, L->comp[c].h), L->vmax = std::max<unsigned>(L->vmax, L->comp[c].v);
            for (int c = 0; c < L->ncomp; ++c) {
                Component& k = L->comp[c];
                const std::uint64_t cw = (std::uint64_t{L->width} * k.h + L->hmax - 1) / L->hmax;
                const std::uint64_t ch = (std::uint64_t{L->height} * k.v + L->vmax - 1) / L->vmax;
                k.width_in_blocks = static_cast<std::uint32_t>((cw + 7) / 8);
                k.height_in_blocks = static_cast<std::uint32_t>((ch + 7) / 8);
            }
            L->mcus_x = (L->width + 8 * L->hmax - 1) / (8 * L->hmax);
            L->mcus_y = (L->height + 8 * L->vmax - 1) / (8 * L->vmax);
            L->bpm = 0;
            for (std::size_t s = 0; s < ns; ++s) {
                const Component& k = L->comp[order[s]];
                for (unsigned y = 0; y < k.v; ++y)
                    for (unsigned x = 0; x < k.h; ++x) {
                        if (L->bpm == 10) return std::nullopt;  // libjpeg's limit per MCU
                        L->block_comp[L->bpm] = static_cast<std::uint8_t>(order[s]);
                        L->block_x[L->bpm] = static_cast<std::uint8_t>(x);
                        L->block_y[L->bpm] = static_cast<std::uint8_t>(y);
                        ++L->bpm;
                    }
            }
            L->entropy_begin = seg->end();
            return L;
        } else if (m == is::kJpegEoi) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The entropy-coded data with stuffed bytes and restart markers taken out,
// and the clean byte offset of every restart marker. Ends at the first other
// marker (or the buffer's end).
struct Entropy {
    std::unique_ptr<std::uint8_t[]> clean;  // data, then zero padding
    std::uint64_t bytes = 0;
    std::vector<std::uint64_t> restarts;
};

std::optional<Entropy> destuff(std::span<const std::uint8_t> b, std::size_t begin) {
    Entropy e;
    const std::size_t n = b.size() - std::min(b.size(), begin);
    // Left uninitialised: the data is written below, and the padding after
    // it cleared.
    e.clean.reset(new (std::nothrow) std::uint8_t[n + kBlockBytes + 16]);
    if (!e.clean) return std::nullopt;
    const std::uint8_t* p = b.data() + begin;
    const std::uint8_t* const end = b.data() + b.size();
    std::uint8_t* o = e.clean.get();
    unsigned next_rst = 0;
    while (p < end) {
        const auto* ff = static_cast<const std::uint8_t*>(std::memchr(p, 0xFF, static_cast<std::size_t>(end - p)));
        const std::uint8_t* stop = ff ? ff : end;
        std::memcpy(o, p, static_cast<std::size_t>(stop - p));
        o += stop - p;
        if (!ff) break;
        // Fill bytes (FF FF ...) may stand before a marker.
        const std::uint8_t* q = ff + 1;
        while (q < end && *q == 0xFF) ++q;
        if (q >= end) break;
        if (*q == 0x00 && q == ff + 1) {
            *o++ = 0xFF;
            p = q + 1;
        } else if (*q >= 0xD0 && *q <= 0xD7) {
            if (*q != 0xD0 + next_rst) return std::nullopt;  // out of order: libjpeg resynchronises
            next_rst = (next_rst + 1) & 7;
            e.restarts.push_back(static_cast<std::uint64_t>(o - e.clean.get()));
            p = q + 1;
        } else {
            break;
        }
    }
    e.bytes = static_cast<std::uint64_t>(o - e.clean.get());
    std::memset(o, 0, kBlockBytes + 16);
    return e;
}

// ------------------------------------------------------------------- sinks

// What a sink keeps of each block: `stride(component)` values computed from
// the block's codes (everything but the DC, which is only known once the
// chain of true blocks is).

// Every coefficient, for the coefficient decode.
struct CoefficientSink {
    using Value = std::int16_t;
    unsigned stride(int) const { return 64; }
    // `out` comes zeroed.
    void put(int, const BlockCodes& b, Value* out) const {
        for (int i = 0; i < b.n; ++i) out[b.idx[i]] = b.val[i];
    }
};

// The mean of the pixels of each (8/kh) x (8/kv) part of the block: the AC
// coefficients' share of it, dequantised. mean[k][i][u] is the mean over the
// i-th of k equal parts of the 8 samples of the 1-D inverse DCT's basis u.
struct BoxTables {
    float mean[4][8][8] = {};  // k = 1, 2, 4, 8
    BoxTables() {
        const double pi = std::acos(-1.0);
        for (int kl = 0; kl < 4; ++kl) {
            const int k = 1 << kl, span = 8 / k;
            for (int i = 0; i < k; ++i)
                for (int u = 0; u < 8; ++u) {
                    double s = 0;
                    for (int x = i * span; x < (i + 1) * span; ++x)
                        s += 0.5 * (u == 0 ? std::sqrt(0.5) : 1.0) * std::cos((2 * x + 1) * u * pi / 16);
                    mean[kl][i][u] = static_cast<float>(s / span);
                }
        }
    }
};
const BoxTables& box_tables() {
    static const BoxTables t;
    return t;
}

int log2_of(unsigned k) { return k == 1 ? 0 : k == 2 ? 1 : k == 4 ? 2 : 3; }

struct BoxSink {
    using Value = float;
    const Layout* layout = nullptr;
    unsigned kh[3] = {}, kv[3] = {};
    const float (*mh[3])[8] = {};
    const float (*mv[3])[8] = {};
    // Coefficients whose basis has a non-zero mean over some part: the
    // others (even frequencies that cancel out over every part) add nothing.
    std::uint64_t used[3] = {};

    unsigned stride(int c) const { return kh[c] * kv[c]; }
    // `out` comes zeroed.
    void put(int c, const BlockCodes& b, Value* out) const {
        // The usual shapes with fixed loop bounds, for the compiler.
        switch (kh[c] * 16 + kv[c]) {
            case 0x22: return put_fixed<2, 2>(c, b, out);
            case 0x44: return put_fixed<4, 4>(c, b, out);
            case 0x42: return put_fixed<4, 2>(c, b, out);
            case 0x21: return put_fixed<2, 1>(c, b, out);
            case 0x88: return put_fixed<8, 8>(c, b, out);
            case 0x11: return;  // the DC alone
            default: return put_any(c, b, out, kh[c], kv[c]);
        }
    }
    template <unsigned W, unsigned H>
    void put_fixed(int c, const BlockCodes& b, Value* out) const {
        put_any(c, b, out, W, H);
    }
    inline __attribute__((always_inline)) void put_any(int c, const BlockCodes& b, Value* out, unsigned w,
                                                       unsigned h) const {
        const std::uint16_t* q = layout->qt[layout->comp[c].tq];
        const std::uint64_t mask = used[c];
        const float(*tv)[8] = mv[c];
        const float(*th)[8] = mh[c];
        for (int n = 0; n < b.n; ++n) {
            const unsigned idx = b.idx[n], row = idx >> 3, col = idx & 7;
            if (!(mask >> idx & 1)) continue;
            const float f = static_cast<float>(b.val[n]) * static_cast<float>(q[idx]);
            for (unsigned i = 0; i < h; ++i) {
                const float a = f * tv[i][row];
                float* o = out + i * w;
                for (unsigned j = 0; j < w; ++j) o[j] += a * th[j][col];
            }
        }
    }
};

// ---------------------------------------------------------- entropy decode

// A block start as a chunk's decode met it.
struct Record {
    std::uint32_t pos = 0;    // in bits: the data is below 512 MiB
    std::uint32_t data = 0;   // offset of the sink's values
    std::uint8_t mcu_pos = 0;
    std::uint8_t flags = 0;
    std::int32_t dc = 0;      // the raw difference
};
constexpr std::uint8_t kRunStart = 1;  // first block after a (re)start of the decode
constexpr std::uint8_t kDcReset = 2;   // first block of a restart interval

template <class Value>
struct Run {
    std::vector<Record> recs;
    std::vector<Value> data;
    bool tail_broken = false;  // the decode failed after its last record
    std::uint64_t end_pos = 0;
    int end_mcu_pos = 0;
    // The decode carried on past the chunk until it met another chunk's
    // record: its blocks before that one, and where it met.
    std::vector<Record> over;
    std::vector<Value> over_data;
    bool over_to_end = false;  // carried on to the data's end without meeting one
    int sync_chunk = -1;
    std::size_t sync_index = 0;
};

struct Shared {
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> records{0};
    std::uint64_t record_cap = 0;
};

template <class Sink>
bool push_block(const Sink& sink, int c, const BlockCodes& codes, std::vector<Record>& recs,
                std::vector<typename Sink::Value>& data, Record r) {
    const std::size_t at = data.size();
    if (at > std::numeric_limits<std::uint32_t>::max() - 64) return false;
    r.data = static_cast<std::uint32_t>(at);
    r.dc = codes.dc_diff;
    data.resize(at + sink.stride(c));
    sink.put(c, codes, data.data() + at);
    recs.push_back(r);
    return true;
}

// Runs fn(0 .. n-1) on up to `threads` threads; false when a task threw.
template <class Fn>
bool parallel_for(std::size_t n, unsigned threads, Fn&& fn) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    auto body = [&] {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
        } catch (...) {
            ok = false;
        }
    };
    const unsigned extra = static_cast<unsigned>(std::min<std::size_t>(threads, n)) - (n > 0 ? 1 : 0);
    {
        std::vector<std::jthread> pool;
        try {
            for (unsigned t = 0; t < extra; ++t) pool.emplace_back(body);
        } catch (...) {
            ok = false;
        }
        body();
    }
    return ok;
}

unsigned thread_count(const Options& o) {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    return o.threads ? std::min(o.threads, hw * 4) : std::min(hw, 16u);
}

// A stretch of true blocks in stream order, from one run's records (their
// `dc` by then absolute) and values.
template <class Value>
struct Segment {
    std::uint64_t first = 0;  // index of its first block in the stream
    const Record* recs = nullptr;
    const Value* data = nullptr;
    std::size_t count = 0;
};

template <class Sink>
struct Decoded {
    std::vector<Run<typename Sink::Value>> runs;
    std::vector<Segment<typename Sink::Value>> segments;
};

// Walks the true blocks from block `b` on.
template <class Value>
class BlockCursor {
public:
    BlockCursor(const std::vector<Segment<Value>>& segs, std::uint64_t b) : segs_(segs) {
        const auto it = std::upper_bound(segs.begin(), segs.end(), b,
                                         [](std::uint64_t v, const Segment<Value>& s) { return v < s.first; });
        s_ = static_cast<std::size_t>(it - segs.begin()) - 1;
        i_ = static_cast<std::size_t>(b - segs[s_].first);
    }
    std::int32_t dc() const { return segs_[s_].recs[i_].dc; }
    const Value* values() const { return segs_[s_].data + segs_[s_].recs[i_].data; }
    void next() {
        if (++i_ == segs_[s_].count && s_ + 1 < segs_.size()) ++s_, i_ = 0;
    }

private:
    const std::vector<Segment<Value>>& segs_;
    std::size_t s_ = 0, i_ = 0;
};

// Failed starts one chunk's speculative decode may have before the picture is
// left to libjpeg.
constexpr std::size_t kMaxRestarts = 4096;

// Every 1,024 blocks a decode looks whether another has failed, and counts
// them against the cap on the records all decodes may keep; false to stop.
inline bool keep_going(std::size_t& made, Shared& sh) {
    if ((++made & 1023) != 0) return true;
    if (sh.failed.load(std::memory_order_relaxed)) return false;
    if (sh.records.fetch_add(1024, std::memory_order_relaxed) > sh.record_cap) {
        sh.failed = true;
        return false;
    }
    return true;
}

// The speculative decode of chunk [b0, b1) from its first bit.
template <class Sink>
void decode_chunk(const Layout& L, const Entropy& e, const Sink& sink, std::uint64_t b0, std::uint64_t b1,
                  Run<typename Sink::Value>& run, Shared& sh) {
    const std::uint8_t* d = e.clean.get();
    const std::uint64_t nbits = e.bytes * 8;
    std::uint64_t pos = b0;
    int mp = 0;
    std::uint8_t fresh = kRunStart;
    BlockCodes codes;
    std::size_t made = 0, restarts = 0;
    while (pos < b1) {
        if (!keep_going(made, sh)) return;
        const std::uint64_t start = pos;
        const int c = L.block_comp[mp];
        if (!decode_block(d, pos, L.dc[L.comp[c].td], L.ac[L.comp[c].ta], codes) || pos > nbits) {
            // Not synchronised yet (or damaged): start again at the next byte.
            // A real stream synchronises within a few blocks; data that keeps
            // failing is no such stream, and must not cost a decode per byte.
            if (++restarts > kMaxRestarts) {
                sh.failed = true;
                return;
            }
            pos = (start / 8 + 1) * 8;
            mp = 0;
            fresh = kRunStart;
            run.tail_broken = true;
            continue;
        }
        if (!push_block(sink, c, codes, run.recs, run.data, Record{static_cast<std::uint32_t>(start), 0, static_cast<std::uint8_t>(mp), fresh, 0})) {
            sh.failed = true;
            return;
        }
        fresh = 0;
        run.tail_broken = false;
        mp = mp + 1 == L.bpm ? 0 : mp + 1;
    }
    run.end_pos = pos;
    run.end_mcu_pos = mp;
}

// Carries chunk `i`'s decode on past its end until one of its block starts
// is one a later chunk recorded.
template <class Sink>
void carry_on(const Layout& L, const Entropy& e, const Sink& sink, const std::vector<std::uint64_t>& bounds,
              std::size_t i, std::vector<Run<typename Sink::Value>>& runs, Shared& sh) {
    auto& run = runs[i];
    if (run.tail_broken) return;
    const std::uint8_t* d = e.clean.get();
    const std::uint64_t nbits = e.bytes * 8;
    std::uint64_t pos = run.end_pos;
    int mp = run.end_mcu_pos;
    std::size_t j = i + 1, k = 0;
    BlockCodes codes;
    std::size_t made = 0;
    while (true) {
        while (j < runs.size() && pos >= bounds[j + 1]) ++j, k = 0;
        if (j >= runs.size()) {
            // At the data's end: the blocks carried on are the last ones.
            run.over_to_end = true;
            return;
        }
        const auto& recs = runs[j].recs;
        while (k < recs.size() && recs[k].pos < pos) ++k;
        if (k < recs.size() && recs[k].pos == pos && recs[k].mcu_pos == mp) {
            run.sync_chunk = static_cast<int>(j);
            run.sync_index = k;
            return;
        }
        if (!keep_going(made, sh)) return;
        const std::uint64_t start = pos;
        const int c = L.block_comp[mp];
        if (pos >= nbits || !decode_block(d, pos, L.dc[L.comp[c].td], L.ac[L.comp[c].ta], codes) || pos > nbits) {
            // The data ends (or is damaged) here: what was carried on so
            // far is all this decode gives.
            run.over_to_end = true;
            return;
        }
        if (!push_block(sink, c, codes, run.over, run.over_data,
                        Record{static_cast<std::uint32_t>(start), 0, static_cast<std::uint8_t>(mp), 0, 0})) {
            sh.failed = true;
            return;
        }
        mp = mp + 1 == L.bpm ? 0 : mp + 1;
    }
}

// Restart intervals [first, last) decoded exactly: each starts at its
// marker with the DC predictions reset.
template <class Sink>
void decode_intervals(const Layout& L, const Entropy& e, const Sink& sink, std::size_t first, std::size_t last,
                      Run<typename Sink::Value>& run, Shared& sh) {
    const std::uint8_t* d = e.clean.get();
    const std::uint64_t total_mcus = std::uint64_t{L.mcus_x} * L.mcus_y;
    BlockCodes codes;
    for (std::size_t iv = first; iv < last; ++iv) {
        if (sh.failed.load(std::memory_order_relaxed)) return;
        std::uint64_t pos = iv == 0 ? 0 : e.restarts[iv - 1] * 8;
        const std::uint64_t end = (iv < e.restarts.size() ? e.restarts[iv] : e.bytes) * 8;
        const std::uint64_t m0 = iv * std::uint64_t{L.restart_interval};
        const std::uint64_t m1 = std::min(total_mcus, m0 + L.restart_interval);
        std::uint8_t flags = kDcReset;
        for (std::uint64_t m = m0; m < m1; ++m)
            for (int mp = 0; mp < L.bpm; ++mp) {
                const std::uint64_t start = pos;
                const int c = L.block_comp[mp];
                if (!decode_block(d, pos, L.dc[L.comp[c].td], L.ac[L.comp[c].ta], codes) || pos > end ||
                    !push_block(sink, c, codes, run.recs, run.data,
                                Record{static_cast<std::uint32_t>(start), 0, static_cast<std::uint8_t>(mp), flags, 0})) {
                    sh.failed = true;
                    return;
                }
                flags = 0;
            }
    }
}

// The entropy decode: chunks decoded in parallel, the chain of true blocks
// through them, and each block's absolute DC.
template <class Sink>
std::optional<Decoded<Sink>> entropy_decode(const Layout& L, const Entropy& e, const Sink& sink, const Options& o) {
    using Value = typename Sink::Value;
    const std::uint64_t need = L.total_blocks();
    // Every block takes at least two bits (a DC code and an end of block).
    if (need == 0 || e.bytes * 4 < need || e.bytes >= (std::uint64_t{1} << 29)) return std::nullopt;
    const unsigned threads = thread_count(o);
    Shared sh;
    sh.record_cap = 2 * need + 65536;
    Decoded<Sink> out;
    try {
        if (L.restart_interval) {
            const std::uint64_t total_mcus = std::uint64_t{L.mcus_x} * L.mcus_y;
            const std::uint64_t intervals = (total_mcus + L.restart_interval - 1) / L.restart_interval;
            if (e.restarts.size() + 1 != intervals) return std::nullopt;
            // Groups of whole intervals, about four per thread.
            const std::size_t groups = static_cast<std::size_t>(std::min<std::uint64_t>(intervals, threads * 4u));
            out.runs.resize(groups);
            const bool ok = parallel_for(groups, threads, [&](std::size_t g) {
                const std::size_t a = static_cast<std::size_t>(intervals * g / groups);
                const std::size_t b = static_cast<std::size_t>(intervals * (g + 1) / groups);
                decode_intervals(L, e, sink, a, b, out.runs[g], sh);
            });
            if (!ok || sh.failed) return std::nullopt;
        } else {
            std::size_t chunk = o.chunk_bytes ? o.chunk_bytes : std::max<std::size_t>(e.bytes / (threads * 4u), 4096);
            chunk = std::max<std::size_t>(chunk, 1);
            const std::size_t chunks = static_cast<std::size_t>(std::max<std::uint64_t>(1, (e.bytes + chunk - 1) / chunk));
            std::vector<std::uint64_t> bounds(chunks + 1);
            for (std::size_t i = 0; i <= chunks; ++i) bounds[i] = std::min<std::uint64_t>(e.bytes, std::uint64_t{i} * chunk) * 8;
            out.runs.resize(chunks);
            // Room for a chunk's share of the blocks and a little more, so
            // that the vectors seldom grow (and copy) while decoding.
            std::size_t values = 0;
            for (int mp = 0; mp < L.bpm; ++mp) values += sink.stride(L.block_comp[mp]);
            const std::size_t share = static_cast<std::size_t>(need / chunks + need / chunks / 16 + 64);
            for (auto& r : out.runs) {
                r.recs.reserve(share);
                r.data.reserve(share * values / static_cast<unsigned>(L.bpm) + 64);
            }
            bool ok = parallel_for(chunks, threads, [&](std::size_t i) {
                decode_chunk(L, e, sink, bounds[i], bounds[i + 1], out.runs[i], sh);
            });
            if (!ok || sh.failed) return std::nullopt;
            ok = parallel_for(chunks, threads, [&](std::size_t i) { carry_on(L, e, sink, bounds, i, out.runs, sh); });
            if (!ok || sh.failed) return std::nullopt;
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }

    // The chain: from the first chunk, which starts truly, each run's true
    // records, then the blocks its decode carried on through up to the record
    // where it met a later chunk, whose records from there on are true.
    std::uint64_t count = 0;
    std::int32_t pred[3] = {0, 0, 0};
    int mp = 0;
    auto take = [&](std::vector<Record>& recs, const std::vector<Value>& data, std::size_t from, std::size_t to) {
        Segment<Value> seg{count, recs.data() + from, data.data(), 0};
        for (std::size_t k = from; k < to && count < need; ++k) {
            Record& r = recs[k];
            if (r.mcu_pos != mp) return false;
            const int c = L.block_comp[mp];
            if (r.flags & kDcReset) pred[0] = pred[1] = pred[2] = 0;
            pred[c] += r.dc;
            r.dc = pred[c];
            ++count;
            ++seg.count;
            mp = mp + 1 == L.bpm ? 0 : mp + 1;
        }
        if (seg.count) out.segments.push_back(seg);
        return true;
    };
    if (L.restart_interval) {
        for (auto& run : out.runs)
            if (!take(run.recs, run.data, 0, run.recs.size())) return std::nullopt;
        if (count != need) return std::nullopt;
        return out;
    }
    std::size_t c = 0, from = 0;
    if (out.runs[0].recs.empty() || out.runs[0].recs[0].pos != 0) return std::nullopt;
    while (true) {
        auto& run = out.runs[c];
        std::size_t to = from + 1;
        while (to < run.recs.size() && !(run.recs[to].flags & kRunStart)) ++to;
        to = std::min(to, run.recs.size());
        if (!take(run.recs, run.data, from, to)) return std::nullopt;
        if (count >= need) break;
        // The true decode failed inside this chunk.
        if (to < run.recs.size() || run.tail_broken) return std::nullopt;
        if (!take(run.over, run.over_data, 0, run.over.size())) return std::nullopt;
        if (count >= need || run.sync_chunk < 0) break;
        c = static_cast<std::size_t>(run.sync_chunk);
        from = run.sync_index;
    }
    if (count != need) return std::nullopt;
    return out;
}

// ----------------------------------------------------------------- colour

struct YccTables {
    int cr_r[256], cb_b[256], cr_g[256], cb_g[256];
    YccTables() {
        // libjpeg's fixed-point conversion, 16 fraction bits.
        constexpr int kBits = 16;
        constexpr std::int64_t kHalf = std::int64_t{1} << (kBits - 1);
        auto fix = [](double x) { return static_cast<std::int64_t>(x * (1 << kBits) + 0.5); };
        for (int i = 0; i < 256; ++i) {
            const std::int64_t x = i - 128;
            cr_r[i] = static_cast<int>((fix(1.40200) * x + kHalf) >> kBits);
            cb_b[i] = static_cast<int>((fix(1.77200) * x + kHalf) >> kBits);
            cr_g[i] = static_cast<int>(-fix(0.71414) * x);
            cb_g[i] = static_cast<int>(-fix(0.34414) * x + kHalf);
        }
    }
};
const YccTables& ycc_tables() {
    static const YccTables t;
    return t;
}

inline std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

std::optional<Coefficients> decode_coefficients(std::span<const std::uint8_t> jpeg, const Options& options) {
    const auto L = parse_layout(jpeg);
    if (!L) return std::nullopt;
    const auto e = destuff(jpeg, L->entropy_begin);
    if (!e) return std::nullopt;
    // 128 bytes a block, twice over while decoding: within the caps.
    if (L->total_blocks() > decode_caps::kMaxDecodedBytes / 256) return std::nullopt;
    const CoefficientSink sink;
    const auto dec = entropy_decode(*L, *e, sink, options);
    if (!dec) return std::nullopt;
    Coefficients out;
    out.components.resize(static_cast<std::size_t>(L->ncomp));
    for (int c = 0; c < L->ncomp; ++c) {
        auto& k = out.components[static_cast<std::size_t>(c)];
        k.blocks_w = L->mcus_x * L->comp[c].h;
        k.blocks_h = L->mcus_y * L->comp[c].v;
        k.width_in_blocks = L->comp[c].width_in_blocks;
        k.height_in_blocks = L->comp[c].height_in_blocks;
        k.coef.assign(std::size_t{k.blocks_w} * k.blocks_h * 64, 0);
    }
    BlockCursor<std::int16_t> blk(dec->segments, 0);
    for (std::uint32_t my = 0; my < L->mcus_y; ++my)
        for (std::uint32_t mx = 0; mx < L->mcus_x; ++mx)
            for (int mp = 0; mp < L->bpm; ++mp, blk.next()) {
                const int c = L->block_comp[mp];
                auto& k = out.components[static_cast<std::size_t>(c)];
                const std::size_t bx = mx * L->comp[c].h + L->block_x[mp];
                const std::size_t by = my * L->comp[c].v + L->block_y[mp];
                std::int16_t* dst = k.coef.data() + (by * k.blocks_w + bx) * 64;
                std::copy(blk.values(), blk.values() + 64, dst);
                dst[0] = static_cast<std::int16_t>(blk.dc());
            }
    return out;
}

std::optional<Picture> decode_scaled(std::span<const std::uint8_t> jpeg, unsigned eighths, std::uint64_t limit,
                                     const Options& options, std::vector<std::uint8_t>* storage) {
    if (eighths != 1 && eighths != 2 && eighths != 4) return std::nullopt;
    const auto L = parse_layout(jpeg);
    if (!L) return std::nullopt;
    BoxSink sink;
    sink.layout = &*L;
    const auto& box = box_tables();
    std::uint64_t values_per_mcu = 0;
    for (int c = 0; c < L->ncomp; ++c) {
        const unsigned h = L->comp[c].h, v = L->comp[c].v;
        // Each component straight at the output's resolution: no upsampling.
        if ((eighths * L->hmax) % h || (eighths * L->vmax) % v) return std::nullopt;
        const unsigned kh = eighths * L->hmax / h, kv = eighths * L->vmax / v;
        if (kh > 8 || kv > 8) return std::nullopt;
        sink.kh[c] = kh;
        sink.kv[c] = kv;
        sink.mh[c] = box.mean[log2_of(kh)];
        sink.mv[c] = box.mean[log2_of(kv)];
        for (unsigned idx = 0; idx < 64; ++idx) {
            bool any_h = false, any_v = false;
            for (unsigned j = 0; j < kh; ++j) any_h |= std::fabs(sink.mh[c][j][idx & 7]) > 1e-6f;
            for (unsigned i = 0; i < kv; ++i) any_v |= std::fabs(sink.mv[c][i][idx >> 3]) > 1e-6f;
            if (any_h && any_v) sink.used[c] |= std::uint64_t{1} << idx;
        }
        values_per_mcu += std::uint64_t{kh} * kv * h * v;
    }
    const std::uint32_t ow = static_cast<std::uint32_t>((std::uint64_t{L->width} * eighths + 7) / 8);
    const std::uint32_t oh = static_cast<std::uint32_t>((std::uint64_t{L->height} * eighths + 7) / 8);
    const std::uint64_t pw = std::uint64_t{L->mcus_x} * L->hmax * eighths, ph = std::uint64_t{L->mcus_y} * L->vmax * eighths;
    if (!decode_caps::within_caps(ow, oh) || !decode_caps::within_caps(pw, ph, static_cast<unsigned>(L->ncomp)))
        return std::nullopt;
    // What the decode holds at once: the output, the component planes (a
    // row of MCUs of them per thread, bounded here by the whole), and
    // every block's record and values (twice over while chunks overlap).
    const std::uint64_t mcus = std::uint64_t{L->mcus_x} * L->mcus_y;
    const std::uint64_t working = std::uint64_t{ow} * oh * 4 + pw * ph * static_cast<unsigned>(L->ncomp) +
                                  2 * (mcus * values_per_mcu * sizeof(float) + L->total_blocks() * (sizeof(Record) + 16));
    if (working > std::min(limit, decode_caps::kMaxDecodedBytes)) return std::nullopt;

    const auto e = destuff(jpeg, L->entropy_begin);
    if (!e) return std::nullopt;
    const auto dec = entropy_decode(*L, *e, sink, options);
    if (!dec) return std::nullopt;

    Picture out;
    out.width = ow;
    out.height = oh;
    try {
        if (storage && storage->capacity() >= std::size_t{ow} * oh * 4) out.rgba = std::move(*storage);
        out.rgba.resize(std::size_t{ow} * oh * 4);
        const auto& ycc = ycc_tables();
        const std::size_t rows_per_mcu = L->vmax * eighths;
        const bool ok = parallel_for(L->mcus_y, thread_count(options), [&](std::size_t my) {
            const std::size_t b0 = my * L->mcus_x * static_cast<unsigned>(L->bpm);
            // One row of MCUs of each component at the output's resolution.
            std::vector<std::uint8_t> planes[3];
            for (int c = 0; c < L->ncomp; ++c) planes[c].resize(static_cast<std::size_t>(pw) * rows_per_mcu);
            BlockCursor<float> blk(dec->segments, b0);
            for (std::uint32_t mx = 0; mx < L->mcus_x; ++mx)
                for (int mp = 0; mp < L->bpm; ++mp, blk.next()) {
                    const int c = L->block_comp[mp];
                    const unsigned kh = sink.kh[c], kv = sink.kv[c];
                    const std::size_t x0 = (std::size_t{mx} * L->comp[c].h + L->block_x[mp]) * kh;
                    const std::size_t y0 = std::size_t{L->block_y[mp]} * kv;
                    // The DC's share is the same in every part: a DC of d is
                    // a flat block of d * q / 8.
                    const float base = static_cast<float>(blk.dc()) * L->qt[L->comp[c].tq][0] / 8.0f + 128.5f;
                    for (unsigned i = 0; i < kv; ++i) {
                        std::uint8_t* dst = planes[c].data() + (y0 + i) * pw + x0;
                        const float* src = blk.values() + i * kh;
                        for (unsigned j = 0; j < kh; ++j) {
                            const float v = std::clamp(src[j] + base, 0.0f, 255.0f);
                            dst[j] = static_cast<std::uint8_t>(v);
                        }
                    }
                }
            const std::size_t y_end = std::min<std::size_t>(oh, (my + 1) * rows_per_mcu);
            for (std::size_t y = my * rows_per_mcu; y < y_end; ++y) {
                std::uint8_t* o = out.rgba.data() + y * ow * 4;
                const std::size_t band_row = (y - my * rows_per_mcu) * pw;
                const std::uint8_t* py = planes[0].data() + band_row;
                if (L->ncomp == 1) {
                    for (std::uint32_t x = 0; x < ow; ++x, o += 4) o[0] = o[1] = o[2] = py[x], o[3] = 255;
                    continue;
                }
                const std::uint8_t* pb = planes[1].data() + band_row;
                const std::uint8_t* pr = planes[2].data() + band_row;
                for (std::uint32_t x = 0; x < ow; ++x, o += 4) {
                    const int yy = py[x], cb = pb[x], cr = pr[x];
                    o[0] = clamp_byte(yy + ycc.cr_r[cr]);
                    o[1] = clamp_byte(yy + ((ycc.cb_g[cb] + ycc.cr_g[cr]) >> 16));
                    o[2] = clamp_byte(yy + ycc.cb_b[cb]);
                    o[3] = 255;
                }
            }
        });
        if (!ok) return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return out;
}

}  // namespace quillo_core::jpeg_parallel
