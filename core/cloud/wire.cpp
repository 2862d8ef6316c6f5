/*
 * Builds and reads the text exchanged with the Adobe sign-in service and the Lightroom API,
 * without sending anything itself. One group prepares a sign-in: settings from the environment or
 * the build, random PKCE and state values, and the authorization URL. Another reads the answers:
 * tokens, error bodies, JSON documents, page outlines and retry delays. The URL functions parse,
 * resolve and compare addresses, so that a paging link is accepted only on the API's own origin.
 * Unusable input comes back as an empty optional, an error value or a default. The functions share
 * no mutable state, but the settings are read from the environment on every call.
 */
#include "core/cloud/wire.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/cloud/model.h"
#include "core/text/text.h"

#ifndef QUILLO_ADOBE_DEFAULT_CLIENT_ID
#define QUILLO_ADOBE_DEFAULT_CLIENT_ID ""
#endif
#ifndef QUILLO_ADOBE_DEFAULT_REDIRECT_SCHEME
#define QUILLO_ADOBE_DEFAULT_REDIRECT_SCHEME ""
#endif

namespace quillo_core::lrcloud {

namespace {

// Stands in when a token answer has no usable expires_in, in the same unit as that member.
constexpr std::int64_t kDefaultLifetime = 86'400;
// Deeper documents are refused before parsing: the readers that walk them
// recurse.
constexpr int kMaxDepth = 512;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) { return taxonomy::ascii_lower(s); }

std::string trimmed_base(std::optional<std::string> v) {
    std::string s = v.value_or("");
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// RFC 3986 §5.2.4.
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // Erasing from the last slash removes one whole segment; without a slash the entire
            // output is that segment.
            const auto cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts behind a leading slash, which belongs to the segment being moved;
            // starting at 0 would find that slash and move nothing, so the loop would never end.
            const std::size_t start = in.front() == '/' ? 1 : 0;
            const auto next = in.find('/', start);
            const std::size_t n = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(0, n));
            in.remove_prefix(n);
        }
    }
    return out;
}

// Counts open brackets in one pass without recursion, so the check itself cannot exhaust the
// stack. Depth 512 passes and the 513th open bracket is refused. Brackets within strings do not
// count.
bool too_deep(std::string_view s) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quotation mark does not
            // end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// A sum can only overflow when both operands have the same sign, so the sign of `b` alone tells
// which limit to return.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

}  // namespace

// Only the Http kind uses status, code and message, and only Network and Unexpected use text. Http
// with status 500, code "12" and message "busy" gives "Lightroom HTTP 500 (code 12): busy".
std::string ApiError::to_string() const {
    switch (kind) {
        case Kind::SignInRequired: return "Adobe sign-in required";
        case Kind::NotEntitled: return "no Lightroom entitlement on this Adobe account";
        case Kind::CatalogChanged: return "the Lightroom catalog changed";
        case Kind::NotFound: return "not found";
        case Kind::Cancelled: return "cancelled";
        case Kind::RateLimited: return "rate limited by Lightroom";
        case Kind::AlreadyExists: return "already exists";
        case Kind::Http: {
            std::string s = fmt::format("Lightroom HTTP {}", status);
            if (code) s += fmt::format(" (code {})", *code);
            if (message) s += ": " + *message;
            return s;
        }
        case Kind::Network: return "network error: " + text;
        case Kind::Unexpected: return "unexpected Lightroom response: " + text;
    }
    return "unexpected Lightroom response: " + text;
}

// A variable that is set but blank counts as unset and gives way to the fallback. Both are
// trimmed, and none is returned when the fallback is blank too, so a returned value is never
// empty.
std::optional<std::string> env_or(const char* name, std::string_view fallback) {
    if (const char* v = std::getenv(name)) {
        std::string_view t = taxonomy::trim_unicode(v);
        if (!t.empty()) return std::string(t);
    }
    std::string_view d = taxonomy::trim_unicode(fallback);
    if (d.empty()) return std::nullopt;
    return std::string(d);
}

std::string_view default_client_id() { return QUILLO_ADOBE_DEFAULT_CLIENT_ID; }

// Both the scheme and the client id are needed to form the address. With either one empty the
// result is empty, which env_or in redirect_uri() then reports as none unless the environment
// supplies a value.
std::string default_redirect_uri() {
    const std::string_view scheme = QUILLO_ADOBE_DEFAULT_REDIRECT_SCHEME;
    if (scheme.empty() || default_client_id().empty()) return {};
    return fmt::format("adobe+{}://adobeid/{}", scheme, default_client_id());
}

