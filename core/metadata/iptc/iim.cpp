/*
 * Reads and rewrites IPTC-IIM text fields inside Photoshop image resources, for JPEG and PSD bytes
 * alike. The containers differ in how the resource block is found: app13_segments walks a JPEG's
 * markers, psd::image_resources serves a PSD. From there both share one path: locate parses the
 * resources and the datasets of the IIM resource, read_resources turns them into IimFields, and
 * update_resources replaces the mirrored datasets, serializes the block and stores its MD5. A
 * block that fails to parse is left alone rather than partly rewritten.
 */
#include "core/metadata/iptc/iim.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "core/decode/psd.h"
#include "core/text/text.h"

namespace quillo_core::iptc {

namespace {

// The explicit length of 14 keeps the closing NUL, which a string_view made from the literal alone
// would drop. The offsets 16 and 18 used for APP13 segments count on it.
constexpr std::string_view kPhotoshopId{"Photoshop 3.0\0", 14};
constexpr std::array<std::uint8_t, 3> kUtf8Mark{0x1B, 0x25, 0x47};  // ESC % G

// Resources with any of these signatures are parsed and written back, but just those marked 8BIM
// are searched for the IIM block and its digest.
constexpr std::array<std::string_view, 5> kSignatures{"8BIM", "MeSa", "PHUT", "AgHg", "DCSR"};

// The record-2 datasets the mirror owns, with their byte limits.
constexpr std::uint8_t kTitle = 5, kKeyword = 25, kCountry = 101, kHeadline = 105, kCaption = 120;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
// Keeps the low 16 bits only, so callers must pass at most 65,535.
void put16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::size_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

bool all_zero(std::span<const std::uint8_t> rest) {
    return std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; });
}

std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool is_8bim(const Resource& r) { return std::memcmp(r.signature.data(), "8BIM", 4) == 0; }

// An ISO 8859-1 byte equals its code point, so bytes from 0x80 up become two UTF-8 bytes: 0xE9
// gives 0xC3 0xA9.
std::string latin1_to_utf8(std::span<const std::uint8_t> b) {
    std::string out;
    out.reserve(b.size() * 2);
    for (std::uint8_t c : b) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Dataset 1:90 declares the character set. Only the exact three-byte escape counts; another value
// leaves the block unmarked.
bool marks_utf8(const std::vector<Dataset>& ds) {
    return std::any_of(ds.begin(), ds.end(), [](const Dataset& d) {
        return d.record == 1 && d.dataset == 90 && std::ranges::equal(d.data, kUtf8Mark);
    });
}

// The value trimmed and cut to `limit` bytes at the last character boundary
// that fits, so no character is ever split.
std::string fitted(std::string_view value, std::size_t limit) {
    std::string_view v = taxonomy::trim_unicode(value);
    if (v.size() > limit) {
        // v[cut] is the first byte left out. While it is a continuation byte the cut would split a
        // character, so it moves back: with a limit of 64 and a two-byte character at offsets 63
        // and 64, cut ends at 63.
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
        v = v.substr(0, cut);
    }
    return std::string(v);
}

// The first IIM resource and its datasets.
struct IimBlock {
    std::vector<Resource> resources;
    std::size_t iim_index = 0;
    std::vector<Dataset> datasets;
};

std::optional<IimBlock> locate(std::span<const std::uint8_t> block) {
    auto resources = parse_resources(block);
    if (!resources || resources->empty()) return std::nullopt;
    const auto it = std::find_if(resources->begin(), resources->end(),
                                 [](const Resource& r) { return is_8bim(r) && r.id == kIimResourceId; });
    if (it == resources->end()) return std::nullopt;
    auto datasets = parse_iim(it->data);
    if (!datasets) return std::nullopt;
    // Computed before the move below, after which resources->begin() would no longer be the start
    // of the range `it` points into.
    const auto index = static_cast<std::size_t>(it - resources->begin());
    return IimBlock{std::move(*resources), index, std::move(*datasets)};
}

}  // namespace

