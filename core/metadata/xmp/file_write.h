// Writing XMP packets into the three containers: the sidecar next to a
// photo, the standard XMP segment of a JPEG and the XMP resource of a
// Photoshop file, keeping an existing IPTC-IIM block of JPEG and Photoshop
// files in step.
//
// Every write holds the file's FileEditLock from its read to its rename and
// replaces the file through a unique temporary sibling and an atomic rename
// (a symbolic link is written through, the file keeps its mode), so a
// failed or interrupted write leaves the old file whole. A write whose
// bytes equal the file's is skipped. A packet that is there but cannot be
// read (a sidecar that is not UTF-8 text, a segment or resource that is not
// UTF-8) or that the text editor cannot keep (see keyword_lists_flaw: a
// text that is no XMP, a packet cut off before its closing tags, markup
// inside a keyword) is never replaced: the write fails and says why. A
// container holding only white space counts as holding no packet.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/metadata/iptc/iim.h"
#include "core/support/error.h"

namespace quillo_core::xmp {

// A container's packet as found: none, its text, or there but unreadable.
struct PacketRead {
    enum class State { absent, present, unreadable };
    State state = State::absent;
    std::string packet;  // when present
    std::string reason;  // when unreadable
};

PacketRead load_sidecar_packet(const std::filesystem::path& sidecar);
PacketRead load_jpeg_packet(std::span<const std::uint8_t> jpeg);
PacketRead load_psd_packet(std::span<const std::uint8_t> psd);

// Whole-packet writers: the packet is stamped with xmp:MetadataDate when it
// differs from the file's; for JPEG and Photoshop files the fields held
// only in the file's IIM block are first brought into the packet, then the
// block is rewritten from the packet and its digest refreshed.
Result<> write_packet_sidecar(const std::filesystem::path& sidecar, std::string_view packet);
Result<> write_packet_jpeg(const std::filesystem::path& path, std::string_view packet);
Result<> write_packet_psd(const std::filesystem::path& path, std::string_view packet);
// The same, except that the text values `keep` names stay as the file's
// IIM block holds them.
Result<> write_packet_jpeg_keeping(const std::filesystem::path& path, std::string_view packet,
                                   const iptc::IimKeep& keep);
Result<> write_packet_psd_keeping(const std::filesystem::path& path, std::string_view packet,
                                  const iptc::IimKeep& keep);

// An edit of a file's packet: from the packet the file holds (none when it
// has none) to the new packet, or none to leave the file as it is.
using PacketEdit = std::function<std::optional<std::string>(const std::optional<std::string>&)>;

// Read–edit–write of one container under its lock. A sidecar left holding
// no property is deleted. The JPEG edit touches only the XMP segment, except
// that keywords it takes out of dc:subject leave an existing IIM block too
// (its digest refreshed), so the mirror never hands them back; the
// Photoshop edit stores its result like write_packet_psd, the texts of the
// IIM block kept as they are.
Result<> edit_sidecar_packet(const std::filesystem::path& sidecar, const PacketEdit& edit);
Result<> edit_jpeg_packet(const std::filesystem::path& path, const PacketEdit& edit);
Result<> edit_psd_packet(const std::filesystem::path& path, const PacketEdit& edit);

// The IIM mirror: the fields of a packet, and a packet given the fields of
// an IIM block wherever it holds nothing.
iptc::IimFields iim_fields_from_packet(std::string_view packet);
std::string import_iim_into_packet(std::string_view packet, const iptc::IimFields& fields);

// The packet with an existing photoshop:LegacyIPTCDigest set to the digest;
// no digest property is ever added.
std::string with_legacy_digest(std::string_view packet, const std::optional<iptc::Digest>& digest);

}  // namespace quillo_core::xmp
