// JPEG through libjpeg-turbo, scaled in the DCT where that saves work: a
// picture past the caps at full size is still decoded when a scaled decode
// of it fits them.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <turbojpeg.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "core/decode/decode_caps.h"
#include "core/decode/image_resample.h"
#include "core/decode/image_source/bytes.h"
#include "core/decode/image_source/codecs.h"
#include "core/decode/image_source/jpeg_segments.h"
#include "core/decode/jpeg_parallel.h"

namespace quillo_core::image_source {
namespace {

using detail::Bytes;
using detail::Raster;

struct TjDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};

// What the markers of a JPEG stream tell about the memory and the bytes its
// decode needs.
struct StreamShape {
    // A single sequential Huffman scan holding every component: libjpeg
    // decodes it a band of rows at a time. Any other stream (progressive,
    // arithmetic, components in scans of their own) is read whole into the
    // picture's DCT coefficients, at full size whatever the output scale.
    bool one_pass = false;
    // DCT blocks of the whole picture, each component padded to whole MCUs
    // as libjpeg lays out its coefficient arrays.
    std::uint64_t blocks = 0;
    // Bytes of the stream after the first scan header.
    std::size_t entropy_bytes = 0;
};

// Bytes libjpeg keeps per block of a stream read whole: 64 coefficients of
// two bytes.
constexpr std::uint64_t kCoefficientBytesPerBlock = 128;

bool is_frame_marker(std::uint8_t m) {
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

std::uint64_t round_up(std::uint64_t v, std::uint64_t step) { return (v + step - 1) / step * step; }

// The shape of the stream from its frame header and its first scan header;
// none when either is missing or malformed.
std::optional<StreamShape> stream_shape(Bytes b) {
    struct Component {
        unsigned h, v;
    };
    std::optional<std::uint8_t> frame;
    std::uint64_t width = 0, height = 0;
    std::vector<Component> comps;
    JpegSegments walk(b, 2);
    while (auto seg = walk.next()) {
        if (!seg->complete()) return std::nullopt;
        const bytes::Span p = seg->payload;
        if (is_frame_marker(seg->marker) && !frame) {
            if (p.size() < 6) return std::nullopt;
            height = bytes::be16(p, 1);
            width = bytes::be16(p, 3);
            const std::size_t n = p[5];
            if (n == 0 || p.size() < 6 + 3 * n || width == 0 || height == 0) return std::nullopt;
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned hv = p[6 + 3 * i + 1];
                const Component c{hv >> 4, hv & 0x0F};
                if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return std::nullopt;
                comps.push_back(c);
            }
            frame = seg->marker;
        } else if (seg->marker == kJpegSos) {
            if (!frame || p.empty()) return std::nullopt;
            StreamShape shape;
            // C0 and C1 are the sequential Huffman frames.
            shape.one_pass = (*frame == 0xC0 || *frame == 0xC1) && p[0] == comps.size();
            unsigned hmax = 1, vmax = 1;
            for (const auto& c : comps) hmax = std::max(hmax, c.h), vmax = std::max(vmax, c.v);
            for (const auto& c : comps) {
                const std::uint64_t wb = (width * c.h + hmax * 8 - 1) / (hmax * 8);
                const std::uint64_t hb = (height * c.v + vmax * 8 - 1) / (vmax * 8);
                shape.blocks += round_up(wb, c.h) * round_up(hb, c.v);
            }
            shape.entropy_bytes = seg->end() <= b.size() ? b.size() - seg->end() : 0;
            return shape;
        }
    }
    return std::nullopt;
}

// How a stream is decoded: at which scale, or why not at all.
struct JpegPlan {
    int width = 0, height = 0;  // as the header declares them
    bool cmyk = false;
    bool one_pass = false;  // one sequential scan (StreamShape::one_pass)
    tjscalingfactor scale{1, 1};
};
enum class JpegRefusal { not_decoded, too_large };

// The smallest DCT scale whose longer side still reaches keep_side; the
// triangle filter does the rest of the reduction.
tjscalingfactor scale_for(int w, int h, std::uint32_t keep_side) {
    tjscalingfactor best{1, 1};
    if (static_cast<std::uint32_t>(std::max(w, h)) <= keep_side) return best;
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    std::uint64_t best_area = std::uint64_t(w) * std::uint64_t(h);
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor f = factors[i];
        if (f.num >= f.denom) continue;
        const int sw = TJSCALED(w, f), sh = TJSCALED(h, f);
        if (static_cast<std::uint32_t>(std::max(sw, sh)) < keep_side) continue;
        const std::uint64_t area = std::uint64_t(sw) * std::uint64_t(sh);
        if (area < best_area) {
            best = f;
            best_area = area;
        }
    }
    return best;
}

