// Choosing the decoding road of a photo and the finishing steps every road
// shares. The codecs live in core/decode/image_source/, one file per kind.
#include "core/decode/image_source.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/decode/decode_caps.h"
#include "core/decode/heic.h"
#include "core/decode/image_source/codecs.h"
#include "core/decode/psd.h"
#include "core/text/text.h"

namespace quillo_core::image_source {
namespace {

using detail::Raster;
using Kind = DecodeError::Kind;
using Bytes = std::span<const std::uint8_t>;

// The entries must be lower case and without a dot, as ext_of yields them, because the lookup
// compares exact strings. Keep the declared count equal to the number of entries: a larger count
// would leave empty strings at the end, and a path without an extension, for which ext_of gives an
// empty string, would then match.
constexpr std::array<std::string_view, 23> kRawExts = {
    "nef", "nrw", "cr2", "cr3", "crw", "arw", "sr2", "srf", "dng", "raf", "orf", "rw2",
    "pef", "srw", "raw", "3fr", "erf", "kdc", "dcr", "mrw", "mef", "x3f", "iiq"};
constexpr std::array<std::string_view, 11> kOtherPhotoExts = {"jpg",  "png",  "tif",  "bmp",  "psd", "psb",
                                                              "jpeg", "tiff", "webp", "heic", "heif"};
constexpr std::string_view kAvif = "avif";

// Leaves the error's width and height at 0; only jpeg_failure fills them in, for TooLarge.
std::unexpected<DecodeError> failure(Kind kind, std::string_view path) {
    return std::unexpected(DecodeError{kind, std::string(path)});
}

// The result points into `ranges`, so the vector must outlive it and stay unchanged. Null when the
// vector is empty; on a tie the strict comparison keeps the first range.
const ByteRange* largest_range(const std::vector<ByteRange>& ranges) {
    const ByteRange* best = nullptr;
    for (const auto& r : ranges)
        if (!best || r.size() > best->size()) best = &r;
    return best;
}

// A view, not a copy. The range must lie inside `b` with start <= end, since subspan does not
// check it.
Bytes slice(Bytes b, const ByteRange& r) { return b.subspan(r.start, r.end - r.start); }

// A JPEG stream that did not decode: too large when no decode of it fits
// the caps, undecodable otherwise.
std::unexpected<DecodeError> jpeg_failure(Bytes jpeg, std::string_view path) {
    // Asks with the same allocation limit the failed decode was given, so that "too large" refers
    // to the cap that decode ran under.
    if (auto dims = detail::jpeg_beyond_reach(jpeg, detail::kDefaultAllocLimit))
        return std::unexpected(DecodeError{Kind::TooLarge, std::string(path), dims->first, dims->second});
    return failure(Kind::Decode, path);
}

// The largest embedded JPEG decoded as a preview of `whole`, oriented by
// the preview rule; the fall-back of the TIFF and generic roads.
std::expected<DecodedFrame, DecodeError> from_largest_preview(Bytes whole, const ByteRange* largest,
                                                              std::string_view path) {
    if (!largest) return failure(Kind::Decode, path);
    const Bytes jpeg = slice(whole, *largest);
    auto r = detail::decode_jpeg_fitted(jpeg, detail::kDefaultAllocLimit);
    if (!r) return jpeg_failure(jpeg, path);
    // The orientation rule gets the size the JPEG header declares; the decoded size stands in only
    // when the header gives none.
    const auto dims = jpeg_frame_dims(jpeg, 0).value_or(std::pair{r->width, r->height});
    const std::uint16_t o = orientation_for_raw(whole, jpeg, dims.first, dims.second);
    return detail::finish_raster(std::move(*r), o);
}

// A frame handed back by another decoder must hold width x height pixels.
bool holds_pixels(std::size_t len, std::uint32_t w, std::uint32_t h) {
    // Widened before multiplying: in 32 bits a claimed 65536 x 65536 would wrap to 0 and pass.
    // Dividing `len` by 4 instead of multiplying `need` keeps the comparison from overflowing too.
    // A buffer longer than needed is accepted.
    const std::uint64_t need = std::uint64_t{w} * h;
    return w > 0 && h > 0 && need <= len / 4;
}

std::expected<DecodedFrame, DecodeError> psd_road(Bytes b, std::string_view path) {
    auto doc = psd::decode_psd(b);
    if (doc) {
        if (!holds_pixels(doc->rgba.size(), doc->width, doc->height)) return failure(Kind::Decode, path);
        DecodedFrame f{std::move(doc->rgba), doc->width, doc->height};
        return detail::finish_raster(detail::raster_from_frame(std::move(f)), 1);
    }
    // Only a missing composite earns a second attempt; any other fault in the Photoshop file ends
    // the road here.
    if (doc.error().kind != psd::PsdError::Kind::NoComposite) return failure(Kind::Decode, path);
    // Without a merged composite only the platform reader could help; the
    // HEIF reader stands in for it and refuses a Photoshop file.
    auto other = heic::decode_heic(b, kAnalysisMaxSide);
    if (!other || !holds_pixels(other->rgba.size(), other->width, other->height))
        return failure(Kind::PsdNoComposite, path);
    return detail::finish_raster(detail::raster_from_frame(std::move(*other)), 1);
}

std::expected<DecodedFrame, DecodeError> raw_road(Bytes b, std::string_view path) {
    const auto ranges = embedded_jpeg_ranges(b);
    const auto chosen = analysis_range_among(b, ranges);
    // Once a preview is chosen this road stays with it: if it does not decode, the error is
    // returned and the sensor data is not developed. develop_raw runs only when there is no
    // preview to choose.
    if (chosen) {
        const Bytes jpeg = slice(b, *chosen);
        auto r = detail::decode_jpeg_fitted(jpeg, detail::kDefaultAllocLimit);
        if (!r) return jpeg_failure(jpeg, path);
        // The orientation is looked for in the chosen preview first, then in the largest one, as a
        // smaller preview may carry no EXIF of its own. `own` may still be empty afterwards;
        // preview_orientation also receives the whole container.
        auto own = exif_orientation(jpeg);
        if (!own) {
            if (const ByteRange* largest = largest_range(ranges)) own = exif_orientation(slice(b, *largest));
        }
        // The preview's full size: a DCT-scaled decode may round its sides.
        const auto dims = jpeg_frame_dims(jpeg, 0).value_or(std::pair{r->width, r->height});
        const std::uint16_t o = detail::preview_orientation(own, b, dims.first, dims.second);
        return detail::finish_raster(std::move(*r), o);
    }
    auto dev = detail::develop_raw(b);
    if (!dev) return failure(Kind::RawNoPreview, path);
    return detail::finish_raster(std::move(dev->raster), dev->orientation);
}

std::expected<DecodedFrame, DecodeError> tiff_road(Bytes b, std::string_view path) {
    const auto ranges = embedded_jpeg_ranges(b);
    const ByteRange* largest = largest_range(ranges);
    // 1. A preview that already reaches the analysis size saves decoding
    //    the full picture.
    if (largest) {
        const Bytes jpeg = slice(b, *largest);
        const auto dims = jpeg_frame_dims(jpeg, 0);
        // Judged on the header's size, before any decoding: 1600 x 1067 qualifies, while 1500 x
        // 1000 goes on to the full decode, so a small thumbnail does not replace the real picture.
        if (dims && std::max(dims->first, dims->second) >= kAnalysisMaxSide) {
            // A JPEG-compressed TIFF holds its strips as JPEG streams that
            // need the file's shared tables: when such a "preview" does not
            // decode, the full decode below still reads the file.
            if (auto r = detail::decode_jpeg_fitted(jpeg, detail::kDefaultAllocLimit)) {
                const std::uint16_t o = orientation_for_raw(b, jpeg, dims->first, dims->second);
                return detail::finish_raster(std::move(*r), o);
            }
        }
    }
    // 2. The whole file.
    if (auto r = detail::decode_guessed(b, detail::kTiffAllocLimit))
        return detail::finish_raster(std::move(*r), exif_orientation(b).value_or(1));
    // 3. Any embedded preview.
    return from_largest_preview(b, largest, path);
}

// The frame leaves as decode_heic made it, without passing through finish_raster, so on this road
// the upright orientation and the size limit rest on that decoder.
std::expected<DecodedFrame, DecodeError> heif_road(Bytes b, std::string_view path) {
    auto f = heic::decode_heic(b, kAnalysisMaxSide);
    if (!f) return failure(Kind::Decode, path);
    return std::move(*f);
}

std::expected<DecodedFrame, DecodeError> generic_road(Bytes b, std::string_view path) {
    // The format comes from the content, not the extension: a PNG named .jpg is still read as a
    // PNG. JPEG is singled out because it has its own fitted decoder.
    const bool jpeg = detail::guess_format(b) == detail::Format::Jpeg;
    if (auto r = jpeg ? detail::decode_jpeg_fitted(b, detail::kDefaultAllocLimit)
                      : detail::decode_guessed(b, detail::kDefaultAllocLimit))
        return detail::finish_raster(std::move(*r), exif_orientation(b).value_or(1));
    // A JPEG beyond every decode is its own largest preview: it is too large.
    if (jpeg && detail::jpeg_beyond_reach(b, detail::kDefaultAllocLimit))
        return jpeg_failure(b, path);
    const auto ranges = embedded_jpeg_ranges(b);
    return from_largest_preview(b, largest_range(ranges), path);
}

}  // namespace

std::string DecodeError::message() const {
    switch (kind) {
        case Kind::Io: return "io error reading " + what;
        case Kind::Decode: return "could not decode image " + what;
        case Kind::RawNoPreview: return "RAW file has no embedded preview and could not be demosaiced: " + what;
        case Kind::PsdNoComposite:
            return "Photoshop file has no usable merged composite (saved without \"Maximize compatibility\"): " +
                   what;
        case Kind::TooLarge: return decode_caps::too_large(width, height) + ": " + what;
    }
    // Reached only when `kind` holds a value outside the enumerators. With no default label in the
    // switch, compilers can warn when a new kind is left out.
    return "could not decode image " + what;
}

// "/a/B.JPG/" gives "jpg", since trailing slashes are dropped first; "x.tar.gz" gives "gz"; ".nef"
// and "photo." both give an empty string.
std::string ext_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    const std::string_view ext = name.substr(dot + 1);
    if (!taxonomy::valid_utf8(ext)) return {};
    return taxonomy::ascii_lower(ext);
}

