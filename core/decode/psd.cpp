/*
 * Turns a Photoshop document's merged composite into RGBA, and extracts or rewrites its
 * image-resources section. Each public function that takes a document starts from read_header,
 * whose checked offsets lead to the other sections; read_layers then finds the composite behind
 * them. decode_psd reduces the planes to 8-bit samples, settles transparency and converts colour
 * by mode. The EXIF and XMP functions go through walk_resources, while the replacing functions let
 * splice_resources copy everything around the new section unchanged.
 */
#include "core/decode/psd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/decode/decode_caps.h"
#include "core/decode/image_source/bytes.h"

namespace quillo_core::psd {
namespace {

namespace b = quillo_core::image_source::bytes;
using Span = std::span<const std::uint8_t>;
using Kind = PsdError::Kind;

std::unexpected<PsdError> err(Kind k) { return std::unexpected(PsdError{k}); }

constexpr std::uint16_t kExifId = 1058;
// build_resource writes this id as the bytes 0x04 0x24 (4 * 256 + 36 = 1060); the two must agree.
constexpr std::uint16_t kXmpId = 1060;

// Offsets count from the start of the document. Once read_header has returned a value, the colour
// data and the resources section lie inside the document, so callers take subspans of them without
// another check.
struct Header {
    bool psb = false;
    std::uint16_t channels = 0;
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    std::uint16_t depth = 0;
    std::uint16_t mode = 0;
    std::size_t colour_data = 30;  // offset of the colour-mode data
    std::size_t colour_len = 0;
    std::size_t resources_len_at = 0;  // offset of the resources length field
    std::size_t resources = 0;         // offset of the section
    std::size_t resources_len = 0;
    std::size_t after_resources = 0;
};

std::expected<Header, PsdError> read_header(Span d) {
    if (d.size() < 26 || std::memcmp(d.data(), "8BPS", 4) != 0) return err(Kind::NotPsd);
    Header h;
    const std::uint16_t version = b::be16(d, 4);
    if (version != 1 && version != 2) return err(Kind::NotPsd);
    h.psb = version == 2;
    h.channels = b::be16(d, 12);
    h.height = b::be32(d, 14);
    h.width = b::be32(d, 18);
    h.depth = b::be16(d, 22);
    h.mode = b::be16(d, 24);
    if (h.channels == 0 || h.height == 0 || h.width == 0) return err(Kind::NotPsd);
    if (h.depth != 1 && h.depth != 8 && h.depth != 16 && h.depth != 32) return err(Kind::NotPsd);
    // The product is taken in 64 bits: 65536 x 65536 would already wrap to 0 in 32.
    if (std::uint64_t{h.width} * h.height > kMaxPixels) return err(Kind::NotPsd);
    // The fixed header ends at byte 26 and the first length field at 30, so a file cut between the
    // two is reported as malformed, not as another format.
    if (d.size() < 30) return err(Kind::Malformed);
    h.colour_len = b::be32(d, 26);
    // Each length is checked before the next offset is built on it; the order of these steps must
    // stay.
    if (!b::fits(d.size(), 30, h.colour_len)) return err(Kind::Malformed);
    h.resources_len_at = 30 + h.colour_len;
    if (!b::fits(d.size(), h.resources_len_at, 4)) return err(Kind::Malformed);
    h.resources = h.resources_len_at + 4;
    h.resources_len = b::be32(d, h.resources_len_at);
    if (!b::fits(d.size(), h.resources, h.resources_len)) return err(Kind::Malformed);
    h.after_resources = h.resources + h.resources_len;
    return h;
}

// The layer and mask section: where the composite begins and whether the
// layer count is negative (the first extra channel is then the merged
// transparency).
struct Layers {
    std::size_t composite = 0;
    bool negative_count = false;
};

std::expected<Layers, PsdError> read_layers(Span d, const Header& h) {
    // The large format (version 2) widens this length and the layer-info length inside the section
    // to 8 bytes.
    const std::size_t len_size = h.psb ? 8 : 4;
    if (!b::fits(d.size(), h.after_resources, len_size)) return err(Kind::Malformed);
    const std::uint64_t len = h.psb ? b::be64(d, h.after_resources) : b::be32(d, h.after_resources);
    const std::size_t start = h.after_resources + len_size;
    if (!b::fits(d.size(), start, len)) return err(Kind::Malformed);
    Layers l;
    l.composite = start + static_cast<std::size_t>(len);
    // Layer info starts with its own length, then the 16-bit layer count, so the section needs at
    // least 6 bytes, or 10 in the large format. A shorter one has no count to read and
    // negative_count stays false.
    if (len >= len_size + 2) {
        const std::uint64_t info_len = h.psb ? b::be64(d, start) : b::be32(d, start);
        // The count is signed: 0xFFFD reads as -3.
        if (info_len != 0) l.negative_count = static_cast<std::int16_t>(b::be16(d, start + len_size)) < 0;
    }
    return l;
}

// One image-resource block: its whole extent and its data.
struct Block {
    std::uint16_t id = 0;
    std::size_t start = 0, end = 0;  // within the section
    // Leaves out the pad byte, whereas start to end covers the block's header and padding too, so
    // that range can be copied as a complete block.
    Span data;
};

// Walks every block of the section; false when one breaks the rules.
// Fewer than 4 bytes left at the end close the walk normally.
template <class F>
bool walk_resources(Span s, F&& on_block) {
    std::size_t p = 0;
    // p never passes s.size(), since each end is checked below, so the subtraction cannot wrap.
    while (s.size() - p >= 4) {
        if (std::memcmp(s.data() + p, "8BIM", 4) != 0 && std::memcmp(s.data() + p, "MeSa", 4) != 0) return false;
        if (!b::fits(s.size(), p + 4, 3)) return false;  // id and the name length byte
        const std::uint16_t id = b::be16(s, p + 4);
        const std::size_t name_len = s[p + 6];
        // Length byte and name together are rounded up to an even size: an empty name takes 2
        // bytes, one of 3 letters 4, one of 4 letters 6.
        const std::size_t name_total = (1 + name_len + 1) & ~std::size_t{1};
        const std::size_t size_at = p + 6 + name_total;
        if (!b::fits(s.size(), size_at, 4)) return false;
        const std::uint64_t size = b::be32(s, size_at);
        // Data is padded to an even size as well. In 64 bits a size of 0xFFFFFFFF rounds up to
        // 2^32 instead of wrapping to 0 and passing the check.
        const std::uint64_t padded = (size + 1) & ~std::uint64_t{1};
        if (!b::fits(s.size(), size_at + 4, padded)) return false;
        const std::size_t end = size_at + 4 + static_cast<std::size_t>(padded);
        // Blocks before a broken one have already been delivered when the walk returns false, so
        // callers must drop what they gathered.
        on_block(Block{id, p, end, s.subspan(size_at + 4, static_cast<std::size_t>(size))});
        p = end;
    }
    return true;
}

// With several blocks of the wanted id the first wins, but the walk still runs to the end: damage
// in a later block gives none even though a match was found. A matching block without data gives
// an empty vector, not none.
std::optional<std::vector<std::uint8_t>> first_block(Span d, std::uint16_t want) {
    const auto h = read_header(d);
    if (!h || !read_layers(d, *h)) return std::nullopt;
    std::optional<Span> found;
    const bool ok = walk_resources(d.subspan(h->resources, h->resources_len), [&](const Block& blk) {
        if (blk.id == want && !found) found = blk.data;
    });
    if (!ok || !found) return std::nullopt;
    return std::vector<std::uint8_t>(found->begin(), found->end());
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

// The document with its resources section replaced by `section`.
std::expected<std::vector<std::uint8_t>, PsdError> splice_resources(Span d, const Header& h, Span section) {
    // The length field in front of the section has 32 bits in both formats.
    if (section.size() > std::numeric_limits<std::uint32_t>::max()) return err(Kind::Malformed);
    std::vector<std::uint8_t> out;
    out.reserve(d.size() - h.resources_len + section.size());
    // Stops just before the old length field, which the next step writes anew.
    out.insert(out.end(), d.begin(), d.begin() + static_cast<std::ptrdiff_t>(h.resources_len_at));
    put_be32(out, static_cast<std::uint32_t>(section.size()));
    out.insert(out.end(), section.begin(), section.end());
    out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(h.after_resources), d.end());
    return out;
}

// ---------------------------------------------------------------- samples

// A sample of a float plane: non-finite as 0, clamped, through the sRGB
// transfer, to 0..255 rounded half away from zero.
std::uint8_t float_to_8(float v) {
    // Must come before the clamp, which would let NaN through to an undefined conversion to an
    // integer. Infinity becomes 0 here, not 255.
    if (!std::isfinite(v)) v = 0;
    v = std::clamp(v, 0.0f, 1.0f);
    // Linear 0.5 becomes about 0.7354, which times 255 rounds to 188.
    const float s = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    return static_cast<std::uint8_t>(std::clamp(std::round(s * 255.0f), 0.0f, 255.0f));
}

float be_float(const std::uint8_t* p) {
    // Shifts give the same value on any host byte order, and memcpy reinterprets the bits without
    // breaking aliasing rules.
    const std::uint32_t u = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                            (std::uint32_t{p[2]} << 8) | p[3];
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Sample i of a plane as 0..255; past the plane's end, 0. At depth 1 a set
// bit is black.
std::uint8_t sample_at(Span plane, std::uint16_t depth, std::uint64_t i, std::uint32_t width) {
    switch (depth) {
        case 1: {
            // Rows are padded to whole bytes, so the index is split into row and column. With
            // width 10 a row takes 2 bytes, and sample 13 is row 1, column 3: byte 2, bit 4.
            const std::uint64_t row_bytes = (std::uint64_t{width} + 7) / 8;
            const std::uint64_t y = i / width, x = i % width;
            const std::uint64_t at = y * row_bytes + x / 8;
            if (at >= plane.size()) return 0;
            return (plane[at] >> (7 - x % 8)) & 1 ? 0 : 255;
        }
        case 8: return i < plane.size() ? plane[i] : 0;
        // Keeps the high byte without rounding: 0x80FF gives 0x80.
        case 16: return i * 2 < plane.size() ? plane[i * 2] : 0;
        // Depth 32, the one value left of those read_header accepts.
        default: return i * 4 + 3 < plane.size() ? float_to_8(be_float(plane.data() + i * 4)) : 0;
    }
}

// Decodes one channel's PackBits stream until `out` is full.
bool unpack_bits(Span in, std::uint8_t* out, std::size_t out_len) {
    std::size_t ip = 0, op = 0;
    while (op < out_len) {
        if (ip >= in.size()) return false;
        const std::uint8_t hb = in[ip++];
        if (hb < 128) {
            // A header below 128 announces header + 1 literal bytes: 2 is followed by three.
            const std::size_t n = std::size_t{hb} + 1;
            if (in.size() - ip < n) return false;
            // A run reaching past the plane's end is cut to fit, though the input must still hold
            // all of a literal run.
            const std::size_t k = std::min(n, out_len - op);
            std::memcpy(out + op, in.data() + ip, k);
            ip += n;
            op += k;
        } else if (hb > 128) {
            if (ip >= in.size()) return false;
            // A header above 128 repeats the next byte 257 - header times, so 254 writes it three
            // times. Exactly 128 matches neither branch and is skipped.
            const std::size_t n = 257 - std::size_t{hb};
            const std::size_t k = std::min(n, out_len - op);
            std::memset(out + op, in[ip++], k);
            op += k;
        }
    }
    return true;
}

// Lab (D50) to sRGB, each channel through the float rule.
void lab_to_rgb(std::uint8_t l8, std::uint8_t a8, std::uint8_t b8, std::uint8_t out[3]) {
    // Bytes map to L 0..100 and to a and b centred on 128. The triple 255, 128, 128 gives fx = fy
    // = fz = 1, the D50 white point, and comes out as white.
    const float L = static_cast<float>(l8) * 100.0f / 255.0f;
    const float a = static_cast<float>(a8) - 128.0f, bb = static_cast<float>(b8) - 128.0f;
    const float fy = (L + 16.0f) / 116.0f, fx = fy + a / 500.0f, fz = fy - bb / 200.0f;
    // Both branches give about 0.008856 at the threshold, so the curve has no jump there.
    auto t = [](float f) { return f > 0.20689656f ? f * f * f : (f - 0.13793103f) * 0.12841856f; };
    const float X = t(fx) * 0.96422f, Y = t(fy), Z = t(fz) * 0.82521f;
    // The matrix yields linear light, which can fall outside 0..1 for colours sRGB cannot show;
    // float_to_8 clamps it and applies the transfer curve.
    out[0] = float_to_8(3.1338561f * X - 1.6168667f * Y - 0.4906146f * Z);
    out[1] = float_to_8(-0.9787684f * X + 1.9161415f * Y + 0.033454f * Z);
    out[2] = float_to_8(0.0719453f * X - 0.2289914f * Y + 1.4052427f * Z);
}

}  // namespace

std::string PsdError::message() const {
    switch (kind) {
        case Kind::NotPsd: return "not a Photoshop file";
        case Kind::Malformed: return "malformed or truncated Photoshop file";
        case Kind::Compressed: return "ZIP-compressed composite is not supported";
        case Kind::NoComposite:
            return "PSD has no usable merged composite (saved without \"Maximize compatibility\")";
    }
    return "malformed or truncated Photoshop file";
}

// Decides by sampling whether the fourth plane of a three-colour picture acts as transparency:
// enough of its samples must be 0, and each pixel sampled there must be black in all three
// colours. A zero pixel count is turned away first because pixel_count - 1 would wrap.
bool extra_channel_is_transparency(std::span<const std::vector<std::uint8_t>> planes, std::size_t plane_count,
                                   std::size_t colour_channels, std::uint16_t depth, std::uint64_t pixel_count) {
    if (depth == 1 || plane_count < 4 || planes.size() < 4 || colour_channels != 3 || pixel_count == 0)
        return false;
    // For 1,000,000 pixels the step is 250 and 4,000 samples are read.
    const std::uint64_t step = std::max<std::uint64_t>(1, pixel_count / 4000);
    const std::uint64_t samples = (pixel_count - 1) / step + 1;
    std::uint64_t zero = 0;
    bool all_black = true;
    for (std::uint64_t i = 0; i < pixel_count; i += step) {
        // The width of 1 is a filler: sample_at uses it at depth 1, which has already been
        // refused.
        if (sample_at(planes[3], depth, i, 1) != 0) continue;
        ++zero;
        for (int c = 0; c < 3; ++c)
            if (sample_at(planes[static_cast<std::size_t>(c)], depth, i, 1) != 0) all_black = false;
    }
    // More than about 2 % must be zero: with 4,000 samples, 80 pass (4000 > 3999) and 79 do not.
    // With no zero sample the first test fails, so the initial all_black never decides alone.
    return 50 * zero > samples - 1 && all_black;
}

std::expected<PsdImage, PsdError> decode_psd(std::span<const std::uint8_t> d) {
    const auto hr = read_header(d);
    if (!hr) return std::unexpected(hr.error());
    const Header& h = *hr;
    const auto layers = read_layers(d, h);
    if (!layers) return std::unexpected(layers.error());

    // 1. Colour channels of the mode, and the planes worth decoding: those
    //    plus one extra channel for transparency.
    const std::size_t colour = (h.mode == 3 || h.mode == 9) ? 3 : h.mode == 4 ? 4 : 1;
    // An RGB document with 5 channels decodes 4 planes; one with 2 channels decodes 2, and the
    // missing colour is filled in at step 6.
    const std::size_t nplanes = std::min<std::size_t>(h.channels, colour + (h.channels > colour ? 1 : 0));
    // 2. Plane geometry.
    const std::uint64_t row_bytes =
        h.depth == 1 ? (std::uint64_t{h.width} + 7) / 8 : std::uint64_t{h.width} * (h.depth / 8);
    const std::uint64_t plane_bytes = row_bytes * h.height;
    const std::uint64_t pixels = std::uint64_t{h.width} * h.height;
    // Comes before the casts to size_t below, which could cut off a larger value where size_t has
    // 32 bits.
    if (plane_bytes > std::numeric_limits<std::size_t>::max() / 2) return err(Kind::Malformed);
    // The composite ends as RGBA: a document beyond the caps is refused
    // before any plane is unpacked for it.
    if (!decode_caps::within_caps(h.width, h.height)) return err(Kind::Malformed);
    const std::size_t comp_at = layers->composite;
    if (!b::fits(d.size(), comp_at, 2)) return err(Kind::Malformed);
    const std::uint16_t compression = b::be16(d, comp_at);
    // 0 is raw and 1 is PackBits; any higher code ends here.
    if (compression > 1) return err(Kind::Compressed);

    // Planes as 8-bit samples (step-8 rule applied once per sample). An
    // 8-bit raw plane is read in place.
    std::vector<Span> planes(nplanes);
    // Keeps alive the buffers that planes points into until the colour loop is done. Growing this
    // vector moves the pointers but not the arrays, so the spans stay valid.
    std::vector<std::unique_ptr<std::uint8_t[]>> owned;
    auto to_samples = [&](Span raw, std::size_t k) -> bool {
        // The plane becomes a view of raw itself, so raw must outlive the decode. That holds for
        // document bytes but not for the reused PackBits buffer, which is why that branch handles
        // depth 8 on its own.
        if (h.depth == 8) {
            planes[k] = raw;
            return true;
        }
        // A failed allocation is reported as an error by the caller instead of being thrown.
        std::unique_ptr<std::uint8_t[]> out(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(pixels)]);
        if (!out) return false;
        for (std::uint64_t i = 0; i < pixels; ++i) out[i] = sample_at(raw, h.depth, i, h.width);
        planes[k] = Span(out.get(), static_cast<std::size_t>(pixels));
        owned.push_back(std::move(out));
        return true;
    };

