/*
 * Splits a thumbnail's data URL into media type and decoded bytes, and checks the ids and builds
 * the keys thumbnails go by; no state is kept.
 */
#include "core/share/share_thumb.h"

#include "core/text/base64.h"

namespace quillo_core::share {

std::optional<ShareThumb> share_thumb_bytes(std::string_view text) {
    constexpr std::string_view kPrefix = "data:", kMarker = ";base64,";
    if (!text.starts_with(kPrefix)) return std::nullopt;
    const auto marker = text.find(kMarker, kPrefix.size());
    if (marker == std::string_view::npos) return std::nullopt;
    // In "data:image/png;base64,AAAA" the marker is at 14, so the type is the 9 characters from 5
    // and the payload starts at 22. A parameter before the marker stays in the type and fails the
    // exact match below.
    const std::string_view media = text.substr(kPrefix.size(), marker - kPrefix.size());
    if (media != "image/png" && media != "image/jpeg" && media != "image/webp") return std::nullopt;
    auto bytes = quillo_core::text::decode_base64_strict(text.substr(marker + kMarker.size()));
    if (!bytes) return std::nullopt;
    return ShareThumb{std::string(media), std::move(*bytes)};
}

bool valid_share_thumb_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string share_thumb_key(std::string_view id) { return "share_thumb:" + std::string(id); }

}  // namespace quillo_core::share