// Decides, from the headers alone and before anything is allocated for the
// pixels, whether and how the stream is decoded within `limit`.
std::expected<JpegPlan, JpegRefusal> plan_jpeg(void* tj, Bytes b, std::uint64_t limit, std::uint32_t keep_side) {
    if (b.size() < 4 || b.size() > ULONG_MAX) return std::unexpected(JpegRefusal::not_decoded);
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj, b.data(), static_cast<unsigned long>(b.size()), &w, &h, &subsamp, &colorspace) != 0)
        return std::unexpected(JpegRefusal::not_decoded);
    if (w <= 0 || h <= 0) return std::unexpected(JpegRefusal::not_decoded);
    JpegPlan plan;
    plan.width = w;
    plan.height = h;
    plan.cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    plan.scale = scale_for(w, h, keep_side);
    // What the decode may hold at once: the caller's limit, and never more
    // than the caps allow any stage of any decoder.
    const std::uint64_t budget = std::min(limit, decode_caps::kMaxDecodedBytes);
    const std::uint64_t out_bytes =
        std::uint64_t(TJSCALED(w, plan.scale)) * std::uint64_t(TJSCALED(h, plan.scale)) * 4;
    if (!decode_caps::within_caps(TJSCALED(w, plan.scale), TJSCALED(h, plan.scale)) || out_bytes > budget)
        return std::unexpected(JpegRefusal::too_large);

    const std::optional<StreamShape> shape = stream_shape(b);
    plan.one_pass = shape && shape->one_pass;
    // A stream read whole holds every coefficient at full size next to the
    // output: both must fit, whatever the scale.
    if (shape && !shape->one_pass && shape->blocks > (budget - out_bytes) / kCoefficientBytesPerBlock)
        return std::unexpected(JpegRefusal::too_large);

    const unsigned comps = colorspace == TJCS_GRAY ? 1 : plan.cmyk ? 4 : 3;
    if (decode_caps::within_caps(w, h, comps) && std::uint64_t(w) * std::uint64_t(h) <= limit / comps)
        return plan;
    // Past the caps at full size, only a stream decoded a band at a time is
    // within reach: there the output alone takes memory. Each of its blocks
    // takes at least two bits (a DC code and an end-of-block code), so a
    // stream shorter than that for the size it declares is no such picture:
    // a few bytes must not make the decoder spend seconds on gigapixels.
    if (!shape) return std::unexpected(JpegRefusal::not_decoded);
    if (!shape->one_pass) return std::unexpected(JpegRefusal::too_large);
    if (shape->entropy_bytes < shape->blocks / 4) return std::unexpected(JpegRefusal::not_decoded);
    return plan;
}

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to the setjmp of the call that failed. Only the
// short wrappers below set it, and they hold nothing that needs
// destroying, so the jump skips no destructor.
struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void jump_back(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); }
// Warnings (a truncated or slightly damaged file) are not printed; the
// decode goes on and still gives a picture, as the whole-frame decode does.
void stay_quiet(j_common_ptr, int) {}

