// IPTC-IIM records among the Photoshop image resources of a JPEG (APP13
// "Photoshop 3.0") or a Photoshop file (resource 1028), kept in step with
// the XMP packet: title, caption, headline, country and keywords.
//
// An existing IIM block is updated, never created: a file without one
// stays without one. Every other dataset and resource is kept, byte for
// byte where the text encoding allows. The MD5 of the block written goes
// into resource 1061, so that readers can tell the block is current.
//
// Everything works on bytes in memory; nothing here touches the file system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::iptc {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 16>;

// The text fields mirrored between XMP and IIM.
struct IimFields {
    std::vector<std::string> keywords;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> headline;
    std::optional<std::string> country;
    bool operator==(const IimFields&) const = default;
};

// Which text values of a file's IIM block stay as they are when the block
// is rewritten from a packet. A packet written by a tool that updates XMP
// alone can hold another title than the block; only the text a writer sets
// itself replaces what the photographer put in the block.
struct IimKeep {
    bool title = false;
    bool description = false;
    bool headline = false;
    bool country = false;
    // All four: for writes that set no text field.
    static IimKeep texts() { return {true, true, true, true}; }
    bool operator==(const IimKeep&) const = default;
};

// `fields` (from the packet) with each kept value that `block` holds in
// place of the packet's; a value the block lacks comes from the packet.
IimFields with_kept(IimFields fields, const IimFields& block, const IimKeep& keep);

// One Photoshop image resource.
struct Resource {
    std::array<std::uint8_t, 4> signature{};
    std::uint16_t id = 0;
    Bytes name;  // the Pascal name field as stored, even-sized
    Bytes data;
};

// One IIM dataset.
struct Dataset {
    std::uint8_t record = 0;
    std::uint8_t dataset = 0;
    Bytes data;
};

inline constexpr std::uint16_t kIimResourceId = 0x0404;
inline constexpr std::uint16_t kIimDigestResourceId = 0x0425;
// Largest resource block one APP13 segment can carry with its header.
inline constexpr std::size_t kMaxApp13Resources = 65'519;

// (segment start, segment end) of every Photoshop APP13 segment, in file
// order; errors for a malformed JPEG ("not a JPEG (missing SOI)", "bad
// marker at N", "bad segment length").
Result<std::vector<std::pair<std::size_t, std::size_t>>> app13_segments(std::span<const std::uint8_t> jpeg);

// The resources of an image-resource block; none when it cannot be read.
std::optional<std::vector<Resource>> parse_resources(std::span<const std::uint8_t> block);
Bytes serialize_resources(std::span<const Resource> resources);

// The datasets of an IIM block; none when it cannot be read.
std::optional<std::vector<Dataset>> parse_iim(std::span<const std::uint8_t> block);
Bytes serialize_iim(std::span<const Dataset> datasets);

// A dataset value as text: UTF-8 (ill-formed sequences replaced) in a block
// marked UTF-8; otherwise UTF-8 when the bytes are valid UTF-8, else ISO 8859-1.
std::string decode(std::span<const std::uint8_t> value, bool utf8_block);

// The fields of the IIM block among the resources; none without a readable one.
std::optional<IimFields> read_resources(std::span<const std::uint8_t> block);

// The resources with the IIM block rewritten from the fields, and the MD5
// of the new block; none when there is no readable IIM block to update.
std::optional<std::pair<Bytes, Digest>> update_resources(std::span<const std::uint8_t> block,
                                                         const IimFields& fields);

std::optional<IimFields> read_jpeg(std::span<const std::uint8_t> jpeg);
std::optional<IimFields> read_psd(std::span<const std::uint8_t> psd);

// New file bytes and the digest of the block written; the bytes unchanged
// and no digest when there is nothing to update (no block, several APP13
// segments, unreadable resources, a block too large for one segment).
struct Updated {
    Bytes bytes;
    std::optional<Digest> digest;
};
Result<Updated> update_jpeg(std::span<const std::uint8_t> jpeg, const IimFields& fields);
Result<Updated> update_psd(std::span<const std::uint8_t> psd, const IimFields& fields);

// The 16 bytes as 32 upper-case hexadecimal digits.
std::string digest_hex(const Digest& d);
Digest md5(std::span<const std::uint8_t> bytes);

}  // namespace quillo_core::iptc
