// Share thumbnails as the interface sends them: data URLs of PNG, JPEG or
// WebP images in strict base64, kept under ids of a restricted alphabet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::share {

// The longest data URL stored.
inline constexpr std::size_t kShareThumbUrlMax = 300'000;

struct ShareThumb {
    std::string media_type;
    std::vector<std::uint8_t> bytes;
};

// The media type and image bytes of a data URL of a PNG, JPEG or WebP image
// in strict base64; none for anything else.
std::optional<ShareThumb> share_thumb_bytes(std::string_view text);

// 1 to 64 ASCII letters, digits, "-" or "_".
bool valid_share_thumb_id(std::string_view id);
// "share_thumb:" + id.
std::string share_thumb_key(std::string_view id);

}  // namespace quillo_core::share