bool is_raw_ext(std::string_view ext) {
    return std::find(kRawExts.begin(), kRawExts.end(), ext) != kRawExts.end();
}

bool is_psd_ext(std::string_view ext) { return ext == "psd" || ext == "psb"; }

// An extension admitted here must also be routed properly by decode_image_bytes. "psd" and "psb",
// for example, stand both in kOtherPhotoExts and in is_psd_ext, and the two have to change
// together.
bool is_supported_photo(std::string_view path) {
    const std::string ext = ext_of(path);
    return is_raw_ext(ext) || ext == kAvif ||
           std::find(kOtherPhotoExts.begin(), kOtherPhotoExts.end(), ext) != kOtherPhotoExts.end();
}

std::expected<DecodedFrame, DecodeError> decode_image_bytes(std::span<const std::uint8_t> bytes,
                                                            std::string_view path) {
    // Support is not checked here: an unknown or empty extension falls through to generic_road,
    // which goes by the content. The tests exclude one another, so their order does not affect the
    // result.
    const std::string ext = ext_of(path);
    if (is_psd_ext(ext)) return psd_road(bytes, path);
    if (is_raw_ext(ext)) return raw_road(bytes, path);
    if (ext == "tif" || ext == "tiff") return tiff_road(bytes, path);
    if (ext == "heic" || ext == "heif" || ext == kAvif) return heif_road(bytes, path);
    return generic_road(bytes, path);
}