// Jumps from segment to segment by their lengths, so marker-like bytes inside a payload do not
// mislead it. Each pair runs from the 0xFF of the marker to just past the payload.
Result<std::vector<std::pair<std::size_t, std::size_t>>> app13_segments(std::span<const std::uint8_t> d) {
    if (d.size() < 2 || d[0] != 0xFF || d[1] != 0xD8) return fail("not a JPEG (missing SOI)");
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t i = 2;
    while (i + 4 <= d.size()) {
        if (d[i] != 0xFF) return fail("bad marker at {}", i);
        const std::uint8_t m = d[i + 1];
        // Extra 0xFF bytes may pad the space before a marker; advancing by one lets the last of
        // them pair with the marker code.
        if (m == 0xFF) {
            i += 1;
            continue;
        }
        // Entropy-coded data follows SOS and has no lengths to jump by, so the walk ends there, as
        // it does at EOI.
        if (m == 0xD9 || m == 0xDA) break;
        // TEM and RST0 to RST7 stand alone; reading a length here would misuse the bytes of
        // whatever follows.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        const std::size_t len = be16(&d[i + 2]);
        // The stored length counts its own two bytes but not the marker, so a value under 2 is
        // malformed. A length of 16 in a segment starting at 2 gives an end of 20.
        const std::size_t end = i + 2 + len;
        if (len < 2 || end > d.size()) return fail("bad segment length");
        if (m == 0xED && len - 2 >= kPhotoshopId.size() &&
            std::memcmp(&d[i + 4], kPhotoshopId.data(), kPhotoshopId.size()) == 0)
            out.emplace_back(i, end);
        i = end;
    }
    return out;
}

