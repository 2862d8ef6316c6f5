/*
 * Works on UTF-8 bytes through two decoders that answer ill-formed input differently. The ICU one
 * turns it into U+FFFD and serves the white space and letter tests, while the hand-written one
 * reports how many bytes are ill-formed and serves validation, cutting and repair. Trimming and
 * splitting return views into the caller's text, which must outlive them; case mapping, repair and
 * joining build new strings.
 */
#include "core/text/text.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quillo_core::taxonomy {

namespace {

// Decodes the code point at `i` and moves `i` past it; invalid bytes give
// U+FFFD and advance by one.
UChar32 next_cp(std::string_view s, std::size_t& i) {
    UChar32 c = 0;
    auto len = static_cast<int32_t>(s.size());
    auto pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
    i = static_cast<std::size_t>(pos);
    // U8_NEXT leaves a negative value for ill-formed bytes. U+FFFD is neither white space nor an
    // upper-case letter, so the callers treat such bytes as ordinary text.
    return c < 0 ? 0xFFFD : c;
}

constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

// Length of the well-formed UTF-8 sequence at `i`, or 0 with `bad` set to the
// length of the maximal ill-formed subpart there.
std::size_t utf8_step(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = b(i);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t width = 0;
    // The allowed range of the second byte rules out overlong forms,
    // surrogates and values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms, so they fall through to the refusal below, as do
    // stray continuation bytes and F5 to FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < width; ++k) {
        // Past the end the byte reads as 0, which no range accepts, so a truncated sequence fails
        // here without reading outside the view.
        const unsigned char c = i + k < s.size() ? b(i + k) : 0;
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) {
            // The k bytes before this one were a valid start and form one ill-formed unit: E2 82
            // 41 gives 2, and the 41 is read afresh as "A".
            bad = k;
            return 0;
        }
    }
    return width;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
    // ASCII text lower-cases alike in every locale; only the rest needs ICU.
    const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return ascii_lower(s);
    std::string out;
    // Mapping can change the byte length, and ICU turns ill-formed bytes into U+FFFD, so the
    // result may not line up with the input byte for byte.
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string unicode_upper(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string_view trim_unicode(std::string_view s) {
    // Most texts begin and end with a printable ASCII byte, which is a whole
    // code point in any UTF-8 and never white space: nothing to trim, and no
    // code point to classify.
    auto plain = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 && b != ' ' && (b < '\t' || b > '\r');
    };
    if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
    std::size_t start = 0;
    while (start < s.size()) {
        // j probes one code point ahead; start moves only once that code point proves to be white
        // space.
        std::size_t j = start;
        if (!u_isUWhiteSpace(next_cp(s, j))) break;
        start = j;
    }
    // Scanning forward avoids decoding UTF-8 backwards: end moves past each code point that is not
    // white space. For " a b " start is 1 and end stops at 4, which keeps the inner space. A text
    // of white space only leaves both at its size and gives an empty view.
    std::size_t end = start;
    std::size_t i = start;
    while (i < s.size()) {
        UChar32 c = next_cp(s, i);
        if (!u_isUWhiteSpace(c)) end = i;
    }
    return s.substr(start, end - start);
}

std::vector<std::string_view> split_unicode_ws(std::string_view s) {
    std::vector<std::string_view> out;
    // word is the start of the word being read, or npos between words; that is why a run of white
    // space adds no empty entry.
    std::size_t i = 0, word = std::string_view::npos;
    while (i < s.size()) {
        std::size_t at = i;
        UChar32 c = next_cp(s, i);
        if (u_isUWhiteSpace(c)) {
            if (word != std::string_view::npos) out.push_back(s.substr(word, at - word));
            word = std::string_view::npos;
        } else if (word == std::string_view::npos) {
            word = at;
        }
    }
    // A word that runs to the end of the text meets no white space to close it, so it is added
    // here.
    if (word != std::string_view::npos) out.push_back(s.substr(word));
    return out;
}

std::string_view first_char(std::string_view s) {
    if (s.empty()) return s;
    std::size_t i = 0;
    next_cp(s, i);
    return s.substr(0, i);
}

bool has_unicode_ws(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size())
        if (u_isUWhiteSpace(next_cp(s, i))) return true;
    return false;
}

bool first_is_upper(std::string_view s) {
    if (s.empty()) return false;
    std::size_t i = 0;
    return u_isupper(next_cp(s, i));
}

std::string_view trim_chars(std::string_view s, std::string_view set) {
    const auto b = s.find_first_not_of(set);
    // Without this exit a text made up only of bytes from the set would pass npos to substr, which
    // throws. Past it, the last search must find a byte too.
    if (b == std::string_view::npos) return s.substr(0, 0);
    return s.substr(b, s.find_last_not_of(set) - b + 1);
}

std::string_view trim_ascii(std::string_view s) { return trim_chars(s, kAsciiWhiteSpace); }

std::string_view trim_space_tab(std::string_view s) { return trim_chars(s, " \t"); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // Bytes of multi-byte UTF-8 characters are 0x80 or above, so none of them can fall in A-Z.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lo(a[i]) != lo(b[i])) return false;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        const std::size_t n = utf8_step(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    std::size_t bad = 0;
    return utf8_step(s, i, bad);
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0, bad = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        const std::size_t step = utf8_step(s, i, bad);
        // Either step or bad is at least 1, so the loop moves on at every turn; an ill-formed unit
        // of several bytes counts as one character.
        i += step ? step : bad;
    }
    return s.substr(0, i);
}

std::string utf8_lossy(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) return std::string(s);
    std::string out;
    out.reserve(s.size() + 2);
    // The ASCII start already scanned is copied in one piece, and decoding goes on from the first
    // byte at or above 0x80.
    out.append(s, 0, i);
    std::size_t bad = 0;
    while (i < s.size()) {
        const std::size_t n = utf8_step(s, i, bad);
        if (n == 0) {
            // These three bytes are U+FFFD in UTF-8.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

std::string sql_placeholders(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
    return s;
}

std::string join_with(std::span<const std::string> items, char sep) {
    std::string k;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) k += sep;
        k += items[i];
    }
    return k;
}

// The caller must pass a scalar value: a surrogate would come out as three bytes that valid_utf8
// refuses. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string normalize_path_for_compare(std::string_view path) {
    std::string slashed(path);
    // Slashes are unified first so that the prefix and the trailing separators need testing in one
    // form only: "\\?\C:\Photos\" becomes "c:/photos". A path of slashes alone ends up empty.
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string out = unicode_lower(slashed);
    if (out.starts_with("//?/")) out.erase(0, 4);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace quillo_core::taxonomy
