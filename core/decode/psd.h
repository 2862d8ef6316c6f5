// Photoshop documents (PSD and the large-document PSB): the merged
// composite as an 8-bit RGBA frame, the EXIF and XMP blocks among the image
// resources, and rewriting the document with a new XMP block or a whole new
// image-resources section, leaving every other byte as it was.
//
// Everything works on the bytes of the whole file, never on the file
// system, and reads nothing outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillo_core::psd {

// Width x height above this is refused as not a Photoshop file.
inline constexpr std::uint64_t kMaxPixels = 400'000'000;

struct PsdError {
    enum class Kind {
        NotPsd,       // "not a Photoshop file"
        Malformed,    // "malformed or truncated Photoshop file"
        Compressed,   // "ZIP-compressed composite is not supported"
        NoComposite,  // saved without a merged composite
    };
    Kind kind = Kind::Malformed;
    std::string message() const;
};

// 8-bit RGBA, row-major, 4 bytes a pixel.
struct PsdImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

std::expected<PsdImage, PsdError> decode_psd(std::span<const std::uint8_t> doc);

// The data of the first resource block with id 1058 (EXIF) / 1060 (XMP);
// none when there is none or the resources cannot be walked.
std::optional<std::vector<std::uint8_t>> exif_bytes(std::span<const std::uint8_t> doc);
std::optional<std::vector<std::uint8_t>> xmp_packet(std::span<const std::uint8_t> doc);
// The image-resources section without its length field.
std::optional<std::vector<std::uint8_t>> image_resources(std::span<const std::uint8_t> doc);

// The document with every XMP block replaced by one holding `packet` (or
// appended when there was none); an empty packet removes the XMP blocks.
std::expected<std::vector<std::uint8_t>, PsdError> replace_xmp(std::span<const std::uint8_t> doc,
                                                               std::span<const std::uint8_t> packet);
// The document with its image-resources section replaced by `section`.
std::expected<std::vector<std::uint8_t>, PsdError> replace_image_resources(std::span<const std::uint8_t> doc,
                                                                           std::span<const std::uint8_t> section);
// One complete resource block with id 1060 holding `packet`.
std::vector<std::uint8_t> build_resource(std::span<const std::uint8_t> packet);

// Whether the first extra channel (plane index colour_channels) looks like
// a transparency mask: mostly zero where the colour is black, judged on
// about 4,000 sampled pixels. `planes` hold samples of `depth` bits as
// stored in the document.
bool extra_channel_is_transparency(std::span<const std::vector<std::uint8_t>> planes, std::size_t plane_count,
                                   std::size_t colour_channels, std::uint16_t depth, std::uint64_t pixel_count);

}  // namespace quillo_core::psd
