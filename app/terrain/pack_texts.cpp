// The download's readings of what the pack server says: the pack's size
// from the response head and the digest from its ".sha256" text. Kept apart
// from the transfer so that a fuzz target can build them alone.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/terrain/pack_download.h"

namespace quillo_terrain {
namespace {

bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
    return true;
}

}  // namespace

std::optional<std::uint64_t> total_from(const quillo_tauri::server::ResponseHead& head, std::uint64_t offset) {
    if (head.content_range && visible_ascii(*head.content_range)) {
        const std::string& v = *head.content_range;
        std::string_view t = std::string_view(v).substr(v.rfind('/') == std::string::npos ? 0 : v.rfind('/') + 1);
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        if (t.empty()) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n))
                return std::nullopt;
        }
        return n;
    }
    // A length that passes 2^64 with the offset names no real file.
    std::uint64_t total = 0;
    if (head.content_length && !__builtin_add_overflow(offset, *head.content_length, &total)) return total;
    return std::nullopt;
}

std::optional<std::string> parse_sha256(std::string_view text) {
    // The first word, words being split on Unicode whitespace: the ASCII
    // spaces, and the multi-byte spaces as UTF-8 (NBSP, U+1680, U+2000–200A,
    // U+2028/2029, U+202F, U+205F, U+3000, U+0085).
    auto space_at = [&](std::size_t i) -> std::size_t {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
        auto rest = text.substr(i);
        for (std::string_view s : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                   "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"})
            if (rest.starts_with(s)) return s.size();
        if (rest.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
            static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8a)
            return 3;
        return 0;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = space_at(i);
        if (n == 0) break;
        i += n;
    }
    std::size_t j = i;
    while (j < text.size() && space_at(j) == 0) ++j;
    std::string word(text.substr(i, j - i));
    if (word.size() != 64) return std::nullopt;
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return word;
}

}  // namespace quillo_terrain