// A libjpeg decompressor freed on every road out.
struct Decompressor {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    bool created = false;
    ~Decompressor() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

bool begin_decompress(Decompressor& d, Bytes b, const JpegPlan& plan) {
    d.info.err = jpeg_std_error(&d.errors.mgr);
    d.errors.mgr.error_exit = jump_back;
    d.errors.mgr.emit_message = stay_quiet;
    if (setjmp(d.errors.jump)) return false;
    jpeg_create_decompress(&d.info);
    d.created = true;
    jpeg_mem_src(&d.info, b.data(), static_cast<unsigned long>(b.size()));
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK) return false;
    // What tjDecompress2 sets for RGBA output without flags: the default
    // (accurate) inverse DCT and smooth chroma upsampling, so that both
    // roads give the same pixels.
    d.info.out_color_space = JCS_EXT_RGBA;
    d.info.scale_num = static_cast<unsigned>(plan.scale.num);
    d.info.scale_denom = static_cast<unsigned>(plan.scale.denom);
    return jpeg_start_decompress(&d.info) == TRUE;
}

// Reads the next `n` scanlines into `rows`; false on a fatal error or when
// the stream gives no more.
bool read_rows(Decompressor& d, JSAMPROW* rows, unsigned n) {
    if (setjmp(d.errors.jump)) return false;
    for (unsigned got = 0; got < n;) {
        const JDIMENSION k = jpeg_read_scanlines(&d.info, rows + got, n - got);
        if (k == 0) return false;
        got += k;
    }
    return true;
}

void end_decompress(Decompressor& d) {
    if (setjmp(d.errors.jump)) return;
    jpeg_abort_decompress(&d.info);
}

// A one-scan colour or grey stream decoded a band of RGBA scanlines at a
// time straight into the resampler, which reduces it to nw x nh pixels of
// `out_channels` bytes (4, or 3 without alpha) in `dst`: the picture at its
// DCT-scaled size is never held whole. False when the stream or a size is
// refused or the decode fails.
bool stream_resized(Bytes b, const JpegPlan& plan, std::uint32_t nw, std::uint32_t nh, unsigned out_channels,
                    std::span<std::uint8_t> dst, image_resample::Filter filter) {
    Decompressor d;
    if (!begin_decompress(d, b, plan)) return false;
    const std::uint32_t sw = d.info.output_width, sh = d.info.output_height;
    if (d.info.output_components != 4 ||
        sw != static_cast<std::uint32_t>(TJSCALED(plan.width, plan.scale)) ||
        sh != static_cast<std::uint32_t>(TJSCALED(plan.height, plan.scale)))
        return false;
    image_resample::RowStream stream;
    if (!stream.start(sw, sh, 4, out_channels, dst, nw, nh, filter)) return false;
    constexpr unsigned kBand = image_resample::RowStream::kRowsPerPush;
    std::vector<std::uint8_t> band(std::size_t{sw} * 4 * kBand);
    JSAMPROW rows[kBand];
    for (unsigned r = 0; r < kBand; ++r) rows[r] = band.data() + std::size_t{sw} * 4 * r;
    while (const std::uint32_t left = stream.rows_wanted()) {
        const unsigned n = std::min<std::uint32_t>(kBand, left);
        if (!read_rows(d, rows, n)) return false;
        stream.push(rows, n);
    }
    end_decompress(d);
    return stream.done();
}

// stream_resized into an RGBA raster.
std::optional<Raster> decode_jpeg_streamed(Bytes b, const JpegPlan& plan, std::uint32_t nw, std::uint32_t nh,
                                           std::uint64_t limit,
                                           image_resample::Filter filter = image_resample::Filter::Triangle,
                                           bool into_vector = true) {
    if (!decode_caps::within_caps(nw, nh) || std::uint64_t{nw} * nh > limit / 4) return std::nullopt;
    // The resampler writes every byte of the output, so a buffer that is not
    // a vector is left uncleared.
    Raster r;
    if (into_vector) {
        r.adopt(std::vector<std::uint8_t>(std::size_t{nw} * nh * 4));
    } else if (auto px = detail::alloc_pixels(nw, nh, 4, limit)) {
        r.adopt(std::move(px));
    } else {
        return std::nullopt;
    }
    r.width = nw;
    r.height = nh;
    if (!stream_resized(b, plan, nw, nh, 4, {r.px, r.bytes()}, filter)) return std::nullopt;
    // RGBA from libjpeg carries 255 in every alpha byte.
    r.opaque = true;
    return r;
}