    if (compression == 0) {
        // 3. Raw planes, one after another.
        for (std::size_t k = 0; k < nplanes; ++k) {
            // The 2 skips the compression code. Channels beyond nplanes are simply not read.
            const std::uint64_t at = comp_at + 2 + k * plane_bytes;
            if (!b::fits(d.size(), at, plane_bytes)) return err(Kind::Malformed);
            if (!to_samples(d.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(plane_bytes)), k))
                return err(Kind::Malformed);
        }
    } else {
        // 4. PackBits: a table of row byte counts for every channel, then
        //    each channel's rows as one stream.
        const std::size_t count_size = h.psb ? 4 : 2;
        // The table lists all channels, including those not decoded, so the data begins after all
        // of it: 5 channels of 100 rows with 2-byte counts take 1,000 bytes.
        const std::uint64_t table_len = std::uint64_t{h.channels} * h.height * count_size;
        const std::size_t table_at = comp_at + 2;
        if (!b::fits(d.size(), table_at, table_len)) return err(Kind::Malformed);
        std::uint64_t data_at = table_at + table_len;
        std::unique_ptr<std::uint8_t[]> buf;
        for (std::size_t k = 0; k < nplanes; ++k) {
            std::uint64_t len = 0;
            for (std::uint32_t row = 0; row < h.height; ++row) {
                // Entries run channel by channel: with 100 rows, row 5 of channel 1 is entry 105,
                // at byte 210 with 2-byte counts.
                const std::size_t at = table_at + (k * h.height + row) * count_size;
                len += h.psb ? b::be32(d, at) : b::be16(d, at);
            }
            if (!b::fits(d.size(), data_at, len)) return err(Kind::Malformed);
            // PackBits yields at most 64 bytes per input byte: a shorter
            // stream cannot fill the plane, so nothing is allocated for it.
            if (len * 64 < plane_bytes) return err(Kind::Malformed);
            // One buffer serves all channels when samples are converted. At depth 8 it is moved
            // into owned below, leaving buf null, so the next channel allocates its own.
            if (!buf) buf.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(plane_bytes)]);
            if (!buf) return err(Kind::Malformed);
            const Span in = d.subspan(static_cast<std::size_t>(data_at), static_cast<std::size_t>(len));
            if (!unpack_bits(in, buf.get(), static_cast<std::size_t>(plane_bytes))) return err(Kind::Malformed);
            if (h.depth == 8) {
                owned.push_back(std::move(buf));
                planes[k] = Span(owned.back().get(), static_cast<std::size_t>(plane_bytes));
            } else if (!to_samples(Span(buf.get(), static_cast<std::size_t>(plane_bytes)), k)) {
                return err(Kind::Malformed);
            }
            // Advances by the table's count, not by what unpack_bits consumed, so unused bytes at
            // the end of one channel do not shift the next.
            data_at += len;
        }
    }

    // 9 (the modes this decoder knows).
    const std::uint16_t m = h.mode;
    // Modes 0, 1, 7 and 8 pass and are drawn as grey by the default branch below. This test
    // follows the unpacking, so damaged plane data in a refused mode is reported as malformed
    // first.
    if (m == 5 || m == 6 || m > 9) return err(Kind::NotPsd);

    // 6. A colour plane the document does not have reads as 0.
    std::vector<std::uint8_t> zeros;
    // planes holds exactly nplanes entries here, so each push lands at index k. The added planes
    // share one buffer, which must not change or go away before the colour loop ends.
    for (std::size_t k = nplanes; k < colour; ++k) {
        if (zeros.empty()) zeros.assign(static_cast<std::size_t>(pixels), 0);
        planes.push_back(zeros);
    }

    // 7. Transparency from the first extra plane.
    bool has_alpha = false;
    if (h.channels > colour && h.depth != 1 && nplanes > colour) {
        // A negative layer count settles the question without looking at pixels.
        if (layers->negative_count) {
            has_alpha = true;
        } else {
            const std::uint64_t step = std::max<std::uint64_t>(1, pixels / 4000);
            // The test reads about 4,000 pixels: hand it just those.
            std::vector<std::vector<std::uint8_t>> view(4);
            for (std::size_t k = 0; k < 4 && k < planes.size(); ++k)
                for (std::uint64_t i = 0; i < pixels; i += step) view[k].push_back(planes[k][i]);
            const std::uint64_t n = view[0].size();
            // Depth is 8 because the planes were already converted. n stays below 8,000, so the
            // function's own step comes out as 1 and it reads every value handed over. It refuses
            // colour counts other than three, so a grey or CMYK document gets alpha through the
            // negative layer count alone.
            has_alpha = extra_channel_is_transparency(view, nplanes, colour, 8, n);
        }
    }
    // In range because has_alpha is set only when nplanes > colour.
    const Span alpha = has_alpha ? planes[colour] : Span();

    // 8-10. Colour by mode, keeping the range of colour values seen.
    PsdImage img;
    img.width = h.width;
    img.height = h.height;
    try {
        img.rgba.resize(static_cast<std::size_t>(pixels) * 4);
    } catch (const std::bad_alloc&) {
        return err(Kind::Malformed);
    }
    const Span palette = d.subspan(h.colour_data, h.colour_len);
    // One range is shared by the three colour channels and leaves alpha out. A picture that is
    // (120, 121, 122) throughout spans 2 and counts as blank at the end.
    std::uint8_t lo = 255, hi = 0;
    std::uint8_t* out = img.rgba.data();
    for (std::size_t i = 0; i < pixels; ++i, out += 4) {
        std::uint8_t rgb[3];
        switch (m) {
            case 2: {
                const std::size_t idx = planes[0][i];
                // The table holds 256 reds, then the greens, then the blues: index 5 reads bytes
                // 5, 261 and 517. With a shorter table each pixel turns black, so the flat-colour
                // test ends the decode with NoComposite.
                if (palette.size() < 768) {
                    rgb[0] = rgb[1] = rgb[2] = 0;
                } else {
                    rgb[0] = palette[idx], rgb[1] = palette[256 + idx], rgb[2] = palette[512 + idx];
                }
                break;
            }
            case 3: rgb[0] = planes[0][i], rgb[1] = planes[1][i], rgb[2] = planes[2][i]; break;
            case 4: {
                const unsigned k = planes[3][i];
                // Samples are stored inverted, 255 meaning no ink, so colour and black simply
                // multiply: 200 with k = 128 gives 25600 / 255 = 100.
                for (int c = 0; c < 3; ++c) rgb[c] = static_cast<std::uint8_t>(planes[static_cast<std::size_t>(c)][i] * k / 255);
                break;
            }
            case 9: lab_to_rgb(planes[0][i], planes[1][i], planes[2][i], rgb); break;
            default: rgb[0] = rgb[1] = rgb[2] = planes[0][i]; break;
        }
        for (int c = 0; c < 3; ++c) {
            out[c] = rgb[c];
            lo = std::min(lo, rgb[c]);
            hi = std::max(hi, rgb[c]);
        }
        out[3] = has_alpha ? alpha[i] : 255;
    }
    // A composite of one flat colour is the blank one written when the
    // document keeps no merged image.
    if (hi - lo <= 2) return err(Kind::NoComposite);
    return img;
}

