// Where the program writes into a photo's own files: the photo's XMP
// sidecar, the packet embedded in a JPEG, or the packet among a PSD's image
// resources. The choice depends only on the photo's source kind, its file
// extension and the user's consent switches; looking at the disk is the
// caller's affair.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/metadata/iptc/iim.h"
#include "core/metadata/xmp/file_write.h"

namespace quillo_core::metadata_sync {

struct MetaTarget {
    enum class Kind { Sidecar, Jpeg, Psd };
    Kind kind = Kind::Sidecar;
    // The sidecar's path for Sidecar, the photo's own path otherwise.
    std::filesystem::path path;

    // The IPTC-IIM record of a JPEG or PSD target, read from the whole
    // file; none for a sidecar, an unreadable file or a file without one.
    std::optional<iptc::IimFields> iim() const;

    bool operator==(const MetaTarget&) const = default;
};

// The destination's packet as found. A JPEG or Photoshop file that cannot
// be read at all counts as unreadable, like a packet that cannot be
// decoded: neither is ever replaced by an empty packet.
xmp::PacketRead read_target_packet(const MetaTarget& target);

// The switches the destination depends on.
struct DestinationSwitches {
    bool jpeg_consent = false;      // auto_write_keywords_jpeg
    bool psd_consent = false;       // auto_write_keywords_psd
    bool lightroom_sidecar = false; // lr_write_xmp_sidecar
};

// The destination of a photo, or none, applying in order: an empty path,
// then the sources without files of their own (Photos library, Google
// Photos, Lightroom cloud), have none; a Lightroom Classic photo has none
// unless its sidecar is to be written too; a JPEG or PSD is written into
// itself only with its consent, else into its sidecar for the companion
// application's photos (which never lose their write), else not at all;
// any other file gets its sidecar.
std::optional<MetaTarget> meta_destination(std::string_view photo_path, std::string_view kind,
                                           const DestinationSwitches& switches);

}  // namespace quillo_core::metadata_sync