// The plan of a decode resampled to nw x nh and the longer side its DCT
// scale keeps: chosen on the longer side, and where rounding leaves the
// other one short of its target, full size rather than enlarged afterwards.
std::optional<std::pair<JpegPlan, std::uint32_t>> resized_plan(Bytes b, std::uint64_t limit, std::uint32_t nw,
                                                               std::uint32_t nh) {
    std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
    if (!tj) return std::nullopt;
    std::uint32_t keep_side = std::max(nw, nh);
    auto plan = plan_jpeg(tj.get(), b, limit, keep_side);
    if (!plan) return std::nullopt;
    if (static_cast<std::uint32_t>(TJSCALED(plan->width, plan->scale)) < nw ||
        static_cast<std::uint32_t>(TJSCALED(plan->height, plan->scale)) < nh) {
        keep_side = static_cast<std::uint32_t>(std::max(plan->width, plan->height));
        plan = plan_jpeg(tj.get(), b, limit, keep_side);
        if (!plan) return std::nullopt;
    }
    return std::pair{*plan, keep_side};
}

}  // namespace

namespace detail {

std::optional<Raster> decode_jpeg_fitted(Bytes b, std::uint64_t limit, std::uint32_t max_side) {
    {
        std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
        if (!tj) return std::nullopt;
        const auto plan = plan_jpeg(tj.get(), b, limit, max_side);
        if (!plan) return std::nullopt;
        const auto w = static_cast<std::uint32_t>(plan->width), h = static_cast<std::uint32_t>(plan->height);
        const auto sw = static_cast<std::uint32_t>(TJSCALED(plan->width, plan->scale));
        const auto sh = static_cast<std::uint32_t>(TJSCALED(plan->height, plan->scale));
        if (plan->one_pass && !plan->cmyk && std::max(w, h) > max_side) {
            const auto [nw, nh] = fitted_size(w, h, max_side);
            if (nw != sw || nh != sh) {
                if (auto r = decode_jpeg_streamed(b, *plan, nw, nh, limit)) return r;
            }
        }
    }
    // Progressive and CMYK streams, and any the band decode refused (a
    // damaged stream it could not finish), go the whole-frame road.
    auto r = decode_jpeg(b, limit, max_side);
    if (!r) return r;
    return fit_raster(std::move(*r), max_side);
}

std::optional<Raster> decode_jpeg_resized(Bytes b, std::uint64_t limit, std::uint32_t nw, std::uint32_t nh,
                                          image_resample::Filter filter) {
    if (nw == 0 || nh == 0) return std::nullopt;
    const auto planned = resized_plan(b, limit, nw, nh);
    if (!planned) return std::nullopt;
    const auto& [plan, keep_side] = *planned;
    if (plan.one_pass && !plan.cmyk) {
        if (auto r = decode_jpeg_streamed(b, plan, nw, nh, limit, filter, false)) return r;
    }
    // Progressive and CMYK streams, and any the band decode refused, are
    // decoded whole at the same scale and then resampled.
    auto r = decode_jpeg(b, limit, keep_side);
    if (!r) return r;
    if (r->width == nw && r->height == nh) return r;
    auto out = alloc_raster(nw, nh, limit);
    if (!out || !image_resample::resample_into({r->px, r->bytes()}, r->width, r->height, 4, {out->px, out->bytes()},
                                               nw, nh, filter))
        return std::nullopt;
    out->opaque = r->opaque;
    return out;
}

std::optional<RgbPixels> decode_jpeg_resized_rgb(Bytes b, std::uint64_t limit, std::uint32_t nw, std::uint32_t nh,
                                                 image_resample::Filter filter) {
    if (nw == 0 || nh == 0) return std::nullopt;
    const auto planned = resized_plan(b, limit, nw, nh);
    if (!planned) return std::nullopt;
    const auto& [plan, keep_side] = *planned;
    RgbPixels out;
    out.width = nw;
    out.height = nh;
    // The resampler writes every byte of the output: left uncleared.
    out.px = alloc_pixels(nw, nh, 3, limit);
    if (!out.px) return std::nullopt;
    if (plan.one_pass && !plan.cmyk && stream_resized(b, plan, nw, nh, 3, {out.px.get(), out.bytes()}, filter))
        return out;
    // Progressive and CMYK streams, and any the band decode refused, are
    // decoded whole at the same scale and then resampled.
    auto r = decode_jpeg(b, limit, keep_side);
    if (!r) return std::nullopt;
    const auto rgb = image_resample::resample_rgb({r->px, r->bytes()}, r->width, r->height, nw, nh, filter);
    if (rgb.size() != out.bytes()) return std::nullopt;
    std::copy(rgb.begin(), rgb.end(), out.px.get());
    return out;
}

namespace {

// A raster whose pixels live in a vector, which `Raster::release_vector`
// hands over without a copy; under the same caps as `alloc_raster`. The
// vector is `px`, sized to the picture: memory it already holds is used
// again, and only bytes beyond its old size are zero-filled (the decoder
// writes every byte of the picture either way).
std::optional<Raster> alloc_vector_raster(std::uint32_t width, std::uint32_t height, std::uint64_t limit,
                                          std::vector<std::uint8_t> px) {
    if (!decode_caps::within_caps(width, height, 4)) return std::nullopt;
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > limit / 4 || pixels * 4 > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    // Growing in place would copy the old pixels first, for nothing.
    if (px.capacity() < pixels * 4) px = {};
    try {
        px.resize(static_cast<std::size_t>(pixels * 4));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    Raster r;
    r.adopt(std::move(px));
    r.width = width;
    r.height = height;
    return r;
}

std::optional<Raster> decode_jpeg_whole(Bytes b, std::uint64_t limit, std::uint32_t keep_side, bool into_vector,
                                        std::vector<std::uint8_t> storage = {}) {
    std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
    if (!tj) return std::nullopt;
    const auto plan = plan_jpeg(tj.get(), b, limit, keep_side);
    if (!plan) return std::nullopt;
    const int w = plan->width, h = plan->height;
    const bool cmyk = plan->cmyk;
    const int sw = TJSCALED(w, plan->scale), sh = TJSCALED(h, plan->scale);
    auto r = into_vector ? alloc_vector_raster(static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh), limit,
                                               std::move(storage))
                         : alloc_raster(static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh), limit);
    if (!r) return std::nullopt;
    // LIMITSCANS refuses progressive files with absurd numbers of scans, a
    // known way to make a tiny file take minutes.
    const int rc = tjDecompress2(tj.get(), b.data(), static_cast<unsigned long>(b.size()), r->px, sw, 0, sh,
                                 cmyk ? TJPF_CMYK : TJPF_RGBA, TJFLAG_LIMITSCANS);
    // A warning (a truncated or slightly damaged file) still gives a picture.
    if (rc != 0 && tjGetErrorCode(tj.get()) != TJERR_WARNING) return std::nullopt;
    if (sw != w || sh != h) {
        r->full_width = static_cast<std::uint32_t>(w);
        r->full_height = static_cast<std::uint32_t>(h);
    }
    // RGBA from libjpeg-turbo carries 255 in every alpha byte, and the CMYK
    // conversion below writes 255 too.
    r->opaque = true;
    if (cmyk) {
        // Photoshop stores CMYK JPEGs inverted: the samples are 255 - ink.
        std::uint8_t* p = r->px;
        for (std::size_t i = 0, n = std::size_t(sw) * sh; i < n; ++i, p += 4) {
            const unsigned k = p[3];
            p[0] = static_cast<std::uint8_t>(p[0] * k / 255);
            p[1] = static_cast<std::uint8_t>(p[1] * k / 255);
            p[2] = static_cast<std::uint8_t>(p[2] * k / 255);
            p[3] = 255;
        }
    }
    return r;
}

}  // namespace