std::optional<std::vector<std::uint8_t>> exif_bytes(std::span<const std::uint8_t> doc) {
    return first_block(doc, kExifId);
}

std::optional<std::vector<std::uint8_t>> xmp_packet(std::span<const std::uint8_t> doc) {
    return first_block(doc, kXmpId);
}

// Returns the section as it stands without walking its blocks, so a broken block does not stop it;
// a layer section that does not fit the document does.
std::optional<std::vector<std::uint8_t>> image_resources(std::span<const std::uint8_t> doc) {
    const auto h = read_header(doc);
    if (!h || !read_layers(doc, *h)) return std::nullopt;
    const auto s = doc.subspan(h->resources, h->resources_len);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// The two zero bytes after the id are an empty name with its padding. The length written is that
// of the packet without the pad byte: 5 bytes of packet make a block of 8 + 4 + 5 + 1 = 18. The
// packet's size must fit in 32 bits, which replace_xmp checks beforehand.
std::vector<std::uint8_t> build_resource(std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> out{'8', 'B', 'I', 'M', 0x04, 0x24, 0x00, 0x00};
    put_be32(out, static_cast<std::uint32_t>(packet.size()));
    out.insert(out.end(), packet.begin(), packet.end());
    if (packet.size() % 2) out.push_back(0);
    return out;
}

std::expected<std::vector<std::uint8_t>, PsdError> replace_xmp(std::span<const std::uint8_t> doc,
                                                               std::span<const std::uint8_t> packet) {
    const auto h = read_header(doc);
    if (!h) return std::unexpected(h.error());
    // The 16 leaves room for the block's 12-byte header and its pad byte.
    if (packet.size() > std::numeric_limits<std::uint32_t>::max() - 16) return err(Kind::Malformed);
    const Span old = doc.subspan(h->resources, h->resources_len);
    std::vector<std::uint8_t> section;
    section.reserve(old.size() + packet.size() + 16);
    bool seen = false;
    const bool ok = walk_resources(old, [&](const Block& blk) {
        // Other blocks are copied byte for byte in their old order. Up to three stray bytes after
        // the last block belong to none and are dropped.
        if (blk.id != kXmpId) {
            section.insert(section.end(), old.begin() + static_cast<std::ptrdiff_t>(blk.start),
                           old.begin() + static_cast<std::ptrdiff_t>(blk.end));
            return;
        }
        seen = true;
        // An empty packet writes nothing in place of the old block, which removes the XMP.
        if (!packet.empty()) {
            const auto block = build_resource(packet);
            section.insert(section.end(), block.begin(), block.end());
        }
    });
    if (!ok) return err(Kind::Malformed);
    // A document without XMP gets the new block at the end of the section; with an empty packet
    // there is nothing to add.
    if (!seen && !packet.empty()) {
        const auto block = build_resource(packet);
        section.insert(section.end(), block.begin(), block.end());
    }
    return splice_resources(doc, *h, section);
}

// The section goes in as given, without a walk over its blocks, so its form is up to the caller.
// An empty one leaves a length field of 0.
std::expected<std::vector<std::uint8_t>, PsdError> replace_image_resources(std::span<const std::uint8_t> doc,
                                                                           std::span<const std::uint8_t> section) {
    const auto h = read_header(doc);
    if (!h) return std::unexpected(h.error());
    return splice_resources(doc, *h, section);
}

}  // namespace quillo_core::psd