std::optional<std::string> client_id() { return env_or("QUILLO_ADOBE_CLIENT_ID", default_client_id()); }
std::optional<std::string> redirect_uri() { return env_or("QUILLO_ADOBE_REDIRECT_URI", default_redirect_uri()); }
std::string ims_base_url() { return trimmed_base(env_or("QUILLO_ADOBE_IMS_URL", "https://ims-na1.adobelogin.com")); }
std::string api_base_url() { return trimmed_base(env_or("QUILLO_LRCLOUD_API_URL", "https://lr.adobe.io/v2")); }

// Replaces each secret, both as it stands and form-escaped, then shortens the text to at most
// `cap` bytes. The order matters: cutting first could leave the front part of a secret that no
// longer matches. A secret "a/b" is also found as "a%2Fb".
std::string redact_secrets(std::string_view body, const std::vector<std::string>& secrets, std::size_t cap) {
    std::string text = taxonomy::utf8_lossy(body);
    for (const auto& s : secrets) {
        // An empty search text matches at every position, so the loop below would keep inserting
        // marks without end.
        if (s.empty()) continue;
        for (const std::string& form : {s, form_escape(s)}) {
            std::size_t at = 0;
            while ((at = text.find(form, at)) != std::string::npos) {
                text.replace(at, form.size(), "…");
                // The ellipsis takes three bytes in UTF-8; the search goes on behind it.
                at += 3;
            }
        }
    }
    if (text.size() > cap) {
        // Steps back while the first byte to be dropped is a UTF-8 continuation byte (10xxxxxx),
        // so that no character is split. The result can be up to three bytes shorter than `cap`.
        std::size_t cut = cap;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return text;
}

// Encodes for application/x-www-form-urlencoded, byte by byte: "a b/é" becomes "a+b%2F%C3%A9". A
// space turns into a plus sign, so the output suits queries and form bodies, not URL paths.
std::string form_escape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
            out += ch;
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// Tells whether a path segment is "." or "..", also when its dots are percent-encoded. "/a/%2e./b"
// is true; "/a/.../b" and "/a/.b" are false. Text without "://" is taken as a path from its first
// character, and a URL with nothing after its host has no segment to test.
bool path_has_dot_segment(std::string_view url) {
    std::string_view rest = url;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return false;
        rest.remove_prefix(slash);
    }
    // Dots in the query or fragment are no path segments, so both are cut off.
    rest = rest.substr(0, rest.find_first_of("?#"));
    while (!rest.empty()) {
        // Only one slash is removed per round; a doubled slash gives an empty segment, which
        // only_dots starts out rejecting.
        rest.remove_prefix(rest.front() == '/' ? 1 : 0);
        const auto end = rest.find('/');
        std::string_view seg = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // Each dot may come as "." or "%2e" / "%2E".
        std::size_t dots = 0;
        bool only_dots = !seg.empty();
        for (std::size_t i = 0; i < seg.size() && only_dots;) {
            if (seg[i] == '.') {
                ++dots, ++i;
            } else if (seg.size() - i >= 3 && seg[i] == '%' && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
                ++dots, i += 3;
            } else {
                only_dots = false;
            }
        }
        if (only_dots && (dots == 1 || dots == 2)) return true;
    }
    return false;
}

// Reverses form_escape and tolerates bad input: a percent sign without two hexadecimal digits
// stays as it is, so "100%" is unchanged.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && taxonomy::hex_digit(s[i + 1]) >= 0 && taxonomy::hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(taxonomy::hex_digit(s[i + 1]) * 16 + taxonomy::hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // UTF-8 is repaired only after all escapes are decoded, since one character may span several
    // of them, as in "%C3%A9".
    return taxonomy::utf8_lossy(out);
}

// Splits before decoding, so an escaped "%26" or "%3D" stays part of its name or value. Order and
// duplicates are kept, and which duplicate counts is left to the caller. "a=1&&b&c=x=y" gives a
// with "1", b with an empty value, and c with "x=y".
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(form_decode(piece), std::string());
        else
            out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    return out;
}