std::optional<Raster> decode_jpeg(Bytes b, std::uint64_t limit, std::uint32_t keep_side) {
    return decode_jpeg_whole(b, limit, keep_side, false);
}

std::optional<Raster> decode_jpeg_to_vector(Bytes b, std::uint64_t limit, std::uint32_t keep_side,
                                            std::vector<std::uint8_t> storage) {
    return decode_jpeg_whole(b, limit, keep_side, true, std::move(storage));
}

std::optional<Raster> decode_jpeg_to_vector_wide(Bytes b, std::uint64_t limit, std::uint32_t keep_side,
                                                 std::vector<std::uint8_t> storage) {
    // Below this many pixels the threads would cost more than they save.
    constexpr std::uint64_t kParallelPixels = 4'000'000;
    {
        std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
        if (!tj) return std::nullopt;
        const auto plan = plan_jpeg(tj.get(), b, limit, keep_side);
        if (!plan) return std::nullopt;
        const std::uint64_t pixels = std::uint64_t(plan->width) * std::uint64_t(plan->height);
        const int num = plan->scale.num, denom = plan->scale.denom;
        const bool eighths_whole = num > 0 && denom > 0 && (8 * num) % denom == 0;
        const unsigned eighths = eighths_whole ? static_cast<unsigned>(8 * num / denom) : 0;
        if (plan->one_pass && !plan->cmyk && pixels >= kParallelPixels && eighths >= 1 && eighths < 8) {
            if (auto p = jpeg_parallel::decode_scaled(b, eighths, limit, {}, &storage)) {
                Raster r;
                r.width = p->width;
                r.height = p->height;
                r.full_width = static_cast<std::uint32_t>(plan->width);
                r.full_height = static_cast<std::uint32_t>(plan->height);
                r.opaque = true;
                r.adopt(std::move(p->rgba));
                return r;
            }
        }
    }
    return decode_jpeg_whole(b, limit, keep_side, true, std::move(storage));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_beyond_reach(Bytes b, std::uint64_t limit,
                                                                         std::uint32_t keep_side) {
    std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
    if (!tj) return std::nullopt;
    const auto plan = plan_jpeg(tj.get(), b, limit, keep_side);
    if (plan || plan.error() != JpegRefusal::too_large) return std::nullopt;
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), b.data(), static_cast<unsigned long>(b.size()), &w, &h, &subsamp,
                            &colorspace) != 0)
        return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace detail