std::optional<std::vector<Resource>> parse_resources(std::span<const std::uint8_t> b) {
    std::vector<Resource> out;
    std::size_t i = 0;
    // Every advance of i is checked first, so i never passes b.size() and the unsigned subtraction
    // cannot wrap. One to three bytes left at the end are ignored.
    while (b.size() - i >= 4) {
        const std::string_view sig = as_text(b.subspan(i, 4));
        if (std::find(kSignatures.begin(), kSignatures.end(), sig) == kSignatures.end()) {
            if (all_zero(b.subspan(i))) break;
            return std::nullopt;
        }
        Resource r;
        std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(i), 4, r.signature.begin());
        i += 4;
        if (b.size() - i < 3) return std::nullopt;
        r.id = be16(&b[i]);
        i += 2;
        // The field is a length byte plus the text, padded to an even total: length 0 takes 2
        // bytes, lengths 4 and 5 both take 6. It is stored raw, so it can be written back as it
        // was.
        const std::size_t name_len = (b[i] & 0xFEu) + 2u;
        if (b.size() - i < name_len) return std::nullopt;
        r.name.assign(b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(i + name_len));
        i += name_len;
        if (b.size() - i < 4) return std::nullopt;
        const std::size_t size = be32(&b[i]);
        i += 4;
        if (b.size() - i < size) return std::nullopt;
        r.data.assign(b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(i + size));
        i += size;
        // Odd-sized data is followed by a pad byte that the size does not count; without it the
        // block is rejected.
        if (size % 2 == 1) {
            if (i >= b.size()) return std::nullopt;
            ++i;
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The inverse of parse_resources. r.name is copied as it stands, so it must already hold its
// length byte and padding.
Bytes serialize_resources(std::span<const Resource> resources) {
    Bytes out;
    for (const Resource& r : resources) {
        out.insert(out.end(), r.signature.begin(), r.signature.end());
        put16(out, r.id);
        out.insert(out.end(), r.name.begin(), r.name.end());
        put32(out, r.data.size());
        out.insert(out.end(), r.data.begin(), r.data.end());
        if (r.data.size() % 2 == 1) out.push_back(0);
    }
    return out;
}

std::optional<std::vector<Dataset>> parse_iim(std::span<const std::uint8_t> b) {
    std::vector<Dataset> out;
    std::size_t i = 0;
    while (i < b.size()) {
        if (b[i] != 0x1C) {
            // Zeros running to the end are padding and are dropped. Anything else in place of the
            // 0x1C tag marker makes the block unreadable.
            if (b[i] == 0 && all_zero(b.subspan(i))) break;
            return std::nullopt;
        }
        if (b.size() - i < 5) return std::nullopt;
        Dataset d{b[i + 1], b[i + 2], {}};
        const std::uint16_t len16 = be16(&b[i + 3]);
        i += 5;
        std::size_t len = len16;
        // With the top bit set, the low 15 bits say how many big-endian length bytes follow:
        // 0x8004 and then 00 01 00 00 means 65,536 bytes of data.
        if (len16 & 0x8000) {
            const std::size_t n = len16 & 0x7FFF;
            if (n == 0 || n > 4 || b.size() - i < n) return std::nullopt;
            len = 0;
            for (std::size_t k = 0; k < n; ++k) len = (len << 8) | b[i + k];
            i += n;
        }
        if (b.size() - i < len) return std::nullopt;
        d.data.assign(b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(i + len));
        i += len;
        out.push_back(std::move(d));
    }
    return out;
}

Bytes serialize_iim(std::span<const Dataset> datasets) {
    Bytes out;
    for (const Dataset& d : datasets) {
        out.push_back(0x1C);
        out.push_back(d.record);
        out.push_back(d.dataset);
        // The top bit of the short form is the flag for the extended one, so 32,767 is the largest
        // size it can hold. A value of 32,768 bytes is written with 80 04 00 00 80 00.
        if (d.data.size() < 0x8000) {
            put16(out, d.data.size());
        } else {
            out.push_back(0x80);
            out.push_back(0x04);
            put32(out, d.data.size());
        }
        out.insert(out.end(), d.data.begin(), d.data.end());
    }
    return out;
}

// In an unmarked block UTF-8 has to be tried first, because ISO 8859-1 accepts any bytes and would
// never give way to it.
std::string decode(std::span<const std::uint8_t> value, bool utf8_block) {
    const std::string_view s = as_text(value);
    if (utf8_block) return taxonomy::utf8_lossy(s);
    if (taxonomy::valid_utf8(s)) return std::string(s);
    return latin1_to_utf8(value);
}

std::optional<IimFields> read_resources(std::span<const std::uint8_t> block) {
    const auto iim = locate(block);
    if (!iim) return std::nullopt;
    const bool utf8 = marks_utf8(iim->datasets);
    IimFields f;
    auto first = [&](std::uint8_t number) -> std::optional<std::string> {
        for (const Dataset& d : iim->datasets) {
            if (d.record != 2 || d.dataset != number) continue;
            std::string v(taxonomy::trim_unicode(decode(d.data, utf8)));
            if (v.empty()) return std::nullopt;  // a blank first value hides later ones
            return v;
        }
        return std::nullopt;
    };
    f.title = first(kTitle);
    f.description = first(kCaption);
    f.headline = first(kHeadline);
    f.country = first(kCountry);
    // Keywords repeat their dataset, so all are gathered in block order. A blank one is skipped
    // without ending the search, and duplicates stay.
    for (const Dataset& d : iim->datasets) {
        if (d.record != 2 || d.dataset != kKeyword) continue;
        std::string v(taxonomy::trim_unicode(decode(d.data, utf8)));
        if (!v.empty()) f.keywords.push_back(std::move(v));
    }
    return f;
}

std::optional<std::pair<Bytes, Digest>> update_resources(std::span<const std::uint8_t> block, const IimFields& fields) {
    auto iim = locate(block);
    if (!iim) return std::nullopt;
    std::vector<Dataset>& ds = iim->datasets;

    // The mirror owns these datasets: they come back from the fields alone.
    std::erase_if(ds, [](const Dataset& d) {
        return d.record == 2 && (d.dataset == kTitle || d.dataset == kKeyword || d.dataset == kCountry ||
                                 d.dataset == kHeadline || d.dataset == kCaption);
    });

    // The new values are UTF-8, so the block is declared UTF-8 and its other
    // texts re-encoded to match. Binary datasets (record version, preview
    // data and its format) are never touched.
    if (!marks_utf8(ds)) {
        // Text that is already valid UTF-8, plain ASCII included, is skipped; converting it again
        // would garble its multi-byte characters.
        for (Dataset& d : ds) {
            const bool binary = d.dataset == 0 || d.dataset == 125 || (d.dataset >= 200 && d.dataset <= 202);
            if (d.record != 2 || binary || taxonomy::valid_utf8(as_text(d.data))) continue;
            d.data = as_bytes(latin1_to_utf8(d.data));
        }
        // Another character set declaration must go first, or the block would hold two.
        std::erase_if(ds, [](const Dataset& d) { return d.record == 1 && d.dataset == 90; });
        ds.push_back(Dataset{1, 90, Bytes(kUtf8Mark.begin(), kUtf8Mark.end())});
    }

    // An absent or blank field adds nothing, and since its old datasets were erased above, the
    // block loses it. Old text survives only if the caller puts it into `fields` beforehand, as
    // with_kept does. Limits count bytes, not characters.
    auto add = [&](std::uint8_t number, const std::optional<std::string>& value, std::size_t limit) {
        if (!value) return;
        std::string v = fitted(*value, limit);
        if (!v.empty()) ds.push_back(Dataset{2, number, as_bytes(v)});
    };
    add(kTitle, fields.title, 64);
    for (const std::string& k : fields.keywords) add(kKeyword, k, 64);
    add(kCountry, fields.country, 64);
    add(kHeadline, fields.headline, 256);
    add(kCaption, fields.description, 2000);

    // Moves the 1:90 declaration appended above ahead of the record 2 texts it governs. The sort
    // must be stable: keywords compare equal to one another and would otherwise lose their order.
    std::stable_sort(ds.begin(), ds.end(), [](const Dataset& a, const Dataset& b) {
        return std::pair{a.record, a.dataset} < std::pair{b.record, b.dataset};
    });

    Bytes serialized = serialize_iim(ds);
    // Covers exactly the bytes stored as the resource's data, without header or pad byte, and has
    // to be taken before they are moved away.
    const Digest digest = md5(serialized);
    iim->resources[iim->iim_index].data = std::move(serialized);
    const auto dig = std::find_if(iim->resources.begin(), iim->resources.end(),
                                  [](const Resource& r) { return is_8bim(r) && r.id == kIimDigestResourceId; });
    if (dig != iim->resources.end()) {
        dig->data.assign(digest.begin(), digest.end());
    } else {
        Resource r;
        std::memcpy(r.signature.data(), "8BIM", 4);
        r.id = kIimDigestResourceId;
        // An empty name in stored form: a zero length byte and its pad.
        r.name = {0, 0};
        r.data.assign(digest.begin(), digest.end());
        iim->resources.push_back(std::move(r));
    }
    return std::pair{serialize_resources(iim->resources), digest};
}

std::optional<IimFields> read_jpeg(std::span<const std::uint8_t> jpeg) {
    const auto segs = app13_segments(jpeg);
    if (!segs || segs->size() != 1) return std::nullopt;
    const auto [start, end] = segs->front();
    // The 18 bytes skipped are the marker (2), the length (2) and the identifier (14).
    // app13_segments has checked that they are there, so the subtraction cannot wrap.
    return read_resources(jpeg.subspan(start + 18, end - start - 18));
}

std::optional<IimFields> read_psd(std::span<const std::uint8_t> doc) {
    const auto section = psd::image_resources(doc);
    if (!section) return std::nullopt;
    return read_resources(*section);
}

// A malformed JPEG is an error, while a well-formed one with nothing to update succeeds with its
// own bytes and no digest.
Result<Updated> update_jpeg(std::span<const std::uint8_t> jpeg, const IimFields& fields) {
    const auto segs = TRY(app13_segments(jpeg));
    Updated unchanged{Bytes(jpeg.begin(), jpeg.end()), std::nullopt};
    if (segs.size() != 1) return unchanged;
    const auto [start, end] = segs.front();
    auto updated = update_resources(jpeg.subspan(start + 18, end - start - 18), fields);
    if (!updated || updated->first.size() > kMaxApp13Resources) return unchanged;
    const Bytes& res = updated->first;
    Updated out;
    out.bytes.reserve(jpeg.size() + res.size());
    out.bytes.insert(out.bytes.end(), jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(start));
    out.bytes.push_back(0xFF);
    out.bytes.push_back(0xED);
    // The length covers itself (2) and the identifier (14). At the limit tested above, 65,519 + 16
    // = 65,535, the most two bytes can express.
    put16(out.bytes, res.size() + 16);
    out.bytes.insert(out.bytes.end(), kPhotoshopId.begin(), kPhotoshopId.end());
    out.bytes.insert(out.bytes.end(), res.begin(), res.end());
    out.bytes.insert(out.bytes.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(end), jpeg.end());
    out.digest = updated->second;
    return out;
}

Result<Updated> update_psd(std::span<const std::uint8_t> doc, const IimFields& fields) {
    Updated unchanged{Bytes(doc.begin(), doc.end()), std::nullopt};
    const auto section = psd::image_resources(doc);
    if (!section) return unchanged;
    auto updated = update_resources(*section, fields);
    if (!updated) return unchanged;
    auto rewritten = psd::replace_image_resources(doc, updated->first);
    // Once new resources exist, failing to place them is an error and not `unchanged`, which would
    // read as nothing to update.
    if (!rewritten) return fail("rewrite psd resources: {}", rewritten.error().message());
    return Updated{std::move(*rewritten), updated->second};
}

// A kept value wins only where the block has one, so a gap in the block never clears the packet's
// text. Keywords have no switch and always come from `fields`.
IimFields with_kept(IimFields fields, const IimFields& block, const IimKeep& keep) {
    const auto keep_one = [](std::optional<std::string>& out, const std::optional<std::string>& held, bool kept) {
        if (kept && held) out = held;
    };
    keep_one(fields.title, block.title, keep.title);
    keep_one(fields.description, block.description, keep.description);
    keep_one(fields.headline, block.headline, keep.headline);
    keep_one(fields.country, block.country, keep.country);
    return fields;
}

std::string digest_hex(const Digest& d) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : d) {
        // The high half goes first and leading zeros stay, so 0x0A gives "0A".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

Digest md5(std::span<const std::uint8_t> bytes) {
    Digest out{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr);
    return out;
}

}  // namespace quillo_core::iptc
