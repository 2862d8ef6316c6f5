/*
 * Reads a pushed multipart form into one FrameUpload or into the 400 reply that explains why not.
 * Each `meta` part is first turned into valid UTF-8 by decode_meta_text, then parsed by
 * parse_frame_meta, which hands the nested host, master and metadata objects to one reader apiece.
 * The first field that does not read ends the whole parse, and its message travels up unchanged
 * into the reply. Image bytes are only carried along, never decoded here.
 */
#include "app/api/ingest/frame_upload.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "app/api/api_error.h"
#include "app/api/ingest/raw_json.h"
#include "core/text/text.h"

namespace quillo_tauri::server::v1_ingest {

using nlohmann::json;
using quillo_core::fail;
using quillo_core::Result;
namespace vl = quillo_core::vantor_link;

namespace {

// ------------------------------------------------------------ text decoding

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Changes A to Z alone, whatever the locale, so bytes of multi-byte characters pass through
// untouched.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The `charset` parameter of a content type, unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
    auto semi = content_type.find(';');
    // Example: `application/json; charset="UTF-8"` loses everything through the semicolon, the
    // name trims to `charset`, the quotes come off, and `UTF-8` is returned.
    while (semi != std::string_view::npos) {
        content_type.remove_prefix(semi + 1);
        // Searched again in the shortened view, since the old offset no longer fits it. It must
        // come before the two `continue`s, or a skipped parameter would never lead on to the next
        // one.
        semi = content_type.find(';');
        std::string_view p = content_type.substr(0, semi);
        const auto eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        if (lower_ascii(quillo_core::taxonomy::trim_space_tab(p.substr(0, eq))) != "charset") continue;
        std::string_view v = quillo_core::taxonomy::trim_space_tab(p.substr(eq + 1));
        // The size test keeps a single quote character from counting as both the opening and the
        // closing one.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(quillo_core::taxonomy::trim_space_tab(v));
    }
    return {};
}

// The iconv name of a charset label. The web's labels differ from iconv's
// in a few places a host may well send: a bare "utf-16" is little-endian,
// and the Latin-1 labels mean windows-1252.
std::string iconv_name(std::string_view label) {
    const std::string l = lower_ascii(label);
    if (l == "utf-16" || l == "utf-16le" || l == "unicode" || l == "ucs-2") return "UTF-16LE";
    if (l == "utf-16be") return "UTF-16BE";
    if (l == "utf8" || l == "utf-8" || l == "unicode-1-1-utf-8") return "UTF-8";
    if (l == "latin1" || l == "iso-8859-1" || l == "iso8859-1" || l == "l1" || l == "ascii" ||
        l == "us-ascii" || l == "windows-1252" || l == "cp1252")
        return "WINDOWS-1252";
    // Any other label goes to iconv as it stands; via_iconv finds out whether it is known.
    return std::string(label);
}

// Decodes `in` from `from` to UTF-8, a U+FFFD for every sequence that does
// not decode (one code unit is skipped each time). None when iconv does not
// know the encoding.
std::optional<std::string> via_iconv(std::string_view in, const std::string& from) {
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // After a bad UTF-16 sequence the skip must be two bytes: skipping one would pair up the
    // halves of different code units for the rest of the text.
    const std::size_t unit = from.starts_with("UTF-16") ? 2 : 1;
    std::string out;
    out.reserve(in.size() * 2 + 16);
    char buf[4096];
    // iconv wants a pointer to non-const input, though it only moves the pointer and does not
    // write through it.
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    while (left > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        const std::size_t r = iconv(cd, &src, &left, &dst, &room);
        // errno is saved at once because the append below may allocate and change it.
        const int err = errno;
        // Appended before the result is looked at: iconv may have converted a good stretch before
        // it failed, and `src` has already moved past that stretch.
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (r != static_cast<std::size_t>(-1)) break;
        // The buffer was full, which is no error. 5000 ASCII bytes fill its 4096 bytes once, and
        // the other 904 come on the next round.
        if (err == E2BIG) continue;
        // EILSEQ (a bad sequence) or EINVAL (cut off at the end).
        out.append(kReplacement);
        // With EINVAL the rest is one incomplete sequence, so all of it goes for a single U+FFFD
        // and the loop ends. The min keeps the unsigned `left` from wrapping below zero.
        const std::size_t skip = std::min(left, err == EINVAL ? left : unit);
        src += skip;
        left -= skip;
        // Puts the converter back into its initial state, so that a broken sequence does not
        // colour how the following bytes are read.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

// UTF-8 with every invalid sequence (overlong forms, surrogates, beyond
// U+10FFFF, cut off) replaced.
std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char c = byte(i);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // C0, C1, F5 to FF and stray continuation bytes match no branch and leave `len` at 0,
        // which counts as bad. Example of a good one: E2 82 AC starts with cp = 2, becomes 0x82,
        // then 0x20AC.
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        // The length test comes first, so that the loop below never reads past the end of the
        // view.
        bool good = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; good && k < len; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) good = false;
            else cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        // E0 80 80 gives 0, an overlong form; ED A0 80 gives 0xD800, a surrogate. Both have
        // well-formed continuation bytes, so only the value shows them up.
        if (good && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
        // F4 90 80 80 passes the lead-byte test but gives 0x110000, one past the last code point.
        if (good && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) good = false;
        if (good) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            // Only one byte is passed over, so the next is tried as a lead byte of its own: C3 41
            // becomes U+FFFD and `A`, while a cut-off E2 82 becomes two U+FFFD.
            ++i;
        }
    }
    return out;
}