// Joins the parts again with their delimiters. A part that is present but empty still writes its
// delimiter, so "/a?" stays distinct from "/a".
std::string UrlRef::text() const {
    std::string out;
    if (scheme) out += *scheme + ":";
    if (authority) out += "//" + *authority;
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Splits a URL or relative reference from left to right, with `s` always holding the rest still to
// be read. Space and control characters are refused at the start; percent escapes are neither
// checked nor decoded.
std::expected<UrlRef, std::string> parse_url_ref(std::string_view s) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return std::unexpected(std::string("invalid character in URL"));
    }
    UrlRef r;
    // A colon ends a scheme only when it comes before any slash, question mark or number sign:
    // "a/b:c" is all path, while "1a:b" fails because a scheme must begin with a letter.
    const auto stop = s.find_first_of(":/?#");
    if (stop != std::string_view::npos && s[stop] == ':') {
        const std::string_view scheme = s.substr(0, stop);
        if (scheme.empty() || !is_alpha(scheme.front())) return std::unexpected(std::string("invalid scheme"));
        for (char c : scheme)
            if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
                return std::unexpected(std::string("invalid scheme"));
        // Schemes ignore case; storing them in lower case lets origin_of compare them as plain
        // text.
        r.scheme = lower(scheme);
        s.remove_prefix(stop + 1);
    }
    if (s.starts_with("//")) {
        s.remove_prefix(2);
        const auto end = s.find_first_of("/?#");
        r.authority = std::string(s.substr(0, end));
        s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    }
    const auto pend = s.find_first_of("?#");
    r.path = std::string(s.substr(0, pend));
    s = pend == std::string_view::npos ? std::string_view{} : s.substr(pend);
    if (s.starts_with("?")) {
        const auto hash = s.find('#');
        // The question mark sits at index 0, so the query's length is the position of the number
        // sign less one.
        r.query = std::string(s.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
        s = hash == std::string_view::npos ? std::string_view{} : s.substr(hash);
    }
    if (s.starts_with("#")) r.fragment = std::string(s.substr(1));
    return r;
}

