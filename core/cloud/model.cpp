/*
 * Reads account, album and asset records from JSON leniently: an optional field of the wrong type
 * or out of range is simply left unset, and only a missing id, or an album's unknown subtype,
 * refuses the record. The parsers reach nested values through member and path, which pass a null
 * pointer along, and convert them with string, int_, read_double and normalize_date. An asset's
 * develop settings are reduced to a hash of their canonical JSON text, so that equal settings
 * compare equal whatever their key order. strip_json_prefix works on raw bytes and belongs before
 * JSON parsing. The functions share no changing state.
 */
#include "core/cloud/model.h"

#include <blake3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/text/text.h"

namespace quillo_core::lrcloud::model {

namespace {

// Link keys that start with this text name a rendition; what follows is the url name, so
// "/rels/rendition_type/640" stands for r640.
constexpr std::string_view kRenditionRel = "/rels/rendition_type/";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The caller must rule out NaN first: it would pass both comparisons and reach the cast, which is
// undefined for it. Fractions are cut toward zero, so -2.7 becomes -2.
std::int64_t saturate(double d) {
    // 2^63 is exactly representable; anything at or above it saturates.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(d));
}

// Reads an optional sign and digits only. A text outside the 64-bit range gives none, whereas int_
// saturates a JSON number that is too large.
std::optional<std::int64_t> parse_decimal_i64(std::string_view t) {
    if (t.empty()) return std::nullopt;
    bool neg = false;
    if (t.front() == '+' || t.front() == '-') {
        neg = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    // The magnitude is collected unsigned because that of the smallest value, 9223372036854775808,
    // does not fit a signed 64-bit number.
    std::uint64_t mag = 0;
    for (char c : t) {
        if (!is_digit(c)) return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests whether mag * 10 + d would overflow before computing it, since unsigned arithmetic
        // would wrap silently.
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        mag = mag * 10 + d;
    }
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (neg) {
        if (mag > kMax + 1) return std::nullopt;
        // The smallest value is returned by name, because its magnitude cannot be converted to
        // signed and then negated.
        return mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
    }
    if (mag > kMax) return std::nullopt;
    return static_cast<std::int64_t>(mag);
}

// A JSON number, or a text that trimmed reads as a decimal floating-point
// number; only finite values.
std::optional<double> read_double(const Json* v) {
    if (!v) return std::nullopt;
    double d = 0;
    if (v->is_number()) {
        d = v->get<double>();
    } else if (v->is_string()) {
        std::string_view t = taxonomy::trim_unicode(v->get_ref<const std::string&>());
        // from_chars accepts a leading "-" but not a "+".
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        if (t.empty()) return std::nullopt;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
        // The number must fill the whole trimmed text, so "12.5N" is none and not 12.5.
        if (r.ec != std::errc{} || r.ptr != t.data() + t.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // from_chars also reads "inf" and "nan" from a text; this is where they are dropped.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

const std::string* text_of(const Json* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

// Gives a reference in every case, so the parsers need no null test. The empty object is static
// because the reference has to outlive this call.
const Json& payload_of(const Json& v) {
    static const Json kEmpty = Json::object();
    const Json* p = member(&v, "payload");
    return p ? *p : kEmpty;
}

const Json* path(const Json* v, std::initializer_list<std::string_view> keys) {
    // No early exit is needed: once a step is missing, member keeps returning null for the
    // remaining keys.
    for (auto k : keys) v = member(v, k);
    return v;
}

std::optional<std::string> date_of(const Json* v) {
    const std::string* t = text_of(v);
    return t ? normalize_date(*t) : std::nullopt;
}

// Writes the shortest text that reads back as the same number. A double with a whole value loses
// its point, so 1.0 and 1 both become "1".
void append_number(const Json& v, std::string& out) {
    // The longest cases fit easily: 20 characters for a 64-bit integer and 24 for a shortest
    // double.
    char buf[64];
    std::to_chars_result r{};
    // is_number_integer is also true for unsigned values, so they are excluded here; one above the
    // signed maximum would otherwise come out negative.
    if (v.is_number_integer() && !v.is_number_unsigned())
        r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    else if (v.is_number_unsigned())
        r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
    else if (const double d = v.get<double>(); d == 0 && std::signbit(d)) {
        // The shortest text "-0" would read back as the integer 0, so the
        // form of the read-back document (and its hash) would differ.
        out += "-0.0";
        return;
    } else
        r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
}

void append_string(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        // Where char is signed, the bytes of non-ASCII characters are negative and would pass the
        // control character test below. As unsigned they are copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace

// Accepts null and non-objects, so calls can be chained without tests between them. A JSON null is
// returned as a value, and the converters then reject it by its type. The pointer looks into the
// document of `v`.
const Json* member(const Json* v, std::string_view key) {
    if (!v || !v->is_object()) return nullptr;
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
}

// A number is turned into its JSON text, so an id sent as 42 becomes "42". A blank text counts as
// none, which means that a record with a blank id is refused.
std::optional<std::string> string(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number()) return v->dump();
    if (v->is_string()) {
        std::string_view t = taxonomy::trim_unicode(v->get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        return std::string(t);
    }
    return std::nullopt;
}

std::optional<std::int64_t> int_(const Json* v) {
    if (!v) return std::nullopt;
    // Unsigned has to be tested first, because is_number_integer is true for it too and would read
    // a value above the signed maximum as negative.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
        // Such a value is at least 2^63, also after rounding to double, so the result is the
        // signed maximum.
        return saturate(static_cast<double>(u));
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    // A JSON number 3.9 reads as 3, while the text "3.9" is none, because texts go through the
    // digits-only reader.
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return saturate(d);
    }
    if (v->is_string()) return parse_decimal_i64(taxonomy::trim_unicode(v->get_ref<const std::string&>()));
    return std::nullopt;
}

std::string_view url_name(RenditionKind k) {
    switch (k) {
        case RenditionKind::thumbnail2x: return "thumbnail2x";
        case RenditionKind::r640: return "640";
        case RenditionKind::r1280: return "1280";
        case RenditionKind::r2048: return "2048";
    }
    // Reached only by a value outside the enumerators; pixels falls back to the same size.
    return "2048";
}

std::uint32_t pixels(RenditionKind k) {
    switch (k) {
        case RenditionKind::thumbnail2x: return 320;
        case RenditionKind::r640: return 640;
        case RenditionKind::r1280: return 1280;
        case RenditionKind::r2048: return 2048;
    }
    return 2048;
}

// Searches with url_name itself, so a name is spelled in one place only and the two directions
// cannot drift apart.
std::optional<RenditionKind> rendition_from_url_name(std::string_view name) {
    for (auto k : kRenditionKinds)
        if (url_name(k) == name) return k;
    return std::nullopt;
}

// The result is never empty. For 1000 the sizes 1280 and 2048 qualify; for 3000 none does, and the
// largest rendition stands in. The order is that of kRenditionKinds.
std::vector<RenditionKind> ladder(std::uint32_t min_size) {
    std::vector<RenditionKind> out;
    for (auto k : kRenditionKinds)
        if (pixels(k) >= min_size) out.push_back(k);
    if (out.empty()) out.push_back(RenditionKind::r2048);
    return out;
}

std::optional<Account> parse_account(const Json& v) {
    auto id = string(member(&v, "id"));
    if (!id) return std::nullopt;
    Account a;
    a.id = std::move(*id);
    a.full_name = string(member(&v, "full_name"));
    a.email = string(member(&v, "email"));
    if (const std::string* s = text_of(path(&v, {"entitlement", "status"})); s && !s->empty())
        a.entitlement_status = *s;
    // Exact, case-sensitive comparison: any other status leaves the account not entitled.
    a.entitled = a.entitlement_status == "trial" || a.entitlement_status == "subscriber";
    return a;
}

std::optional<Album> parse_album(const Json& v) {
    auto id = string(member(&v, "id"));
    if (!id) return std::nullopt;
    const std::string* subtype = text_of(member(&v, "subtype"));
    // Other subtypes give none, just like a missing id, so a caller cannot tell the two apart. A
    // missing name, by contrast, is accepted below and becomes an empty text.
    if (!subtype || (*subtype != "collection" && *subtype != "collection_set")) return std::nullopt;
    const Json& payload = payload_of(v);
    Album a;
    a.id = std::move(*id);
    a.is_set = *subtype == "collection_set";
    a.name = string(member(&payload, "name")).value_or("");
    a.parent_id = string(path(&payload, {"parent", "id"}));
    a.updated = date_of(member(&v, "updated"));
    return a;
}

std::optional<Asset> parse_asset(const Json& v) {
    auto id = string(member(&v, "id"));
    if (!id) return std::nullopt;
    const Json& payload = payload_of(v);
    Asset a;
    a.id = std::move(*id);
    if (const std::string* subtype = text_of(member(&v, "subtype"))) {
        // The two flags are independent: "deleted_image" sets both, and another subtype starting
        // with "deleted_" sets only the first.
        a.deleted = subtype->starts_with("deleted_");
        a.is_image = *subtype == "image" || *subtype == "deleted_image";
    }
    a.updated = date_of(member(&v, "updated"));
    a.capture_date = date_of(member(&payload, "captureDate"));
    // May be null when the payload has no importSource. The reads from it below then all give
    // none.
    const Json* import = member(&payload, "importSource");
    a.file_name = string(member(import, "fileName"));
    if (auto n = int_(member(import, "fileSize")); n && *n >= 0) a.file_size = *n;
    // Keeps a dimension only from 1 to the largest 32-bit value. int_ saturates oversized numbers
    // instead of wrapping them, so they fail the upper bound here.
    auto dim = [](const Json* m) -> std::optional<std::uint32_t> {
        auto n = int_(m);
        if (!n || *n < 1 || *n > 4294967295LL) return std::nullopt;
        return static_cast<std::uint32_t>(*n);
    };
    a.width = dim(member(import, "originalWidth"));
    a.height = dim(member(import, "originalHeight"));
    const Json* location = member(&payload, "location");
    // Latitude and longitude are checked separately, so an asset can end up with only one of them.
    if (auto d = read_double(member(location, "latitude")); d && *d >= -90.0 && *d <= 90.0) a.latitude = d;
    if (auto d = read_double(member(location, "longitude")); d && *d >= -180.0 && *d <= 180.0) a.longitude = d;
    a.city = string(member(location, "city"));
    a.country = string(member(location, "country"));
    a.iso_country = string(member(location, "isoCountryCode"));
    a.camera_make = string(path(&payload, {"xmp", "tiff", "Make"}));
    a.camera_model = string(path(&payload, {"xmp", "tiff", "Model"}));
    a.lens = string(path(&payload, {"xmp", "aux", "Lens"}));
    // The entries' keys are ignored and the highest rating wins: 2 and 4 give 4. Entries without a
    // readable rating are skipped, and with none left the rating stays unset.
    if (const Json* ratings = member(&payload, "ratings"); ratings && ratings->is_object()) {
        for (const auto& [key, value] : ratings->items()) {
            (void)key;
            auto r = int_(member(&value, "rating"));
            if (!r) continue;
            // Each rating wraps to a signed 32-bit number.
            const auto r32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*r)));
            if (!a.rating || r32 > *a.rating) a.rating = r32;
        }
    }
    if (const Json* develop = member(&payload, "develop"); develop && develop->is_object())
        a.develop_sig = canonical_hash(*develop);
    // Only the link keys are read. A rendition name that url_name does not produce is skipped, and
    // the final sort makes the list independent of the order of the links.
    if (const Json* links = member(&v, "links"); links && links->is_object()) {
        for (const auto& [key, value] : links->items()) {
            (void)value;
            std::string_view k = key;
            if (!k.starts_with(kRenditionRel)) continue;
            if (auto kind = rendition_from_url_name(k.substr(kRenditionRel.size())))
                if (std::find(a.renditions.begin(), a.renditions.end(), *kind) == a.renditions.end())
                    a.renditions.push_back(*kind);
        }
        std::sort(a.renditions.begin(), a.renditions.end());
    }
    return a;
}

// Appends to `out` without clearing it, which lets the recursion build one text. There is no
// whitespace and keys are sorted, so {"b":1,"a":[true,null]} becomes {"a":[true,null],"b":1}.
// Array order carries meaning and is kept.
void canonical_json(const Json& v, std::string& out) {
    switch (v.type()) {
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                canonical_json(e, out);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            // Pointers to the keys are sorted instead of copies; they stay valid because `v` is
            // not changed here.
            std::vector<const std::string*> keys;
            keys.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
            // Byte order of the UTF-8 keys (std::string compares as unsigned char).
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
            out += '{';
            bool first = true;
            for (const std::string* k : keys) {
                if (!first) out += ',';
                first = false;
                append_string(*k, out);
                out += ':';
                canonical_json(v.at(*k), out);
            }
            out += '}';
            return;
        }
        case Json::value_t::string: append_string(v.get_ref<const std::string&>(), out); return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: append_number(v, out); return;
        default: out += "null"; return;
    }
}

// The result is the 32-byte BLAKE3 digest as 64 lowercase hex digits. Any change to the form
// canonical_json writes changes the hashes, and those computed before would no longer match.
std::string canonical_hash(const Json& v) {
    std::string text;
    canonical_json(v, text);
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, text.data(), text.size());
    unsigned char digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, digest, sizeof digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof digest);
    for (unsigned char b : digest) {
        hex += kHex[b >> 4];
        hex += kHex[b & 0xF];
    }
    return hex;
}

// The result has one fixed shape of 19 characters, so results sort by time as plain text.
// "2023-06-01" gets T00:00:00, "2023-06-01 07:08" becomes 2023-06-01T07:08:00, and anything after
// the seconds, such as a fraction or zone, is dropped without conversion.
std::optional<std::string> normalize_date(std::string_view text) {
    std::string_view t = taxonomy::trim_unicode(text);
    auto digits = [&](std::size_t from, std::size_t n) {
        // Checking the length here lets the callers probe positions beyond the end of a short
        // text.
        if (t.size() < from + n) return false;
        for (std::size_t i = from; i < from + n; ++i)
            if (!is_digit(t[i])) return false;
        return true;
    };
    if (!digits(0, 4) || t.size() < 10 || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2))
        return std::nullopt;
    if (t.substr(0, 4) == "0000") return std::nullopt;
    std::string out(t.substr(0, 10));
    if (t.size() > 10 && (t[10] == 'T' || t[10] == ' ')) {
        // Once a "T" or space announces a time, hours and minutes are required: a broken time
        // refuses the whole text and does not fall back to midnight. Seconds are optional and
        // become 00.
        if (!digits(11, 2) || t.size() < 16 || t[13] != ':' || !digits(14, 2)) return std::nullopt;
        out += 'T';
        out += t.substr(11, 5);
        out += ':';
        if (t.size() >= 19 && t[16] == ':' && digits(17, 2))
            out += t.substr(17, 2);
        else
            out += "00";
    } else {
        out += "T00:00:00";
    }
    return out;
}

// Removes a leading while(1){} with optional whitespace between its parts, so "while (1) {}"
// followed by a newline and {"id":1} gives {"id":1}. The result is a view into the caller's
// buffer, which must outlive it.
std::string_view strip_json_prefix(std::string_view bytes) {
    auto is_ws = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
    std::string_view rest = bytes;
    if (!rest.starts_with("while")) return bytes;
    rest.remove_prefix(5);
    for (char want : {'(', '1', ')', '{', '}'}) {
        while (!rest.empty() && is_ws(rest.front())) rest.remove_prefix(1);
        // A partial match returns the input untouched, not the remainder so far, so bytes are
        // removed only when the whole prefix is there.
        if (rest.empty() || rest.front() != want) return bytes;
        rest.remove_prefix(1);
    }
    while (!rest.empty() && is_ws(rest.front())) rest.remove_prefix(1);
    return rest;
}

}  // namespace quillo_core::lrcloud::model