DecodedFrame finish_decode(DecodedFrame image, std::uint16_t orientation) {
    return detail::finish_raster(detail::raster_from_frame(std::move(image)), orientation);
}

DecodedFrame flatten_on_white(DecodedFrame image) {
    Raster r = detail::raster_from_frame(std::move(image));
    detail::flatten_raster(r);
    return detail::frame_from_raster(std::move(r));
}

DecodedFrame apply_orientation(DecodedFrame image, std::uint16_t orientation) {
    return detail::frame_from_raster(detail::orient_raster(detail::raster_from_frame(std::move(image)), orientation));
}

DecodedFrame fit_within(DecodedFrame image, std::uint32_t max_side) {
    return detail::frame_from_raster(detail::fit_raster(detail::raster_from_frame(std::move(image)), max_side));
}

bool is_blank_frame(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t n = std::uint64_t{width} * height;
    // An empty frame, or a buffer too short for its stated size, counts as not blank. This also
    // guarantees at least one sample, so the divisions by `count` below are never by zero.
    if (n == 0 || n > rgba.size() / 4) return false;
    // Bounds the work whatever the size: below 8192 pixels every pixel is read, above that about
    // 4096 to 6144. For 1600 x 1200 the step is 1920000 / 4096 = 468, which gives 4103 samples.
    const std::uint64_t step = std::max<std::uint64_t>(n / 4096, 1);
    double sum = 0, sum_sq = 0;
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < n; i += step) {
        const std::uint8_t* p = rgba.data() + i * 4;
        // The weights add up to 1, so luma stays within 0 to 255. Alpha is not read: a transparent
        // pixel counts with its stored colour.
        const double luma = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        sum += luma;
        sum_sq += luma * luma;
        ++count;
    }
    const double mean = sum / static_cast<double>(count);
    // Variance as the mean of the squares minus the square of the mean. On a flat frame rounding
    // can leave this slightly below zero; without the clamp the square root would be NaN, the
    // comparison below false, and the frame would pass as having content.
    const double var = std::max(sum_sq / static_cast<double>(count) - mean * mean, 0.0);
    // Any even colour is blank, not just white. Lumas split evenly between 100 and 101 deviate by
    // 0.5 and are blank; split between 100 and 104 they deviate by 2 and are not.
    return std::sqrt(var) < 1.0;
}

}  // namespace quillo_core::image_source
