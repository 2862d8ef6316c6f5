/*
 * Picks the one place where a photo's metadata may be written and reads back what that place holds
 * now. meta_destination decides from strings and switches alone and returns a MetaTarget, whose
 * kind says how its path must be read. read_target_packet and MetaTarget::iim then branch on that
 * kind: the first yields the XMP packet, the second the IPTC-IIM fields, which a sidecar does not
 * have. Each call opens the file anew, so nothing is cached between them.
 */
#include "core/metadata/file_target/meta_target.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "core/decode/image_source.h"
#include "core/metadata/xmp/container.h"
#include "core/sources/source.h"

namespace quillo_core::metadata_sync {

namespace {

// The size is checked before the buffer is allocated, so a file over xmp::kMaxPhotoBytes is
// refused without being read. An empty file gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& p) {
    std::error_code ec;
    auto size = std::filesystem::file_size(p, ec);
    if (ec || size > xmp::kMaxPhotoBytes) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<iptc::IimFields> MetaTarget::iim() const {
    if (kind == Kind::Sidecar) return std::nullopt;
    auto bytes = read_whole(path);
    if (!bytes) return std::nullopt;
    return kind == Kind::Jpeg ? iptc::read_jpeg(*bytes) : iptc::read_psd(*bytes);
}

xmp::PacketRead read_target_packet(const MetaTarget& t) {
    if (t.kind == MetaTarget::Kind::Sidecar) return xmp::load_sidecar_packet(t.path);
    auto file = xmp::read_container_file(t.path, xmp::kMaxPhotoBytes);
    if (!file) return {xmp::PacketRead::State::unreadable, {}, file.error().to_string()};
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file->data()), file->size());
    return t.kind == MetaTarget::Kind::Jpeg ? xmp::load_jpeg_packet(bytes) : xmp::load_psd_packet(bytes);
}

std::optional<MetaTarget> meta_destination(std::string_view photo_path, std::string_view kind,
                                           const DestinationSwitches& switches) {
    if (photo_path.empty()) return std::nullopt;
    if (kind == "apple" || kind == "google" || kind == "lrcloud") return std::nullopt;
    // Tested before the extension, so without the switch such a photo gets no target even when it
    // is a JPEG and jpeg_consent is on. With the switch it goes on to the same extension rules as
    // other photos.
    if (source::is_lightroom_kind(kind) && !switches.lightroom_sidecar) return std::nullopt;

    const std::filesystem::path photo{std::string(photo_path)};
    auto sidecar = [&] { return MetaTarget{MetaTarget::Kind::Sidecar, xmp::sidecar_path(photo)}; };
    const std::string ext = image_source::ext_of(photo_path);
    // Writing into the photo itself needs the user's consent; the companion
    // application's photos fall back to their sidecar instead of going
    // unwritten.
    auto own_file = [&](bool consent, MetaTarget::Kind k) -> std::optional<MetaTarget> {
        if (consent) return MetaTarget{k, photo};
        if (kind == "vantor") return sidecar();
        return std::nullopt;
    };
    if (xmp::is_jpeg_ext(ext)) return own_file(switches.jpeg_consent, MetaTarget::Kind::Jpeg);
    if (image_source::is_psd_ext(ext)) return own_file(switches.psd_consent, MetaTarget::Kind::Psd);
    return sidecar();
}

}  // namespace quillo_core::metadata_sync
