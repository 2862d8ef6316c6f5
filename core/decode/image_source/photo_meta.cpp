/*
 * Turns the bytes of a picture file into a PhotoMeta, and separately brings exposure, focal length
 * and date texts into one fixed form. metadata_from_bytes picks the bytes to search by the file's
 * extension, read_exif_block gets an Exiv2 tag set out of them in up to three attempts, and
 * facts_of reads the single facts from that set. Exiv2 reports many problems by throwing; these
 * are caught here and end as an absent value, so one bad tag seldom costs the others. Exiv2's
 * global setup runs once, before the first parse. The text functions share no state and can be
 * called in any order.
 */
#include "core/decode/image_source/photo_meta.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <mutex>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/decode/image_source/decoder_link.h"
#include "core/text/text.h"

namespace quillo_core::image_source {

namespace {

// ------------------------------------------------------------ text helpers

bool is_space_cp(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Reads a whole decimal number: optional sign, digits with a ".", optional
// exponent. Anything else in the text, or a non-finite result, is refused.
std::optional<double> read_number(std::string_view s) {
    s = taxonomy::trim_unicode(s);
    std::string text(s);
    for (char& ch : text) {
        // A comma is a decimal separator here, not a thousands mark: "2,8" reads as 2.8. A text
        // with both, such as "1,000.5", ends up with two points and is refused.
        if (ch == ',') ch = '.';
    }
    std::string_view v(text);
    bool negative = false;
    // from_chars does not accept a leading "+", so the sign is taken off by hand. A second sign
    // then fails the digit test below.
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    // from_chars would also take "inf" and "nan"; a number starts with a digit or ".".
    if (v.empty() || !(std::isdigit(static_cast<unsigned char>(v.front())) || v.front() == '.')) {
        return std::nullopt;
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value, std::chars_format::general);
    // The whole text must be consumed, so "50mm" is refused and not read as 50. Callers that
    // expect units strip them first.
    if (ec != std::errc() || ptr != v.data() + v.size() || !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

double round_half_away(double x) { return std::round(x); }

// Rounds before formatting because the formatter alone would send an exact half to the even
// neighbour: 2.5 would print as 2, and here gives 3.
std::string format_whole(double x) { return fmt::format("{:.0f}", round_half_away(x)); }

// Exposure form of a duration in seconds.
std::string exposure_form(double h) { return format_shutter_seconds(h); }

// ------------------------------------------------------------ Exiv2 access

void xmp_lock(void* data, bool lock) {
    // Exiv2 asks for the lock and its release in two separate calls, so a scoped guard can't be
    // used. The mutex is the one registered in ensure_exif_reader_ready.
    auto* m = static_cast<std::mutex*>(data);
    if (lock) {
        m->lock();
    } else {
        m->unlock();
    }
}

// The result points into exif and is valid only while that set lives unchanged. ExifKey throws for
// a key it does not know, which counts as a missing tag.
const Exiv2::Exifdatum* find(const Exiv2::ExifData& exif, std::string_view key) {
    try {
        auto it = exif.findKey(Exiv2::ExifKey(std::string(key)));
        if (it == exif.end()) return nullptr;
        return &*it;
    } catch (...) {
        return nullptr;
    }
}

// The text of one tag: for ASCII values the first string that is non-empty
// once decoded and trimmed; for other types the reader's display text,
// trimmed of white space and then of double quotes. Empty counts as absent.
std::optional<std::string> field_text(const Exiv2::ExifData& exif, std::string_view key) {
    const Exiv2::Exifdatum* d = find(exif, key);
    if (!d) return std::nullopt;
    try {
        if (d->typeId() == Exiv2::asciiString) {
            // The raw bytes are copied instead of printed, so that strings separated by zero bytes
            // can be examined one at a time.
            std::vector<Exiv2::byte> raw(static_cast<std::size_t>(d->size()));
            if (!raw.empty()) d->copy(raw.data(), Exiv2::littleEndian);
            std::string_view all(reinterpret_cast<const char*>(raw.data()), raw.size());
            std::size_t pos = 0;
            // An empty leading string is passed over: from "\0Canon\0" the second piece is
            // returned. pos may equal the size for a last, empty piece; the step after it goes
            // beyond the size and ends the loop.
            while (pos <= all.size()) {
                std::size_t nul = all.find('\0', pos);
                if (nul == std::string_view::npos) nul = all.size();
                std::string piece = taxonomy::utf8_lossy(all.substr(pos, nul - pos));
                std::string_view t = taxonomy::trim_unicode(piece);
                if (!t.empty()) return std::string(t);
                pos = nul + 1;
            }
            return std::nullopt;
        }
        // The whole set is passed along because the display text of some tags depends on other
        // tags.
        std::string shown = d->print(&exif);
        std::string_view t = taxonomy::trim_unicode(shown);
        while (!t.empty() && t.front() == '"') t.remove_prefix(1);
        while (!t.empty() && t.back() == '"') t.remove_suffix(1);
        if (t.empty()) return std::nullopt;
        // A copy is needed, as the view refers to the local string.
        return std::string(t);
    } catch (...) {
        return std::nullopt;
    }
}

// A field text, falling through to a second tag when the first is absent.
std::optional<std::string> field_text_or(const Exiv2::ExifData& exif, std::string_view first,
                                         std::string_view second) {
    if (auto t = field_text(exif, first)) return t;
    return field_text(exif, second);
}

// First value of a BYTE, SHORT or LONG tag.
std::optional<std::uint32_t> first_unsigned(const Exiv2::ExifData& exif, std::string_view key) {
    const Exiv2::Exifdatum* d = find(exif, key);
    if (!d) return std::nullopt;
    // Signed, text and fraction types are refused rather than converted, so a caller gets a number
    // only from a tag of a plain unsigned type.
    auto type = d->typeId();
    if (type != Exiv2::unsignedByte && type != Exiv2::unsignedShort && type != Exiv2::unsignedLong) {
        return std::nullopt;
    }
    if (d->count() < 1) return std::nullopt;
    try {
        long v = d->toLong(0);
        // The range is tested before the narrowing cast, which would otherwise wrap silently.
        if (v < 0 || v > 0xFFFFFFFFL) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    } catch (...) {
        return std::nullopt;
    }
}

// Gives the first fraction of a signed or unsigned rational tag as a double. A zero denominator
// yields an infinity or a NaN, so a caller must test for that, as facts_of does through
// normalize_focal_mm.
std::optional<double> first_rational(const Exiv2::ExifData& exif, std::string_view key) {
    const Exiv2::Exifdatum* d = find(exif, key);
    if (!d || d->count() < 1) return std::nullopt;
    const Exiv2::Value& v = d->value();
    if (const auto* u = dynamic_cast<const Exiv2::URationalValue*>(&v); u && !u->value_.empty()) {
        return static_cast<double>(u->value_[0].first) / static_cast<double>(u->value_[0].second);
    }
    if (const auto* s = dynamic_cast<const Exiv2::RationalValue*>(&v); s && !s->value_.empty()) {
        return static_cast<double>(s->value_[0].first) / static_cast<double>(s->value_[0].second);
    }
    return std::nullopt;
}

std::optional<std::string> captured_at_of(const Exiv2::ExifData& exif) {
    struct Source {
        const char* datetime;
        const char* subsec;
    };
    // The time of taking is preferred to the general date-time. Each is paired with its own
    // fraction tag, so seconds and fraction come from the same event.
    for (Source src : {Source{"Exif.Photo.DateTimeOriginal", "Exif.Photo.SubSecTimeOriginal"},
                       Source{"Exif.Image.DateTime", "Exif.Photo.SubSecTime"}}) {
        auto text = field_text(exif, src.datetime);
        if (!text) continue;
        // A present date-time decides alone, even when it cannot be read.
        auto normalized = normalize_exif_datetime(*text);
        if (!normalized) return std::nullopt;
        // The fraction is optional; without it the normalized date-time is returned as it is.
        auto sub = field_text(exif, src.subsec);
        return with_subsec(*normalized, sub ? std::optional<std::string_view>(*sub) : std::nullopt);
    }
    return std::nullopt;
}

// Each fact is read on its own, so a missing tag leaves just its field empty. Aperture and shutter
// keep Exiv2's display text; canonical_aperture and canonical_shutter can bring such text into the
// fixed form.
PhotoMeta facts_of(const Exiv2::ExifData& exif) {
    PhotoMeta m;
    m.captured_at = captured_at_of(exif);
    m.camera_make = field_text(exif, "Exif.Image.Make");
    m.camera_model = field_text(exif, "Exif.Image.Model");
    m.camera_serial = field_text_or(exif, "Exif.Photo.BodySerialNumber", "Exif.Image.CameraSerialNumber");
    m.lens = field_text(exif, "Exif.Photo.LensModel");
    m.iso = field_text_or(exif, "Exif.Photo.ISOSpeedRatings", "Exif.Photo.ISOSpeed");
    m.aperture = field_text(exif, "Exif.Photo.FNumber");
    m.shutter_speed = field_text(exif, "Exif.Photo.ExposureTime");
    if (auto f = first_rational(exif, "Exif.Photo.FocalLength")) m.focal_mm = normalize_focal_mm(*f);
    m.lat = gps_coord(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef");
    m.lon = gps_coord(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef");
    // A value beyond 16 bits is dropped, because the cast would turn 65542 into a valid-looking 6.
    if (auto o = first_unsigned(exif, "Exif.Image.Orientation"); o && *o <= 0xFFFF) {
        m.orientation = static_cast<std::uint16_t>(*o);
    }
    // Larger ratings are capped, so 99 is stored as 5.
    if (auto r = first_unsigned(exif, "Exif.Image.Rating")) m.rating = std::min<std::uint32_t>(*r, 5);
    return m;
}

// Parses one block of bytes as any image type Exiv2 recognises. An empty tag set counts as
// failure, which lets read_exif_block go on to its next attempt. The returned set is a copy, as
// the image that owns the original ends with this function.
std::optional<Exiv2::ExifData> exif_of(std::span<const std::uint8_t> bytes) {
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                               static_cast<long>(bytes.size()));
        if (!image.get()) return std::nullopt;
        image->readMetadata();
        if (image->exifData().empty()) return std::nullopt;
        return image->exifData();
    } catch (...) {
        return std::nullopt;
    }
}

std::uint32_t be32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before shifting, so a first byte of 0x80 or more does not
    // run into a sign bit. The caller must make sure that four bytes are there.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// An ISO media file cut short (a partial copy, or a sparse RAW read trimmed
// after its last range) has a last box running past the end, and the EXIF
// library then refuses the whole file although its metadata boxes are
// intact. A copy whose overrunning box is shortened to what is there.
std::optional<std::vector<std::uint8_t>> shorten_overrunning_box(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 16 || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0) return std::nullopt;
    std::size_t p = 0;
    // p never passes the end, because a box larger than the rest returns below; the unsigned
    // subtraction therefore can't wrap. The box count limits the work on a file made of tiny
    // boxes.
    for (int boxes = 0; boxes < 1024 && bytes.size() - p >= 8; ++boxes) {
        std::uint64_t size = be32(bytes.data() + p);
        std::size_t header = 8;
        // A size of 1 means the real size is the 64-bit number after the type, which makes the
        // header 16 bytes long.
        if (size == 1) {
            if (bytes.size() - p < 16) return std::nullopt;
            size = (std::uint64_t{be32(bytes.data() + p + 8)} << 32) | be32(bytes.data() + p + 12);
            header = 16;
        } else if (size == 0) {
            return std::nullopt;  // already runs to the end
        }
        // Besides being malformed, a size below the header, 0 above all in the 64-bit form, could
        // keep p from moving on.
        if (size < header) return std::nullopt;
        std::size_t left = bytes.size() - p;
        // In a 1000-byte file, a box at 600 that claims 5000 bytes gets the size 400. Only the top
        // level is walked, and the input itself is left alone because the change is made in a
        // copy.
        if (size > left) {
            std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
            std::uint64_t fixed = left;
            if (header == 16) {
                // The new size goes back big-endian into the field it came from, 8 bytes here and
                // 4 below, so the header keeps its length and the payload its place.
                for (int i = 0; i < 8; ++i) copy[p + 8 + i] = static_cast<std::uint8_t>(fixed >> (8 * (7 - i)));
            } else {
                if (fixed > 0xFFFFFFFFu) return std::nullopt;
                for (int i = 0; i < 4; ++i) copy[p + i] = static_cast<std::uint8_t>(fixed >> (8 * (3 - i)));
            }
            return copy;
        }
        p += static_cast<std::size_t>(size);
    }
    return std::nullopt;
}

// ISO boxes of a payload: (type, payload) pairs; a malformed box ends the list.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> boxes_of(std::span<const std::uint8_t> b) {
    // The results are views into b, which must outlive them. Only one level is listed; callers
    // pass a payload in again to go deeper.
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    std::size_t p = 0;
    while (b.size() - p >= 8 && out.size() < 1024) {
        std::uint64_t size = be32(b.data() + p);
        std::size_t header = 8;
        if (size == 1) {
            if (b.size() - p < 16) break;
            size = (std::uint64_t{be32(b.data() + p + 8)} << 32) | be32(b.data() + p + 12);
            header = 16;
        } else if (size == 0) {
            // Size 0 means that the box runs to the end of the enclosing data.
            size = b.size() - p;
        }
        // Every accepted box is at least as long as its header and ends inside b, so p moves
        // forward and the subtractions can't wrap.
        if (size < header || size > b.size() - p) break;
        out.emplace_back(std::string_view(reinterpret_cast<const char*>(b.data() + p + 4), 4),
                         b.subspan(p + header, static_cast<std::size_t>(size) - header));
        p += static_cast<std::size_t>(size);
    }
    return out;
}

// Bounded big-endian reading over one payload.
struct Cursor {
    // Failure is sticky: after one read past the end ok stays false and all later reads give 0. A
    // run of reads can thus be checked once at its end.
    std::span<const std::uint8_t> b;
    std::size_t p = 0;
    bool ok = true;
    std::uint64_t take(std::size_t n) {
        // A width of 0 is allowed and gives 0 without moving, which the item location table needs
        // for fields it leaves out. More than 8 bytes would not fit the result.
        if (!ok || n > 8 || b.size() - p < n) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[p + i];
        p += n;
        return v;
    }
};

// The TIFF block of a HEIF file's "Exif" item, found through the item
// tables. The EXIF library assumes every such item starts with "Exif\0\0"
// and misses items that start straight at the TIFF header, as encoders
// other than the camera makers' write them; the item's own 4-byte offset
// says where the TIFF header is.
std::optional<std::vector<std::uint8_t>> heif_exif_tiff(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 16 || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0) return std::nullopt;
    for (const auto& [type, meta] : boxes_of(bytes)) {
        // The meta payload starts with 4 bytes of version and flags, skipped before its child
        // boxes are listed.
        if (type != "meta" || meta.size() < 4) continue;
        // Both tables are collected before either is used, since the location table may stand
        // before or after the item list.
        std::vector<std::uint64_t> exif_items;
        std::span<const std::uint8_t> iloc;
        for (const auto& [kind, body] : boxes_of(meta.subspan(4))) {
            if (kind == "iloc") iloc = body;
            if (kind != "iinf" || body.size() < 4) continue;
            // After version and flags comes the entry count, 2 bytes wide in version 0 and 4 in
            // later ones; the entries follow it.
            std::size_t skip = 4 + (body[0] == 0 ? 2 : 4);
            if (body.size() < skip) continue;
            for (const auto& [ek, infe] : boxes_of(body.subspan(skip))) {
                // Entries below version 2 have no four-character item type to compare.
                if (ek != "infe" || infe.size() < 4 || infe[0] < 2) continue;
                Cursor c{infe, 4};
                std::uint64_t id = c.take(infe[0] == 2 ? 2 : 4);
                // Skips the protection index, which stands between the item's id and its type.
                c.take(2);
                std::uint64_t item_type = c.take(4);
                if (c.ok && item_type == 0x45786966) exif_items.push_back(id);  // "Exif"
            }
        }
        if (exif_items.empty() || iloc.size() < 4) return std::nullopt;
        Cursor c{iloc, 0};
        unsigned version = static_cast<unsigned>(c.take(1));
        c.take(3);
        unsigned sizes = static_cast<unsigned>(c.take(1)), more = static_cast<unsigned>(c.take(1));
        // Two bytes pack the field widths, one per half byte: 0x44 in the first means 4-byte
        // offsets and 4-byte lengths. The index width exists only in versions 1 and 2.
        std::size_t offset_size = sizes >> 4, length_size = sizes & 15, base_size = more >> 4;
        std::size_t index_size = (version == 1 || version == 2) ? (more & 15) : 0;
        std::uint64_t count = c.take(version < 2 ? 2 : 4);
        for (std::uint64_t i = 0; c.ok && i < count && i < 65536; ++i) {
            std::uint64_t id = c.take(version < 2 ? 2 : 4);
            // Method 0 means that offsets count from the start of the file. Items stored in other
            // ways are read past but not used.
            std::uint64_t method = (version == 1 || version == 2) ? (c.take(2) & 15) : 0;
            c.take(2);
            std::uint64_t base = c.take(base_size);
            std::uint64_t extents = c.take(2);
            std::vector<std::uint8_t> payload;
            bool usable = method == 0;
            // Even an unusable item has all its extents read, since the cursor must end exactly
            // where the next item's entry begins.
            for (std::uint64_t e = 0; c.ok && e < extents; ++e) {
                c.take(index_size);
                std::uint64_t off = base + c.take(offset_size), len = c.take(length_size);
                // The offset is tested before it is subtracted, so the remaining length can't
                // wrap. The joined payload is limited to 16 MiB.
                if (!usable || off > bytes.size() || len > bytes.size() - off || payload.size() + len > (16u << 20)) {
                    usable = false;
                    continue;
                }
                // An item may be split over several extents, which are joined in table order.
                payload.insert(payload.end(), bytes.begin() + static_cast<std::ptrdiff_t>(off),
                               bytes.begin() + static_cast<std::ptrdiff_t>(off + len));
            }
            if (!c.ok || !usable || std::find(exif_items.begin(), exif_items.end(), id) == exif_items.end()) continue;
            if (payload.size() < 4) return std::nullopt;
            // The stored offset counts from just after its own 4 bytes. With "Exif\0\0" in front
            // it is 6 and the TIFF header lies at 10; with nothing in front it is 0 and the header
            // lies at 4.
            std::uint64_t tiff_at = 4 + std::uint64_t{be32(payload.data())};
            if (tiff_at >= payload.size()) return std::nullopt;
            return std::vector<std::uint8_t>(payload.begin() + static_cast<std::ptrdiff_t>(tiff_at), payload.end());
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------ reading

void ensure_exif_reader_ready() {
    static std::once_flag once;
    // Static because Exiv2 keeps the address and may call xmp_lock long after this function has
    // returned.
    static std::mutex xmp_mutex;
    // Exiv2's setup changes global state without locking, so threads that arrive together must
    // wait until one of them has done it.
    std::call_once(once, [] {
        // Without this Exiv2 prints its warnings about damaged files to stderr.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize(xmp_lock, &xmp_mutex);
        // Exiv2 does not recognise files built from ISO boxes, such as HEIF and CR3, until this is
        // switched on.
        Exiv2::enableBMFF(true);
    });
}

// The plain parse comes first, as it suffices for an ordinary file. The HEIF item search follows,
// and if that fails too, the repair, which copies the whole input, comes last.
std::optional<Exiv2::ExifData> read_exif_block(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    ensure_exif_reader_ready();
    if (auto exif = exif_of(bytes)) return exif;
    if (auto tiff = heif_exif_tiff(bytes)) {
        if (auto exif = exif_of(*tiff)) return exif;
    }
    if (auto whole = shorten_overrunning_box(bytes)) return exif_of(*whole);
    return std::nullopt;
}

PhotoMeta metadata_from_bytes(std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
    std::string ext = link_ext_of(path);
    std::optional<Exiv2::ExifData> exif;
    if (link_is_raw_ext(ext)) {
        // The camera's EXIF is usually repeated in the largest preview, whose
        // plain JPEG structure the reader handles better than makers' RAWs.
        if (auto r = link_largest_jpeg_range(bytes); r && r->first < r->second && r->second <= bytes.size()) {
            // The range was checked against the input just above. The preview is a JPEG of its own
            // and goes through the same three attempts.
            exif = read_exif_block(bytes.subspan(r->first, r->second - r->first));
        }
        // Reached when there is no usable preview or the preview has no EXIF.
        if (!exif) exif = read_exif_block(bytes);
    } else if (link_is_psd_ext(ext)) {
        // Only the EXIF resource counts: other Photoshop metadata is not EXIF.
        if (auto block = link_psd_exif_bytes(bytes)) exif = read_exif_block(*block);
    } else {
        exif = read_exif_block(bytes);
    }
    // Without EXIF the result is an empty PhotoMeta, not an error; callers can't tell a file
    // without metadata from an unreadable one.
    if (!exif) return {};
    try {
        return facts_of(*exif);
    } catch (...) {
        return {};
    }
}

// Combines degrees, minutes and seconds into signed decimal degrees: 48, 30 and 36 give 48 + 0.5 +
// 0.01 = 48.51. South and west are negative. A missing or unreadable reference leaves the value
// positive.
std::optional<float> gps_coord(const Exiv2::ExifData& exif, std::string_view value_key,
                               std::string_view ref_key) {
    const Exiv2::Exifdatum* d = find(exif, value_key);
    if (!d) return std::nullopt;
    const auto* v = dynamic_cast<const Exiv2::URationalValue*>(&d->value());
    // All three parts must be present; values after the third are ignored.
    if (!v || v->value_.size() < 3) return std::nullopt;
    double parts[3];
    for (int i = 0; i < 3; ++i) {
        // A zero denominator makes the value meaningless: no coordinate.
        if (v->value_[static_cast<std::size_t>(i)].second == 0) return std::nullopt;
        parts[i] = static_cast<double>(v->value_[static_cast<std::size_t>(i)].first) /
                   static_cast<double>(v->value_[static_cast<std::size_t>(i)].second);
    }
    double coord = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
    if (const Exiv2::Exifdatum* ref = find(exif, ref_key)) {
        try {
            std::string shown = ref->print(&exif);
            // Searching for the capital letter works for the bare letter as well as for a word
            // such as "South"; "East" has only a small s and does not match.
            if (shown.find('S') != std::string::npos || shown.find('W') != std::string::npos) coord = -coord;
        } catch (...) {
        }
    }
    float narrowed = static_cast<float>(coord);
    if (!std::isfinite(narrowed)) return std::nullopt;
    return narrowed;
}

// ------------------------------------------------------------ dates

std::optional<std::string> normalize_exif_datetime(std::string_view text) {
    // Turns "YYYY:MM:DD hh:mm:ss" into "YYYY-MM-DDThh:mm:ss". Only the shape of the date is
    // tested, three pieces with a year of four characters; the time is copied as it stands.
    std::string_view t = taxonomy::trim_unicode(text);
    std::size_t space = t.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view date = t.substr(0, space);
    std::string_view time = t.substr(space + 1);
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (true) {
        // Splits the date at every colon, empty pieces included, so a doubled or trailing colon
        // changes the count and the text is refused.
        std::size_t colon = date.find(':', pos);
        pieces.push_back(date.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
        if (colon == std::string_view::npos) break;
        pos = colon + 1;
    }
    if (pieces.size() != 3 || pieces[0].size() != 4) return std::nullopt;
    return fmt::format("{}-{}-{}T{}", pieces[0], pieces[1], pieces[2], time);
}

std::string with_subsec(std::string_view datetime, std::optional<std::string_view> subsec) {
    if (!subsec) return std::string(datetime);
    // Only the leading digits are used. They are kept as text because zeros matter in a fraction:
    // "05" must become ".05", not ".5".
    std::string_view s = taxonomy::trim_unicode(*subsec);
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // A date-time that already has a point keeps its own fraction, and a tag without leading
    // digits adds nothing.
    if (n == 0 || datetime.find('.') != std::string_view::npos) return std::string(datetime);
    return fmt::format("{}.{}", datetime, s.substr(0, n));
}

// ------------------------------------------------------------ focal length

std::optional<double> normalize_focal_mm(double mm) {
    // The finite test also catches the infinities and NaNs that first_rational returns for a zero
    // denominator.
    if (!std::isfinite(mm) || mm < 0 || mm >= 100000) return std::nullopt;
    double r = std::round(mm * 10.0) / 10.0;
    // Tested after rounding, so that 0.04, which rounds to 0.0, counts as absent too.
    if (!(r > 0)) return std::nullopt;
    return r;
}

// Takes the first number in the text and ignores what surrounds it: "24-70 mm" gives 24. Both this
// and the EXIF value end in normalize_focal_mm, so they are rounded and limited alike.
std::optional<double> parse_focal_mm(std::string_view text) {
    std::string_view t = taxonomy::trim_unicode(text);
    std::size_t i = 0;
    while (i < t.size() && !(t[i] >= '0' && t[i] <= '9')) ++i;
    if (i == t.size()) return std::nullopt;
    std::string run;
    bool seen_point = false;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c >= '0' && c <= '9') {
            run += c;
        } else if ((c == '.' || c == ',') && !seen_point && i + 1 < t.size() && t[i + 1] >= '0' &&
                   t[i + 1] <= '9') {
            // A separator joins the number only when a digit follows it, and only once: "50,5mm"
            // gives 50.5, "50. mm" gives 50 and "1.2.3" gives 1.2.
            run += '.';
            seen_point = true;
        } else {
            break;
        }
    }
    auto v = read_number(run);
    if (!v) return std::nullopt;
    return normalize_focal_mm(*v);
}

std::string format_focal_mm(double mm) {
    // Values within 0.05 of a whole number lose their decimal: 50.04 prints as "50 mm", 50.3 as
    // "50.3 mm".
    if (std::fabs(mm - std::round(mm)) < 0.05) return fmt::format("{} mm", format_whole(mm));
    return fmt::format("{:.1f} mm", mm);
}

// ------------------------------------------------------------ exposure

std::string format_shutter_seconds(double h) {
    // h must be greater than 0, which canonical_shutter tests before it calls. Below one second
    // the reciprocal is rounded to a whole number: 0.004 prints as "1/250 s".
    if (h < 1) return fmt::format("1/{} s", format_whole(1.0 / h));
    if (std::fabs(h - std::round(h)) < 0.05) return fmt::format("{} s", format_whole(h));
    return fmt::format("{:.1f} s", h);
}

std::string format_aperture_fnumber(double x) {
    // The limit is 9.95 because from there on one decimal would print "10.0", where the whole form
    // gives "f/10".
    if (x < 9.95) return fmt::format("f/{:.1f}", x);
    return fmt::format("f/{}", format_whole(x));
}

// Accepts a plain number or one fraction: "1/250" gives 0.004. A second slash stays in the
// right-hand part, which read_number refuses.
std::optional<double> parse_ratio(std::string_view text) {
    std::string_view t = taxonomy::trim_unicode(text);
    std::size_t slash = t.find('/');
    if (slash == std::string_view::npos) return read_number(t);
    auto a = read_number(t.substr(0, slash));
    auto b = read_number(t.substr(slash + 1));
    if (!a || !b || *b == 0) return std::nullopt;
    double v = *a / *b;
    // Two finite numbers can still overflow when divided, for example by a very small divisor.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::string canonical_shutter(std::string_view text) {
    std::string_view t = taxonomy::trim_unicode(text);
    // Drop unit words and stray punctuation from the end: "1/250 sec." → "1/250".
    std::string_view s = t;
    while (!s.empty()) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
        int32_t end = static_cast<int32_t>(s.size());
        UChar32 c;
        // Steps back one whole code point and moves end to its start, so a multi-byte character is
        // never cut in half. Malformed bytes give a negative c, which stops the stripping.
        U8_PREV(p, 0, end, c);
        bool drop = c == '.' || c == '"' || is_space_cp(c) || (c >= 0 && u_isUAlphabetic(c));
        if (!drop) break;
        s = s.substr(0, static_cast<std::size_t>(end));
    }
    // A written "1/x" is handled by its denominator, because a trip through seconds would round it
    // away: "1/2.5" stays "1/2.5 s", whereas 0.4 seconds would print as "1/3 s".
    if (s.size() >= 2 && s.substr(0, 2) == "1/") {
        if (auto l = parse_ratio(s.substr(2)); l && *l >= 1) {
            double g = std::round(*l * 10.0) / 10.0;
            if (g < 9.95 && g != std::round(g)) return fmt::format("1/{:.1f} s", g);
            // Whole and larger denominators use the common form: 250 gives 0.004 and so "1/250 s",
            // and a denominator of 1 gives "1 s".
            return exposure_form(1.0 / std::round(*l));
        }
    }
    // Also takes "1/x" with x below 1: "1/0.5" is 2 seconds.
    if (auto v = parse_ratio(s); v && *v > 0) return exposure_form(*v);
    // Text that can't be read as a positive duration comes back trimmed, with its unit words still
    // in place.
    return std::string(t);
}

// Strips the prefix from the front, then formats the number: "F2.8" gives "f/2.8" and "f/8" gives
// "f/8.0". Text without a positive number comes back merely trimmed.
std::string canonical_aperture(std::string_view text) {
    std::string_view t = taxonomy::trim_unicode(text);
    std::string_view s = t;
    while (!s.empty()) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
        int32_t len = static_cast<int32_t>(s.size());
        int32_t next = 0;
        UChar32 c;
        U8_NEXT(p, next, len, c);
        // 0x0192 is the hooked f often used for apertures. It takes two bytes in UTF-8, which is
        // why the loop goes by code points.
        bool drop = c == 'f' || c == 'F' || c == 0x0192 || c == '/' || is_space_cp(c);
        if (!drop) break;
        s.remove_prefix(static_cast<std::size_t>(next));
    }
    if (auto x = parse_ratio(s); x && *x > 0) return format_aperture_fnumber(*x);
    return std::string(t);
}

// nullopt means that the field has no fixed form at all. Unreadable text in a known field is still
// returned, trimmed.
std::optional<std::string> canonical_exposure_text(std::string_view field, std::string_view text) {
    if (field == "shutter_speed") return canonical_shutter(text);
    if (field == "aperture") return canonical_aperture(text);
    return std::nullopt;
}

}  // namespace quillo_core::image_source
