/*
 * Compares the second words of two names after lower-casing them, first by their opening four
 * characters and then by edit distance. Both tests work on decoded characters, so an accented
 * letter counts as one.
 */
#include <algorithm>
#include <vector>

#include "core/text/text.h"
#include "core/thesaurus/name_lookup.h"

namespace quillo_core::thesaurus {

namespace {

// The second word of a name, or none.
std::optional<std::string_view> second_word(std::string_view s) {
    auto words = taxonomy::split_unicode_ws(s);
    if (words.size() < 2) return std::nullopt;
    return words[1];
}

// Code points of UTF-8 text; a byte that starts no well-formed sequence
// counts as one character of its own.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // The top bits of the first byte give the sequence length; 0 marks a byte that cannot
        // start one.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size() || !taxonomy::valid_utf8(s.substr(i, len))) {
            out.push_back(b);
            ++i;
            continue;
        }
        // Keeps the payload bits of the first byte; each further byte adds six. C3 A9 gives 3,
        // then 3 * 64 + 41 = 233, the letter é.
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::size_t levenshtein(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
    // One row of the distance table is enough, as each cell needs only its left, upper and
    // diagonal neighbours.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before being overwritten, because it is the diagonal of the next column.
            std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

}  // namespace

bool same_epithet(std::string_view a, std::string_view b) {
    auto ea = second_word(a);
    auto eb = second_word(b);
    if (!ea || !eb) return false;
    auto ca = code_points(taxonomy::unicode_lower(*ea));
    auto cb = code_points(taxonomy::unicode_lower(*eb));
    // The size checks keep the comparison within both words. "caeruleus" and "caerulea" match
    // here; "alba" and "albus" match below with two edits.
    if (ca.size() >= 4 && cb.size() >= 4 && std::equal(ca.begin(), ca.begin() + 4, cb.begin())) return true;
    return levenshtein(ca, cb) <= 2;
}

}  // namespace quillo_core::thesaurus
