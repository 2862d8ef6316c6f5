// EXIF orientation: finding the TIFF-structured EXIF block in a container
// and reading tag 274 from its first IFD, the ISO box walker, and the
// orientation rules for previews embedded in RAW files.
//
// The walks are our own and small on purpose: they read only what the
// orientation needs, check every offset before use, and stop after a bounded
// number of entries, so hostile files cost at most one pass over the bytes.
#include <cstring>

#include "core/decode/image_source.h"
#include "core/decode/image_source/bytes.h"
#include "core/decode/image_source/codecs.h"
#include "core/decode/image_source/jpeg_segments.h"

namespace quillo_core::image_source {
namespace {

using bytes::Span;

constexpr std::uint16_t kOrientationTag = 274;

// The length is passed in because some of the magics contain zero bytes. The bounds check runs
// before memcmp, so an offset past the end answers false and reads nothing.
bool starts_with(Span b, std::size_t off, const char* magic, std::size_t n) {
    return bytes::fits(b.size(), off, n) && std::memcmp(b.data() + off, magic, n) == 0;
}

// Lets a WebP chunk come with or without the six-byte prefix: in both cases the span returned
// begins at the TIFF header, from which the offsets inside the block are counted.
Span strip_exif_prefix(Span s) {
    if (starts_with(s, 0, "Exif\0\0", 6)) return s.subspan(6);
    return s;
}

std::optional<Span> exif_in_jpeg(Span b) {
    JpegSegments walk(b);
    while (const auto seg = walk.next()) {
        if (seg->standalone) continue;
        // Metadata segments come before the scan, so the walk ends there without going through the
        // entropy-coded data. An APP1 segment lacking the Exif prefix does not end it.
        if (seg->marker == kJpegSos || !seg->complete()) return std::nullopt;
        if (seg->marker == kJpegApp1 && starts_with(seg->payload, 0, "Exif\0\0", 6)) return seg->payload.subspan(6);
    }
    return std::nullopt;
}

std::optional<Span> exif_in_png(Span b) {
    const std::size_t n = b.size();
    std::size_t p = 8;
    while (bytes::fits(n, p, 8)) {
        const std::uint32_t len = bytes::be32(b, p);
        // The four extra bytes are the chunk's CRC, which must be present although its value is
        // not checked. The sum is made in 64 bits so that it cannot wrap.
        if (len > 0x7FFFFFFFu || !bytes::fits(n, p + 8, std::uint64_t{len} + 4)) return std::nullopt;
        if (starts_with(b, p + 4, "eXIf", 4)) return b.subspan(p + 8, len);
        if (starts_with(b, p + 4, "IEND", 4)) return std::nullopt;
        // Twelve is the length, type and CRC fields of four bytes each. From the first chunk at 8,
        // a 13-byte payload leads to 8 + 12 + 13 = 33.
        p += 12 + std::size_t{len};
    }
    return std::nullopt;
}

std::optional<Span> exif_in_webp(Span b) {
    const std::size_t n = b.size();
    std::size_t p = 12;
    while (bytes::fits(n, p, 8)) {
        const std::uint32_t len = bytes::le32(b, p + 4);
        if (!bytes::fits(n, p + 8, len)) return std::nullopt;
        if (starts_with(b, p, "EXIF", 4)) return strip_exif_prefix(b.subspan(p + 8, len));
        // RIFF chunks are padded to an even length and the padding is not counted in len: a 5-byte
        // payload advances p by 8 + 5 + 1 = 14.
        p += 8 + std::size_t{len} + (len & 1);
    }
    return std::nullopt;
}

// Reads an unsigned integer of 0, 4 or 8 bytes (the iloc field sizes).
bool read_sized(Span b, std::size_t& p, unsigned size, std::uint64_t& out) {
    // A zero-sized field is absent from the box, so it reads as 0 and p stays put. Any size other
    // than 0, 4 or 8 fails, and item_extent then gives up, since it could not place the fields
    // that follow.
    if (size == 0) {
        out = 0;
        return true;
    }
    if ((size != 4 && size != 8) || !bytes::fits(b.size(), p, size)) return false;
    out = size == 4 ? bytes::be32(b, p) : bytes::be64(b, p);
    p += size;
    return true;
}

// The item id of the "Exif" item listed in an iinf box.
std::optional<std::uint32_t> exif_item_id(Span iinf) {
    if (iinf.size() < 4) return std::nullopt;
    // Version 0 stores a 16-bit entry count and later versions a 32-bit one. The count is stepped
    // over, not used: the walk ends where the box's payload does.
    const std::size_t skip = iinf[0] == 0 ? 6 : 8;  // version/flags + entry count
    if (iinf.size() < skip) return std::nullopt;
    Boxes entries(iinf.subspan(skip));
    while (auto e = entries.next()) {
        if (e->type != "infe") continue;
        Span p = e->payload;
        if (p.size() < 4) continue;
        const std::uint8_t version = p[0];
        // Entries before version 2 carry no four-character item type to compare.
        if (version < 2) continue;
        const std::size_t id_size = version == 2 ? 2 : 4;
        // After four bytes of version and flags come the id, a two-byte protection index and the
        // type. In version 2 the type thus sits at 4 + 2 + 2 = 8 and the entry needs 12 bytes.
        if (!bytes::fits(p.size(), 4, id_size + 2 + 4)) continue;
        const std::uint32_t id = id_size == 2 ? bytes::be16(p, 4) : bytes::be32(p, 4);
        if (starts_with(p, 4 + id_size + 2, "Exif", 4)) return id;
    }
    return std::nullopt;
}

// The file range of one item, from an iloc box (file offsets only).
std::optional<std::pair<std::uint64_t, std::uint64_t>> item_extent(Span iloc, std::uint32_t want) {
    if (iloc.size() < 6) return std::nullopt;
    const std::uint8_t version = iloc[0];
    if (version > 2) return std::nullopt;
    // Each size is half a byte: 0x44 means four-byte offsets and four-byte lengths. Version 0 has
    // no extent index, so its low bits in the next byte are ignored.
    const unsigned offset_size = iloc[4] >> 4, length_size = iloc[4] & 15;
    const unsigned base_size = iloc[5] >> 4, index_size = version ? (iloc[5] & 15u) : 0u;
    std::size_t p = 6;
    std::uint32_t count;
    if (version < 2) {
        if (!bytes::fits(iloc.size(), p, 2)) return std::nullopt;
        count = bytes::be16(iloc, p);
        p += 2;
    } else {
        if (!bytes::fits(iloc.size(), p, 4)) return std::nullopt;
        count = bytes::be32(iloc, p);
        p += 4;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint64_t id = 0;
        // Version 2 ids take four bytes and are read here. For older versions the size passed is
        // 0, so nothing is consumed and the two-byte id is read just below.
        if (!read_sized(iloc, p, version < 2 ? 0 : 4, id)) return std::nullopt;
        if (version < 2) {
            if (!bytes::fits(iloc.size(), p, 2)) return std::nullopt;
            id = bytes::be16(iloc, p);
            p += 2;
        }
        std::uint16_t method = 0;
        if (version >= 1) {
            if (!bytes::fits(iloc.size(), p, 2)) return std::nullopt;
            method = bytes::be16(iloc, p) & 15;
            p += 2;
        }
        if (!bytes::fits(iloc.size(), p, 2)) return std::nullopt;
        const std::uint16_t data_ref = bytes::be16(iloc, p);
        p += 2;
        std::uint64_t base = 0;
        if (!read_sized(iloc, p, base_size, base)) return std::nullopt;
        if (!bytes::fits(iloc.size(), p, 2)) return std::nullopt;
        const std::uint16_t extents = bytes::be16(iloc, p);
        p += 2;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> first;
        // Every extent is read, though only the first is kept, because p must end up at the next
        // item's entry. A base of 1000 and an offset of 24 give a range starting at 1024.
        for (std::uint16_t e = 0; e < extents; ++e) {
            std::uint64_t index = 0, off = 0, len = 0;
            if (!read_sized(iloc, p, index_size, index) || !read_sized(iloc, p, offset_size, off) ||
                !read_sized(iloc, p, length_size, len))
                return std::nullopt;
            if (!first) first = {{base + off, len}};
        }
        if (id == want) {
            // The answer is one contiguous range of this file, so an item that is split into
            // several extents, held in another file or addressed other than by file offset yields
            // none.
            if (method != 0 || data_ref != 0 || extents != 1 || !first) return std::nullopt;
            if (first->first < base) return std::nullopt;  // the sum overflowed
            return first;
        }
    }
    return std::nullopt;
}

std::optional<Span> exif_in_heif(Span b) {
    Boxes top(b);
    while (auto box = top.next()) {
        if (box->type != "meta") continue;
        // In HEIF, meta starts with four bytes of version and flags, which must be skipped before
        // its child boxes can be walked.
        if (box->payload.size() < 4) return std::nullopt;
        std::optional<Span> iinf, iloc;
        Boxes children(box->payload.subspan(4));
        while (auto c = children.next()) {
            if (c->type == "iinf" && !iinf) iinf = c->payload;
            if (c->type == "iloc" && !iloc) iloc = c->payload;
        }
        if (!iinf || !iloc) return std::nullopt;
        const auto id = exif_item_id(*iinf);
        if (!id) return std::nullopt;
        const auto ext = item_extent(*iloc, *id);
        if (!ext || !bytes::fits(b.size(), ext->first, ext->second) || ext->second < 4)
            return std::nullopt;
        Span item = b.subspan(ext->first, ext->second);
        const std::uint32_t header_off = bytes::be32(item, 0);
        // The item opens with a 32-bit distance to the TIFF header, counted from just after that
        // field: a value of 6 returns the item from byte 10 on. Widening before the addition keeps
        // a huge distance from wrapping past the check.
        if (!bytes::fits(item.size(), 4 + std::uint64_t{header_off}, 0)) return std::nullopt;
        return item.subspan(4 + header_off);
    }
    return std::nullopt;
}

// Orientation from a TIFF-structured block: tag 274 of its first IFD.
std::optional<std::uint16_t> orientation_in_tiff(Span t) {
    if (t.size() < 8) return std::nullopt;
    bytes::Endian e;
    if (t[0] == 'I' && t[1] == 'I')
        e.little = true;
    else if (!(t[0] == 'M' && t[1] == 'M'))
        return std::nullopt;
    if (e.u16(t, 2) != 42) return std::nullopt;
    const std::uint32_t ifd = e.u32(t, 4);
    if (!bytes::fits(t.size(), ifd, 2)) return std::nullopt;
    const std::uint16_t count = e.u16(t, ifd);
    // Checks the whole entry table at once, so the fixed-position reads in the loop need no check
    // of their own. Three entries need 36 bytes after the count.
    if (!bytes::fits(t.size(), std::uint64_t{ifd} + 2, std::uint64_t{count} * 12)) return std::nullopt;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + std::size_t{i} * 12;
        if (e.u16(t, entry) != kOrientationTag) continue;
        const std::uint16_t type = e.u16(t, entry + 2);
        const std::uint32_t n = e.u32(t, entry + 4);
        // Bytes per element for the BYTE, SHORT and LONG types; a tag of any other type gives no
        // orientation.
        const unsigned unit = type == 1 ? 1 : type == 3 ? 2 : type == 4 ? 4 : 0;
        if (unit == 0 || n == 0) return std::nullopt;
        const std::uint64_t total = std::uint64_t{unit} * n;
        // Values of up to four bytes lie in the entry itself, larger ones at the offset stored
        // there. One SHORT takes 2 bytes and is read at entry + 8; three take 6 and are read
        // through the offset. Only the first element is used.
        const std::uint64_t at = total <= 4 ? entry + 8 : e.u32(t, entry + 8);
        if (!bytes::fits(t.size(), at, total)) return std::nullopt;
        if (unit == 1) return t[at];
        if (unit == 2) return e.u16(t, at);
        return static_cast<std::uint16_t>(e.u32(t, at));
    }
    return std::nullopt;
}

// The Canon CR3 metadata box that holds CMT1 (the TIFF-structured EXIF).
constexpr std::uint8_t kCanonUuid[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                         0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};

// Descends from moov to the Canon uuid box to CMT1. The first moov, and the first matching uuid
// box in it, settle the answer: later ones are not tried.
std::optional<std::uint16_t> cr3_orientation(Span b) {
    if (b.size() < 8 || !starts_with(b, 4, "ftyp", 4)) return std::nullopt;
    Boxes top(b);
    while (auto box = top.next()) {
        if (box->type != "moov") continue;
        Boxes inner(box->payload);
        while (auto u = inner.next()) {
            if (u->type != "uuid" || u->payload.size() < 16) continue;
            if (std::memcmp(u->payload.data(), kCanonUuid, 16) != 0) continue;
            Boxes meta(u->payload.subspan(16));
            while (auto c = meta.next())
                if (c->type == "CMT1") return orientation_in_tiff(c->payload);
            return std::nullopt;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Steps over sibling boxes without entering them; callers descend by building another Boxes over a
// payload. Once a header is cut short or has an impossible size, done_ makes every later call
// return none too.
std::optional<Box> Boxes::next() {
    if (done_) return std::nullopt;
    const std::size_t n = data_.size();
    if (!bytes::fits(n, pos_, 8)) {
        done_ = true;
        return std::nullopt;
    }
    const std::uint32_t size32 = bytes::be32(data_, pos_);
    std::uint64_t size;
    std::size_t header = 8;
    if (size32 == 1) {
        // The real size is a 64-bit number after the type, read only once 16 bytes are known to be
        // there. It counts its own header, so less than 16 is refused.
        if (!bytes::fits(n, pos_, 16) || (size = bytes::be64(data_, pos_ + 8)) < 16) {
            done_ = true;
            return std::nullopt;
        }
        header = 16;
    } else if (size32 == 0) {
        // Zero means that the box runs to the end of the data.
        size = n - pos_;
    } else {
        size = size32;
        // A size smaller than the header would make the payload length below wrap around.
        if (size < 8) {
            done_ = true;
            return std::nullopt;
        }
    }
    if (!bytes::fits(n, pos_, size)) {
        done_ = true;
        return std::nullopt;
    }
    // Both the type and the payload are views into the walked buffer and last only as long as it
    // does. A size of 20 with an 8-byte header leaves a 12-byte payload.
    Box box{std::string_view(reinterpret_cast<const char*>(data_.data() + pos_ + 4), 4),
            data_.subspan(pos_ + header, size - header)};
    pos_ += size;
    return box;
}

std::optional<std::span<const std::uint8_t>> read_exif(std::span<const std::uint8_t> b) {
    // A TIFF file is its own EXIF block, since its offsets count from the start of the file. The
    // other containers yield a view of the block inside b, which must outlive the result.
    if (starts_with(b, 0, "II*\0", 4) || starts_with(b, 0, "MM\0*", 4)) return b;
    if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) return exif_in_jpeg(b);
    if (starts_with(b, 0, "\x89PNG\r\n\x1a\n", 8)) return exif_in_png(b);
    if (starts_with(b, 0, "RIFF", 4) && starts_with(b, 8, "WEBP", 4)) return exif_in_webp(b);
    if (starts_with(b, 4, "ftyp", 4)) return exif_in_heif(b);
    return std::nullopt;
}

std::optional<std::uint16_t> exif_orientation(std::span<const std::uint8_t> b) {
    const auto block = read_exif(b);
    if (!block) return std::nullopt;
    return orientation_in_tiff(*block);
}

std::optional<std::uint16_t> raw_container_orientation(std::span<const std::uint8_t> raw) {
    // The CR3 search also runs when an EXIF block was found but gave no orientation.
    if (auto o = exif_orientation(raw)) return o;
    return cr3_orientation(raw);
}

namespace detail {
// The preview orientation rule, given the preview's own orientation.
std::uint16_t preview_orientation(std::optional<std::uint16_t> own, std::span<const std::uint8_t> raw,
                                  std::uint32_t width, std::uint32_t height) {
    // A preview's own value of 1 counts the same as none, and the container then decides.
    if (own && *own != 1) return *own;
    const std::uint16_t c = raw_container_orientation(raw).value_or(1);
    // Orientations 5 to 8 swap the sides. With a container value of 6, a 1080 x 1620 preview gives
    // 1, while a 1620 x 1080 one gives 6 and is still to be turned.
    if (c >= 5 && c <= 8 && height > width) return 1;  // the preview is already turned
    return c;
}
}  // namespace detail

std::uint16_t orientation_for_raw(std::span<const std::uint8_t> raw, std::span<const std::uint8_t> jpeg,
                                  std::uint32_t width, std::uint32_t height) {
    return detail::preview_orientation(exif_orientation(jpeg), raw, width, height);
}

}  // namespace quillo_core::image_source
