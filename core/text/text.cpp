#include "core/text/text.h"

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
    return c < 0 ? 0xFFFD : c;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
    bool ascii_upper = false;
    for (unsigned char ch : s) {
        if (ch >= 0x80) { ascii_upper = true; break; }
        if (ch >= 'A' && ch <= 'Z') ascii_upper = true;
    }
    if (!ascii_upper) return std::string(s);
    std::string out;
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
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t j = start;
        if (!u_isUWhiteSpace(next_cp(s, j))) break;
        start = j;
    }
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

}  // namespace quillo_core::taxonomy