std::expected<DecodedFrame, FullJpegError> decode_jpeg_full(std::span<const std::uint8_t> bytes) {
    return decode_jpeg_full(bytes, {});
}

std::expected<DecodedFrame, FullJpegError> decode_jpeg_full(std::span<const std::uint8_t> bytes,
                                                            std::vector<std::uint8_t> reuse) {
    using Kind = FullJpegError::Kind;
    std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
    if (!tj) return std::unexpected(FullJpegError{Kind::NotDecoded, "not a JPEG"});
    auto* src = const_cast<unsigned char*>(bytes.data());
    const auto len = static_cast<unsigned long>(std::min<std::size_t>(bytes.size(), ULONG_MAX));
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), src, len, &w, &h, &subsamp, &colorspace) != 0 || w <= 0 || h <= 0)
        return std::unexpected(FullJpegError{Kind::NotDecoded, tjGetErrorStr2(tj.get())});
    // The header alone must not decide how much memory a request takes.
    if (!decode_caps::within_caps(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)))
        return std::unexpected(FullJpegError{Kind::TooLarge, decode_caps::too_large(w, h)});
    DecodedFrame img;
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    // Every byte is written by the decoder (RGBA, a pitch of exactly the
    // row), so a reused buffer needs no clearing; a decode that fails is
    // an error and its pixels are never read.
    const std::size_t n = std::size_t{img.width} * 4 * img.height;
    // Growing in place would copy the old pixels first, for nothing.
    if (reuse.capacity() < n) reuse = {};
    img.rgba = std::move(reuse);
    img.rgba.resize(n);
    if (tjDecompress2(tj.get(), src, len, img.rgba.data(), w, w * 4, h, TJPF_RGBA, 0) != 0)
        return std::unexpected(FullJpegError{Kind::NotDecoded, tjGetErrorStr2(tj.get())});
    return img;
}

}  // namespace quillo_core::image_source