// ------------------------------------------------------------ records

Result<std::optional<HostKind>> read_kind(const json& host) {
    // Absent and null both give no kind; a text has to match a variant exactly, case included.
    auto text = TRY(opt_text(host, "kind", "host"));
    if (!text) return std::optional<HostKind>();
    if (*text == "lightroom") return std::optional<HostKind>(HostKind::lightroom);
    if (*text == "folder") return std::optional<HostKind>(HostKind::folder);
    if (*text == "apple") return std::optional<HostKind>(HostKind::apple);
    if (*text == "vantor") return std::optional<HostKind>(HostKind::vantor);
    return fail("host.kind: unknown variant `{}`, expected one of `lightroom`, `folder`, `apple`, `vantor`", *text);
}

// A nested record: left out gives the empty object; null or another kind
// is refused.
Result<const json*> record(const json& obj, std::string_view key) {
    // Static, because callers keep the returned pointer. An absent record then runs through the
    // same field reader as a present one and comes out with every field empty.
    static const json empty = json::object();
    const auto it = obj.find(std::string(key));
    if (it == obj.end()) return &empty;
    if (!it->is_object()) return fail("{}: invalid type: {}, expected a map", key, kind_name(*it));
    return &*it;
}

// The "host" argument only builds the messages, as in `host.label: invalid type: integer, expected
// a string`.
Result<FrameHost> read_host(const json& h) {
    FrameHost out;
    out.kind = TRY(read_kind(h));
    out.catalog = TRY(opt_text(h, "catalog", "host"));
    out.catalog_path = TRY(opt_text(h, "catalog_path", "host"));
    out.external_id = TRY(opt_text(h, "external_id", "host"));
    out.vantor_source_uuid = TRY(opt_text(h, "vantor_source_uuid", "host"));
    out.label = TRY(opt_text(h, "label", "host"));
    return out;
}

// Whole numbers only: a size of 12.5 is refused as `master.size: invalid type: floating point,
// expected i64`.
Result<FrameMaster> read_master(const json& m) {
    FrameMaster out;
    out.path = TRY(opt_text(m, "path", "master"));
    out.size = TRY(opt_i64(m, "size", "master"));
    out.ino = TRY(opt_i64(m, "ino", "master"));
    out.mtime = TRY(opt_i64(m, "mtime", "master"));
    out.width = TRY(opt_i64(m, "width", "master"));
    out.height = TRY(opt_i64(m, "height", "master"));
    return out;
}

// Coordinates may be written as integers, so 48 reads as 48.0, while a rating of 4.0 is refused.
// No geographic range is checked here, and captured_at stays plain text.
Result<FrameMetadata> read_metadata(const json& m) {
    FrameMetadata out;
    out.lat = TRY(opt_f64(m, "lat", "metadata"));
    out.lon = TRY(opt_f64(m, "lon", "metadata"));
    out.captured_at = TRY(opt_text(m, "captured_at", "metadata"));
    out.rating = TRY(opt_i32(m, "rating", "metadata"));
    out.color_label = TRY(opt_text(m, "color_label", "metadata"));
    out.camera_make = TRY(opt_text(m, "camera_make", "metadata"));
    out.camera_model = TRY(opt_text(m, "camera_model", "metadata"));
    out.lens = TRY(opt_text(m, "lens", "metadata"));
    return out;
}

}  // namespace

