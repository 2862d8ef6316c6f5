/*
 * Rebuilds an http or https link in one normal form, or refuses it, by cutting it from left to
 * right into scheme, authority, path, query and fragment. The host goes through percent-decoding
 * and IDNA and the path through dot-segment removal, and the other text parts are percent-encoded
 * with their own character sets before everything is joined. A separate test tells whether a host
 * names the local machine, by name or numeric address, without resolving it.
 */
#include "core/text/url_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unicode/uidna.h>

#include <cstdint>
#include <vector>

namespace quillo_core::url_http {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void percent(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// Appends `part`, percent-encoding controls, non-ASCII bytes and `extra`.
void encode(std::string& out, std::string_view part, std::string_view extra) {
    for (char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        // "%" passes through unless extra lists it, and the sets used here do not, so an escape
        // already in the link is not encoded twice.
        if (c <= 0x20 || c >= 0x7f || extra.find(ch) != std::string_view::npos) percent(out, c);
        else out += ch;
    }
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text; an incomplete or non-hex escape is copied as it
        // stands, so "%41" gives "A" but "%4" stays "%4".
        if (s[i] == '%' && i + 2 < s.size()) {
            const int a = hex_value(s[i + 1]);
            const int b = hex_value(s[i + 2]);
            if (a >= 0 && b >= 0) {
                out += static_cast<char>(a * 16 + b);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// The host in its ASCII form: UTS 46 mapping (which lower-cases), then the
// code points no host may hold are refused.
std::optional<std::string> host_of(std::string_view raw) {
    if (raw.empty()) return std::nullopt;
    if (raw.front() == '[') {
        // A bracketed literal skips percent-decoding and IDNA. The size test refuses "[]".
        if (raw.back() != ']' || raw.size() < 3) return std::nullopt;
        std::string out;
        for (char c : raw.substr(1, raw.size() - 2)) {
            if (!(is_digit(c) || hex_value(c) >= 0 || c == ':' || c == '.')) return std::nullopt;
            out += lower(c);
        }
        return "[" + out + "]";
    }
    // Decoding comes before the mapping so that "%41" and "a" give one host, and before the
    // character check so that an escaped delimiter is seen: "a%2Fb" becomes "a/b" and is refused.
    const std::string decoded = percent_decode(raw);
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::vector<char> buf(decoded.size() * 4 + 64);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, decoded.data(), static_cast<int32_t>(decoded.size()), buf.data(),
                                             static_cast<int32_t>(buf.size()), &info, &status);
    // Closed before the result is judged, so the returns below have nothing to release.
    uidna_close(idna);
    // Only hard failures refuse: WHATWG hosts may break DNS length rules.
    constexpr std::uint32_t kHard = UIDNA_ERROR_DISALLOWED | UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL |
                                    UIDNA_ERROR_BIDI | UIDNA_ERROR_CONTEXTJ;
    // A result too long for the buffer also sets a failing status and is refused here, so n can be
    // trusted as the length of the text in buf.
    if (U_FAILURE(status) || (info.errors & kHard) != 0 || n <= 0) return std::nullopt;
    std::string host(buf.data(), static_cast<std::size_t>(n));
    for (char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
            return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    return host;
}

// "/a/./b/../c" to "/a/c"; a path always starts with "/".
std::string normalise_path(std::string_view raw) {
    // segs works as a stack of kept segments. Empty ones are kept as well, so "/a//b" keeps its
    // double slash and "/a/" its final one.
    std::vector<std::string> segs;
    std::string_view rest = raw;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    bool trailing = raw.empty();
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (seg == "." || seg == "%2e" || seg == "%2E") {
            // A dot segment at the very end stands for a directory, so the path keeps a closing
            // slash: "/a/." gives "/a/" and "/a/b/.." gives "/a/".
            trailing = last;
        } else if (seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e" || seg == ".%2E" ||
                   seg == "%2E." || seg == "%2E%2E") {
            // At the root there is nothing to remove and the segment simply vanishes: "/../a"
            // gives "/a".
            if (!segs.empty()) segs.pop_back();
            trailing = last;
        } else {
            segs.emplace_back(seg);
            trailing = false;
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (const auto& s : segs) out += "/" + s;
    if (trailing || out.empty()) out += "/";
    return out;
}

}  // namespace

std::optional<std::string> url_http_valide(std::string_view text) {
    // Leading and trailing blanks and controls go; tabs and line breaks
    // inside a link are dropped, as browsers do.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    // s holds the cleaned text that authority, query, fragment and the other views point into, so
    // it must stay unchanged from the first view on.
    std::string s;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') s += c;

    // Scheme.
    std::size_t i = 0;
    if (s.empty() || !is_alpha(s[0])) return std::nullopt;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    std::string scheme;
    for (std::size_t k = 0; k < i; ++k) scheme += lower(s[k]);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    ++i;
    while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;

    // Authority: [userinfo@]host[:port].
    std::size_t end = s.find_first_of("/\\?#", i);
    if (end == std::string::npos) end = s.size();
    std::string_view authority = std::string_view(s).substr(i, end - i);
    std::string userinfo;
    // The last "@" ends the user info; an earlier one is part of it and comes out as "%40".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        // The user name and the password are encoded apart: ':' joins them.
        const std::string_view info = authority.substr(0, at);
        const auto sep = info.find(':');
        encode(userinfo, info.substr(0, sep), "\"#<>?`{}/:;=@[\\]^|");
        if (sep != std::string_view::npos) {
            userinfo += ':';
            encode(userinfo, info.substr(sep + 1), "\"#<>?`{}/:;=@[\\]^|");
        }
        authority.remove_prefix(at + 1);
    }
    std::string_view host_raw = authority, port_raw;
    const auto close = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon counts as the port separator only after the closing bracket: "[::1]:8080" splits
    // into "[::1]" and "8080", while "[::1]" has no port.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        host_raw = authority.substr(0, colon);
        port_raw = authority.substr(colon + 1);
    }
    const auto host = host_of(host_raw);
    if (!host) return std::nullopt;
    std::string port;
    if (!port_raw.empty()) {
        std::uint32_t v = 0;
        for (char c : port_raw) {
            if (!is_digit(c)) return std::nullopt;
            v = v * 10 + static_cast<std::uint32_t>(c - '0');
            // Testing after every digit keeps v at 655359 or less, so a long run of digits cannot
            // overflow it.
            if (v > 65535) return std::nullopt;
        }
        const bool default_port = (scheme == "http" && v == 80) || (scheme == "https" && v == 443);
        // The port is written back from its number, which drops leading zeros: "08080" becomes
        // "8080". A default port is left out, and so is an empty one.
        if (!default_port) port = ":" + std::to_string(v);
    }

    // Path, query, fragment.
    std::string_view rest = std::string_view(s).substr(end);
    std::string_view fragment, query;
    bool has_fragment = false, has_query = false;
    // The fragment is cut off first because a "?" after "#" belongs to it: "/a#b?c" has no query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
        has_fragment = true;
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
        // The flag tells an empty query from none, so "/a?" keeps its "?"; has_fragment does the
        // same for "#".
        has_query = true;
    }
    std::string path_raw(rest);
    // Only the path has its backslashes turned into slashes; those in the query and fragment stay.
    for (char& c : path_raw)
        if (c == '\\') c = '/';
    std::string path;
    // Dot segments go before encoding, while the segments still read as they were given.
    encode(path, normalise_path(path_raw), "\"<>`{}");

    std::string out = scheme + "://";
    if (!userinfo.empty()) out += userinfo + "@";
    out += *host + port + path;
    if (has_query) {
        out += '?';
        encode(out, query, "\"#<>'");
    }
    if (has_fragment) {
        out += '#';
        encode(out, fragment, "\"<>`");
    }
    return out;
}

bool is_loopback_host(std::string_view host) {
    std::string h;
    for (char c : host) h += lower(c);
    // inet_pton takes an IPv6 address without the brackets a URL puts around it.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h == "localhost") return true;
    // Whole addresses only: "127.example.org" or "127.0.0.256" are names a
    // resolver may send anywhere.
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

}  // namespace quillo_core::url_http
