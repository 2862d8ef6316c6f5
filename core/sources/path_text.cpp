#include "core/sources/path_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace quillo_core::path_text {

namespace {

// The private range that stands for raw bytes 0x80..0xFF: U+10FF80..U+10FFFF,
// encoded F4 8F BE/BF xx.
constexpr char32_t kRawBase = 0x10FF00;

// The length of the valid UTF-8 sequence at `s[i]` and its code point; 0 when
// the bytes there are not one.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // Lead byte: the sequence length, its payload bits and the smallest
    // code point that length may carry (shorter forms are overlong).
    std::size_t n = 0;
    char32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

void append_utf8(std::string& out, char32_t cp) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

bool stands_for_raw(char32_t cp) { return cp >= kRawBase + 0x80 && cp <= kRawBase + 0xFF; }

bool all_ascii(std::string_view s) {
    unsigned char any = 0;
    for (const char c : s) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

}  // namespace

std::string path_text(std::string_view bytes) {
    // Most names are ASCII, which reads the same in both forms.
    if (all_ascii(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_at(bytes, i, cp);
        if (n != 0 && !stands_for_raw(cp)) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        // A byte that is not UTF-8 -- or a character of the private range
        // itself, written byte by byte so that reading it back is exact.
        const std::size_t raw = n == 0 ? 1 : n;
        for (std::size_t k = 0; k < raw; ++k)
            append_utf8(out, kRawBase + static_cast<unsigned char>(bytes[i + k]));
        i += raw;
    }
    return out;
}

std::string path_bytes(std::string_view text) {
    if (all_ascii(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_at(text, i, cp);
        if (n == 0) {
            out.push_back(text[i++]);
        } else {
            if (stands_for_raw(cp)) out.push_back(static_cast<char>(cp - kRawBase));
            else out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {

std::string refusal_text(std::string_view field, char32_t cp, std::size_t at) {
    return fmt::format("{}: a path may not hold a control character (U+{:04X} at byte {})", field,
                       static_cast<std::uint32_t>(cp), at);
}

}  // namespace

std::optional<std::string> nul_refusal(std::string_view field, std::string_view text) {
    const std::size_t at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    return refusal_text(field, 0, at);
}

std::optional<std::string> control_char_refusal(std::string_view field, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        if (c < 0x20 || c == 0x7F) cp = c;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            cp = static_cast<unsigned char>(text[i + 1]);
        else continue;
        return refusal_text(field, cp, i);
    }
    return std::nullopt;
}

}  // namespace quillo_core::path_text
