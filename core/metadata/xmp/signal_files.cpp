// The signal readers that open files: the sidecar, and the photo's DxO
// PhotoLab sidecar as the last source of a rating.
#include <algorithm>
#include <cmath>

#include "core/sources/dop.h"
#include "core/metadata/xmp/packet.h"
#include "core/metadata/xmp/signals.h"

namespace quillo_core::xmp {

namespace {

// The star rating of the photo's DxO PhotoLab sidecar (0 to 5), or none.
std::optional<std::int32_t> dxo_rating(const std::filesystem::path& photo) {
    const auto r = dop::read_rating(photo);
    if (!r) return std::nullopt;
    return static_cast<std::int32_t>(std::min<std::uint32_t>(*r, 5));
}

}  // namespace

RatingLabelReject read_rating_label_reject(const std::filesystem::path& sidecar) {
    const auto text = read_sidecar_text(sidecar);
    if (!text) return {};
    return rating_label_reject_of_packet(*text);
}

CullSignals read_cull_signals(const std::filesystem::path& photo, std::span<const std::uint8_t> photo_bytes,
                              std::optional<std::int32_t> fallback_rating) {
    const RatingLabelReject side = read_rating_label_reject(sidecar_path(photo));
    const RatingLabelReject embedded = read_rating_label_reject_any_bytes(photo_bytes);

    // The sidecar decides when it says anything about rating or reject.
    std::optional<std::int32_t> xmp_rating;
    bool reject = false;
    if (side.rating) {
        xmp_rating = side.rating;
    } else if (side.reject) {
        reject = true;
    } else {
        xmp_rating = embedded.rating;
        reject = embedded.reject;
    }

    CullSignals out;
    if (xmp_rating)
        out.rating = xmp_rating;
    else if (fallback_rating)
        out.rating = fallback_rating;
    else
        out.rating = dxo_rating(photo);
    out.colour = color_label_of(side.label ? side.label : embedded.label);
    out.reject = reject;
    return out;
}

std::optional<std::pair<double, double>> read_gps(const std::filesystem::path& sidecar) {
    const auto text = read_sidecar_text(sidecar);
    if (!text) return std::nullopt;
    const auto lat_text = parse_field_str(*text, "exif:GPSLatitude");
    const auto lon_text = parse_field_str(*text, "exif:GPSLongitude");
    if (!lat_text || !lon_text) return std::nullopt;
    const auto lat = parse_xmp_gps_coord(*lat_text);
    const auto lon = parse_xmp_gps_coord(*lon_text);
    if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
    // A coordinate off the globe is a broken tag, not a place.
    if (std::fabs(*lat) > 90 || std::fabs(*lon) > 180) return std::nullopt;
    return std::pair{*lat, *lon};
}

}  // namespace quillo_core::xmp