std::string quote_debug(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::expected<std::string, std::string> resolve_url(std::string_view base_text, std::string_view ref_text) {
    auto base = parse_url_ref(base_text);
    if (!base) return std::unexpected(base.error());
    if (!base->scheme) return std::unexpected(std::string("relative URL without a base"));
    auto ref = parse_url_ref(ref_text);
    if (!ref) return std::unexpected(ref.error());
    // RFC 3986 §5.2.2, strict.
    UrlRef t;
    // A reference with a scheme stands alone even when that scheme equals the base's, which is
    // what strict means here.
    if (ref->scheme) {
        t.scheme = ref->scheme;
        t.authority = ref->authority;
        t.path = remove_dot_segments(ref->path);
        t.query = ref->query;
    } else {
        if (ref->authority) {
            t.authority = ref->authority;
            t.path = remove_dot_segments(ref->path);
            t.query = ref->query;
        } else {
            if (ref->path.empty()) {
                t.path = base->path;
                // With an empty path the base's query survives unless the reference brings its
                // own, even an empty one.
                t.query = ref->query ? ref->query : base->query;
            } else {
                if (ref->path.front() == '/') {
                    t.path = remove_dot_segments(ref->path);
                } else {
                    // §5.2.3 merge.
                    std::string merged;
                    if (base->authority && base->path.empty()) {
                        merged = "/" + ref->path;
                    } else {
                        const auto slash = base->path.rfind('/');
                        // Everything after the base's last slash is replaced by the reference.
                        merged = (slash == std::string::npos ? std::string() : base->path.substr(0, slash + 1)) +
                                 ref->path;
                    }
                    t.path = remove_dot_segments(merged);
                }
                t.query = ref->query;
            }
            t.authority = base->authority;
        }
        t.scheme = base->scheme;
    }
    t.fragment = ref->fragment;
    return t.text();
}

std::optional<Origin> origin_of(std::string_view absolute_url) {
    auto r = parse_url_ref(absolute_url);
    if (!r || !r->scheme || !r->authority) return std::nullopt;
    std::string_view a = *r->authority;
    // User information may itself contain a colon, so it has to go before the host and port are
    // separated.
    if (const auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
    Origin o;
    o.scheme = *r->scheme;
    std::string_view port;
    // An IPv6 address has colons of its own, so its closing bracket marks the end of the host, and
    // only a port may follow.
    if (a.starts_with("[")) {
        const auto close = a.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        o.host = lower(a.substr(0, close + 1));
        std::string_view rest = a.substr(close + 1);
        if (rest.starts_with(":")) port = rest.substr(1);
        else if (!rest.empty()) return std::nullopt;
    } else {
        const auto colon = a.rfind(':');
        o.host = lower(a.substr(0, colon));
        if (colon != std::string_view::npos) port = a.substr(colon + 1);
    }
    if (o.host.empty()) return std::nullopt;
    for (char c : port)
        if (!is_digit(c)) return std::nullopt;
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    // A written default port and an omitted one must compare equal. Schemes other than https and
    // http keep an empty port.
    if (port.empty()) port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
    o.port = std::string(port);
    return o;
}

// Resolves a paging link against the base the page names, or else the address of the current page,
// and accepts it only on the origin of `api_base`. A relative page_base is an error, because
// resolve_url requires a scheme.
std::expected<std::string, std::string> resolve_next_link(std::string_view api_base, std::string_view current,
                                                          const std::optional<std::string>& page_base,
                                                          std::string_view link) {
    const std::string_view base = page_base ? std::string_view(*page_base) : current;
    auto next = resolve_url(base, link);
    if (!next) return std::unexpected("bad next link " + quote_debug(link) + ": " + next.error());
    const auto own = origin_of(api_base);
    // The test for a missing origin must stay: two empty optionals compare equal, so without it
    // two unreadable addresses would pass as the same origin.
    if (!own || origin_of(*next) != own) return std::unexpected("bad next link " + quote_debug(link) + ": other origin");
    return next;
}

// Requires a non-empty access_token; the other members are optional. A null or empty refresh_token
// counts as absent, but one of another type is an error. The lifetime is added to `now`, so both
// must use the same unit: with `now` at 1000 and expires_in "3600", expires_at is 4600.
ApiResult<Tokens> parse_token_response(std::string_view body, std::int64_t now) {
    TokenResponse tr;
    try {
        const Json j = Json::parse(body);
        if (!j.is_object()) return api_fail(ApiError::unexpected("IMS token response: expected a JSON object"));
        auto at = j.find("access_token");
        if (at == j.end()) return api_fail(ApiError::unexpected("IMS token response: missing field `access_token`"));
        if (!at->is_string())
            return api_fail(ApiError::unexpected("IMS token response: access_token: invalid type, expected a string"));
        tr.access_token = at->get<std::string>();
        if (auto rt = j.find("refresh_token"); rt != j.end() && !rt->is_null()) {
            if (!rt->is_string())
                return api_fail(
                    ApiError::unexpected("IMS token response: refresh_token: invalid type, expected a string"));
            tr.refresh_token = rt->get<std::string>();
        }
        // The raw value is kept in `tr` because the document ends with the try block, while its
        // type is examined only later.
        if (auto ei = j.find("expires_in"); ei != j.end()) tr.expires_in = *ei;
    } catch (const Json::exception& e) {
        return api_fail(ApiError::unexpected(std::string("IMS token response: ") + e.what()));
    }
    if (tr.access_token.empty()) return api_fail(ApiError::unexpected("IMS token response without access_token"));
    std::int64_t lifetime = kDefaultLifetime;
    if (tr.expires_in) {
        const Json& e = *tr.expires_in;
        // The unsigned test comes first because is_number_integer() is also true for unsigned
        // numbers, and reading a very large one as signed would not keep its value. Zero, negative
        // numbers, fractions and other types leave the default lifetime in place.
        if (e.is_number_unsigned()) {
            const auto u = e.get<std::uint64_t>();
            if (u >= 1)
                lifetime = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(u);
        } else if (e.is_number_integer()) {
            if (e.get<std::int64_t>() >= 1) lifetime = e.get<std::int64_t>();
        } else if (e.is_string()) {
            if (auto n = model::int_(&e); n && *n >= 1) lifetime = *n;
        }
    }
    Tokens t;
    t.access_token = std::move(tr.access_token);
    if (tr.refresh_token && !tr.refresh_token->empty()) t.refresh_token = std::move(tr.refresh_token);
    // A huge lifetime stops at the largest integer; a wrapped sum would look like a time long
    // past.
    t.expires_at = add_saturating(now, lifetime);
    return t;
}

// Decides from a failed token answer whether the grant itself is refused. A 401 is enough whatever
// its body; another 4xx needs one of the three error names. Status 400 with "invalid_request" is
// therefore false, and so is any 5xx, even with "invalid_grant" in its body.
bool is_dead_grant(long status, std::string_view body) {
    if (status < 400 || status > 499) return false;
    const Json j = Json::parse(body, nullptr, false);
    if (j.is_object()) {
        if (auto e = j.find("error"); e != j.end() && e->is_string()) {
            const auto& s = e->get_ref<const std::string&>();
            if (s == "unauthorized_client" || s == "invalid_grant" || s == "invalid_token") return true;
        }
    }
    return status == 401;
}

// Picks a code and a message out of an error answer, as far as they can be read. An unreadable or
// too deeply nested body leaves both absent, so the caller still has the HTTP status to report.
ErrorBody parse_error_body(std::string_view body) {
    ErrorBody out;
    const std::string_view rest = model::strip_json_prefix(body);
    if (too_deep(rest)) return out;
    const Json j = Json::parse(rest, nullptr, false);
    if (j.is_discarded()) return out;
    auto field = [&](std::string_view key) -> std::optional<std::string> {
        const Json* v = model::member(&j, key);
        if (!v) return std::nullopt;
        // A numeric code is turned into its JSON text, so 1001 and "1001" read the same.
        if (v->is_number()) return v->dump();
        if (v->is_string()) {
            std::string_view t = taxonomy::trim_unicode(v->get_ref<const std::string&>());
            if (!t.empty()) return std::string(t);
        }
        return std::nullopt;
    };
    out.code = field("code");
    // The second name is tried also when the first is present but blank or of an unsuitable type.
    if (!out.code) out.code = field("error_code");
    out.message = field("description");
    if (!out.message) out.message = field("message");
    return out;
}

// Unlike parse_error_body, this reports a bad document as an error. The depth test must precede
// the parse, and exceptions from the JSON library end here as an ApiError.
ApiResult<Json> decode_json(std::string_view body) {
    const std::string_view rest = model::strip_json_prefix(body);
    if (too_deep(rest)) return api_fail(ApiError::unexpected("JSON nested too deeply"));
    try {
        return Json::parse(rest);
    } catch (const Json::exception& e) {
        return api_fail(ApiError::unexpected(e.what()));
    }
}

namespace {

bool json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string starting at `i` (its opening quote), past its
// closing quote; npos when it does not end.
std::size_t string_end(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        // Steps over the escaped character. A backslash as the last byte moves `i` past the end,
        // and the string counts as unfinished.
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// The end of the value starting at `i`: a string, a bracketed value matched
// by depth (strings skipped), or a bare word up to the next delimiter.
std::size_t value_end(std::string_view s, std::size_t i) {
    if (i >= s.size()) return std::string_view::npos;
    const char c = s[i];
    if (c == '"') return string_end(s, i);
    if (c == '{' || c == '[') {
        std::size_t depth = 0;
        for (; i < s.size(); ++i) {
            const char d = s[i];
            if (d == '"') {
                i = string_end(s, i);
                if (i == std::string_view::npos) return i;
                // string_end returns the position after the closing quote; the loop's own
                // increment would skip that character, perhaps a closing bracket, so one step is
                // taken back.
                --i;
            } else if (d == '{' || d == '[') {
                ++depth;
            } else if (d == '}' || d == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return std::string_view::npos;
    }
    // A delimiter where a value should begin means that the value is missing, as in {"a":,"b":1}.
    if (c == '}' || c == ']' || c == ',' || c == ':') return std::string_view::npos;
    while (i < s.size() && !json_ws(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
}

}  // namespace

// Finds the text of the top-level "resources", "links" and "base" members in one scan, without
// building a JSON tree. Values are located, not validated, so each slice still has to be parsed.
// The last of several equal keys wins. None is returned when the body is not one object, when it
// breaks off, or when anything but white space follows it.
std::optional<PageOutline> outline_page(std::string_view body) {
    const std::string_view s = model::strip_json_prefix(body);
    std::size_t i = 0;
    const auto skip_ws = [&] {
        while (i < s.size() && json_ws(s[i])) ++i;
    };
    skip_ws();
    if (i >= s.size() || s[i] != '{') return std::nullopt;
    ++i;
    PageOutline out;
    skip_ws();
    if (i < s.size() && s[i] == '}') {
        ++i;
    } else {
        for (;;) {
            skip_ws();
            if (i >= s.size() || s[i] != '"') return std::nullopt;
            const std::size_t key_end = string_end(s, i);
            if (key_end == std::string_view::npos) return std::nullopt;
            // key_end lies behind the closing quote, so both quotes are taken off: in {"base":1}
            // the key starts at i = 1, key_end is 7, and the length is 4.
            const std::string_view key = s.substr(i + 1, key_end - i - 2);
            // Keys are compared as raw text, and an escaped spelling of a wanted name would be
            // overlooked, so a key with an escape gives up the outline.
            if (key.find('\\') != std::string_view::npos) return std::nullopt;
            i = key_end;
            skip_ws();
            if (i >= s.size() || s[i] != ':') return std::nullopt;
            ++i;
            skip_ws();
            const std::size_t start = i;
            i = value_end(s, i);
            if (i == std::string_view::npos) return std::nullopt;
            const std::string_view value = s.substr(start, i - start);
            if (key == "resources") out.resources = value;
            else if (key == "links") out.links = value;
            else if (key == "base") out.base = value;
            skip_ws();
            if (i >= s.size()) return std::nullopt;
            if (s[i] == '}') {
                ++i;
                break;
            }
            if (s[i] != ',') return std::nullopt;
            // After a comma the loop demands another key, so a trailing comma before the closing
            // brace gives none.
            ++i;
        }
    }
    skip_ws();
    if (i != s.size()) return std::nullopt;
    return out;
}

// Reads the header as a whole number of seconds, with an optional plus sign. The date form of
// Retry-After contains letters and gives none, as do negative, fractional and overflowing values.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    for (char c : *header) {
        const auto u = static_cast<unsigned char>(c);
        if (c != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
    }
    std::string_view t = taxonomy::trim_ascii(*header);
    if (t.starts_with("+")) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so `v` never wraps. With v at 1844674407370955161 a next digit
        // of 5 still fits the 64-bit maximum, while 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string xml_datetime(std::string_view text) {
    const std::string_view t = taxonomy::trim_unicode(text);
    // "YYYY-MM-DDTHH:MM:SS" takes 19 characters, so looking for a sign from index 19 passes over
    // the hyphens of the date. "2024-05-01T10:00:00+02:00" stays as it is; without the offset it
    // gets a "Z".
    if (!t.empty() && (t.ends_with("Z") || (t.size() >= 20 && t.find_first_of("+-", 19) != std::string_view::npos)))
        return std::string(t);
    return std::string(t) + "Z";
}

// Turns each three bytes into four characters of six bits; a rest of one or two bytes gives two or
// three characters and no padding. Thus 16 bytes give 22 characters and 32 bytes give 43, which is
// also what the reserve computes.
std::string base64url_nopad(const unsigned char* data, std::size_t n) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((n * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (n - i == 1) {
        // The missing low bytes count as zero bits, which fill up the last character.
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (n - i == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// The hash covers the verifier's encoded text, not the random bytes behind it, because that text
// is what the server receives and hashes for the S256 method.
std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url_nopad(digest, sizeof digest);
}

// The verifier has to be kept for the token exchange, since only the challenge goes into the
// authorization URL. None means that the random generator failed, and no sign-in can start from
// it.
std::optional<Pkce> new_pkce() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    Pkce p;
    p.verifier = base64url_nopad(bytes, sizeof bytes);
    p.challenge = pkce_challenge(p.verifier);
    return p;
}

// The 22 characters all belong to the URL-safe alphabet, so form_escape leaves them unchanged and
// the returned state can be compared byte for byte.
std::optional<std::string> random_state() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    return base64url_nopad(bytes, sizeof bytes);
}

std::string authorize_url(std::string_view client_id, std::string_view redirect_uri, std::string_view state,
                          std::string_view challenge) {
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"client_id", client_id},   {"redirect_uri", redirect_uri},     {"scope", kScope},
        {"response_type", "code"},  {"state", state},                   {"code_challenge", challenge},
        {"code_challenge_method", "S256"}, {"prompt", "login"},
    };
    std::string url = ims_base_url() + "/ims/authorize/v2?";
    bool first = true;
    for (const auto& [k, v] : pairs) {
        if (!first) url += '&';
        first = false;
        url += form_escape(k);
        url += '=';
        url += form_escape(v);
    }
    return url;
}

}  // namespace quillo_core::lrcloud