std::string decode_meta_text(std::string_view bytes, std::string_view content_type) {
    std::string encoding;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        encoding = "UTF-8";
    } else if (bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
        encoding = "UTF-16LE";
    } else if (bytes.starts_with("\xFE\xFF")) {
        bytes.remove_prefix(2);
        encoding = "UTF-16BE";
    } else {
        const std::string label = charset_of(content_type);
        encoding = label.empty() ? "UTF-8" : iconv_name(label);
    }
    // UTF-8 needs no conversion. An encoding iconv does not know falls through and its bytes are
    // read as UTF-8, so a strange label alone does not refuse the part.
    if (lower_ascii(encoding) != "utf-8") {
        if (auto text = via_iconv(bytes, encoding)) return sanitize_utf8(*text);
    }
    return sanitize_utf8(bytes);
}

Result<FrameMeta> parse_frame_meta(std::string_view json_text) {
    const json doc = TRY(parse_raw_json(json_text));
    if (!doc.is_object()) return fail("invalid type: {}, expected struct FrameMeta", kind_name(doc));
    FrameMeta m;
    m.run_id = TRY(opt_text(doc, "run_id", ""));
    m.photo_id = TRY(opt_text(doc, "photo_id", ""));
    if (m.photo_id && m.photo_id->empty()) m.photo_id.reset();
    // Points into `doc` or at the static empty object; `doc` has to stay alive and unchanged until
    // the readers are done.
    const json* host = TRY(record(doc, "host"));
    m.host = TRY(read_host(*host));
    m.vantor_ref = TRY(opt_text(doc, "vantor_ref", ""));
    m.basis = TRY(opt_text(doc, "basis", ""));
    // A `meta` of `{}` therefore gives edited = true, whereas a form with no `meta` part gives
    // false through FrameMeta::absent().
    m.edited = TRY(boolean_or(doc, "edited", "", true));
    m.render_sig = TRY(opt_text(doc, "render_sig", ""));
    m.render_sig_kind = TRY(opt_text(doc, "render_sig_kind", ""));
    // Null counts as absent here, unlike in the three nested records.
    if (auto it = doc.find("geometry"); it != doc.end() && !it->is_null()) {
        auto g = vl::geometry_from_value(*it);
        if (!g) return fail("geometry: {}", g.error().message());
        m.geometry = *g;
    }
    const json* master = TRY(record(doc, "master"));
    m.master = TRY(read_master(*master));
    const json* metadata = TRY(record(doc, "metadata"));
    m.metadata = TRY(read_metadata(*metadata));
    m.force = TRY(boolean_or(doc, "force", "", false));
    return m;
}

std::expected<FrameUpload, Response> read_frame_parts(server::MultipartReader& form) {
    std::optional<FrameMeta> meta;
    std::optional<std::string> image;
    auto bad_meta = [](const quillo_core::Error& e) {
        return std::unexpected(v1::api_error_details(400, v1::errors::kBadMeta, std::string(e.message())));
    };
    for (;;) {
        // Two layers: the outer one is empty when reading failed, the inner one when the form has
        // ended normally.
        auto part = form.next();
        if (!part) {
            // A part cut off or over its limit: an image that did not read
            // whole is no image, and a `meta` that did not read is empty text.
            const auto& name = form.failed_part_name();
            // Also drops an image that an earlier part of the same name had delivered whole.
            if (name && *name == "image") image.reset();
            if (name && *name == "meta") {
                // Empty text is not JSON, so this yields the parser's own message for it and the
                // host gets `bad_meta`.
                auto parsed = parse_frame_meta("");
                if (!parsed) return bad_meta(parsed.error());
            }
            break;
        }
        if (!*part) break;
        const auto& p = **part;
        if (p.name == "meta") {
            auto parsed = parse_frame_meta(decode_meta_text(p.data, p.content_type));
            // Ends the request at once, before any later part is read; a later good `meta` cannot
            // make up for it.
            if (!parsed) return bad_meta(parsed.error());
            meta = std::move(*parsed);
        } else if (p.name == "image") {
            image = std::string(p.data);
        }
    }
    // Checked only after the loop, so a bad `meta` is reported ahead of a missing image.
    if (!image) return std::unexpected(v1::errors::reply(v1::errors::image_required));
    return FrameUpload{meta ? std::move(*meta) : FrameMeta::absent(), std::move(*image)};
}

}  // namespace quillo_tauri::server::v1_ingest
