/*
 * Reduces country names to folded keys and uses the keys to find a canonical name and code.
 * NameTable parses the alias text into three maps, and the free functions query the table compiled
 * into the program. Alias lines and looked-up names go through the same fold, which is what lets
 * them meet, so a change to it affects both sides. The two normalize functions read stored pairs
 * from the images table, ask canonical what each should become and write back what it returns.
 */
#include "core/places/country_names.h"

#include <mutex>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "core/db/duckdb.h"
#include "core/places/bundled_tables.h"
#include "core/text/text.h"

namespace quillo_core::country_names {
namespace {

// The accented Latin letters folded to their base letter; everything else
// (æ, ß, ł, đ, other scripts) keeps its identity.
char32_t strip_accent(char32_t c) {
    // The cases hold lower-case letters only, because fold lower-cases each character first: "É"
    // arrives as "é" and leaves as "e".
    switch (c) {
        case U'à': case U'á': case U'â': case U'ã': case U'ä': case U'å': case U'ā': return U'a';
        case U'ç': case U'ć': case U'č': return U'c';
        case U'è': case U'é': case U'ê': case U'ë': case U'ē': case U'ě': return U'e';
        case U'ì': case U'í': case U'î': case U'ï': case U'ī': return U'i';
        case U'ñ': case U'ń': return U'n';
        case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': case U'ø': case U'ō': return U'o';
        case U'ù': case U'ú': case U'û': case U'ü': case U'ū': return U'u';
        case U'ý': case U'ÿ': return U'y';
        case U'ś': case U'š': return U's';
        case U'ź': case U'ż': case U'ž': return U'z';
        // The typographic apostrophe becomes the ASCII one, so both spellings of "Côte d'Ivoire"
        // give the key "cote d'ivoire".
        case U'\u2019': return U'\'';
        default: return c;
    }
}

std::vector<char32_t> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    char buf[4];
    std::int32_t len = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, static_cast<UChar32>(c), err);
    if (!err) out.append(buf, static_cast<std::size_t>(len));
}

// Full (possibly multi-character) lower-case mapping of one character,
// without context, as the root locale defines it.
void lower_full(char32_t c, std::vector<char32_t>& out) {
    out.clear();
    if (c < 0x80) {
        out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
        return;
    }
    // ICU lower-cases UTF-16, where a character beyond U+FFFF takes two units, hence the round
    // trip. One character may come back as several: "İ" gives "i" plus a combining dot.
    UChar src[2];
    std::int32_t slen = 0;
    UBool err = false;
    U16_APPEND(src, slen, 2, static_cast<UChar32>(c), err);
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t dlen = u_strToLower(dst, 8, src, slen, "", &status);
    if (err || U_FAILURE(status) || dlen > 8) {
        out.push_back(c);
        return;
    }
    for (std::int32_t i = 0; i < dlen;) {
        UChar32 d;
        U16_NEXT(dst, i, dlen, d);
        out.push_back(static_cast<char32_t>(d));
    }
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace

std::string fold(std::string_view text) {
    auto chars = decode_utf8(text);
    // With both ends trimmed first, a text of nothing but white space gives an empty key, which
    // the lookups treat as no name.
    std::size_t b = 0, e = chars.size();
    while (b < e && is_space(chars[b])) ++b;
    while (e > b && is_space(chars[e - 1])) --e;
    std::string out;
    out.reserve(text.size());
    std::vector<char32_t> lowered;
    for (std::size_t i = b; i < e; ++i) {
        lower_full(chars[i], lowered);
        for (char32_t c : lowered) {
            if (is_space(c)) {
                if (out.empty() || out.back() != ' ') out.push_back(' ');
                continue;
            }
            append_utf8(out, strip_accent(c));
        }
    }
    return out;
}

NameTable NameTable::from_text(std::string_view text) {
    NameTable t;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with('#')) continue;
        std::string_view f[3];
        std::size_t n = 0;
        while (n < 3) {
            const auto tab = line.find('\t');
            // The third field ends at the next tab, so further columns are ignored; a line with
            // fewer than three fields, a blank one included, is skipped below without an error.
            f[n++] = line.substr(0, tab);
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
        if (n < 3) continue;
        const std::string code(f[0]);
        // The first line of a code settles its canonical name; later lines only add aliases. The
        // canonical name itself is found only if a line also lists it as an alias.
        t.canonical_by_code_.try_emplace(code, std::string(f[1]));
        auto key = fold(f[2]);
        // This insert copies the key, so it must come before the move below.
        t.aliases_by_code_[code].insert(key);
        auto [it, inserted] = t.code_by_alias_.try_emplace(std::move(key), code);
        // An alias claimed by two codes is emptied but stays in the map, so a third line cannot
        // claim it again. It still counts under each code in aliases_by_code_, which lets
        // canonical accept it when a code is given.
        if (!inserted && it->second && *it->second != code) it->second.reset();
    }
    return t;
}

const NameTable& NameTable::bundled() {
    static const NameTable table = from_text(geo::country_aliases_table());
    return table;
}

std::optional<CountryName> NameTable::resolve_name(std::string_view name) const {
    const auto key = fold(name);
    if (key.empty()) return std::nullopt;
    const auto it = code_by_alias_.find(key);
    if (it == code_by_alias_.end() || !it->second) return std::nullopt;
    const auto c = canonical_by_code_.find(*it->second);
    if (c == canonical_by_code_.end()) return std::nullopt;
    return CountryName{c->second, *it->second};
}

std::optional<CountryName> NameTable::canonical(std::string_view name, std::optional<std::string_view> code) const {
    const auto key = fold(name);
    if (key.empty()) return std::nullopt;
    std::optional<std::string> given;
    // A blank code counts as none; otherwise " fr" is looked up as "FR", so the table's codes have
    // to be upper-case to match.
    if (code && !taxonomy::trim_ascii(*code).empty()) given = taxonomy::ascii_upper(taxonomy::trim_ascii(*code));
    std::string resolved;
    if (given) {
        // A name that is not one of the given code's names is left alone:
        // the code wins over a guess from the name.
        const auto a = aliases_by_code_.find(*given);
        if (a == aliases_by_code_.end() || !a->second.contains(key)) return std::nullopt;
        resolved = *given;
    } else {
        const auto it = code_by_alias_.find(key);
        if (it == code_by_alias_.end() || !it->second) return std::nullopt;
        resolved = *it->second;
    }
    const auto c = canonical_by_code_.find(resolved);
    if (c == canonical_by_code_.end()) return std::nullopt;
    // This compares the raw name, not the key: if the table names FR "France", then "france" with
    // FR is still corrected while "France" with FR needs no change. Without a code the pair is
    // returned even for a correct name, so that the code gets filled in.
    if (c->second == name && given && *given == resolved) return std::nullopt;
    return CountryName{c->second, resolved};
}

std::optional<CountryName> resolve_name(std::string_view name) { return NameTable::bundled().resolve_name(name); }

std::optional<CountryName> canonical(std::string_view name, std::optional<std::string_view> code) {
    return NameTable::bundled().canonical(name, code);
}

std::int64_t normalize_all(db::Connection& conn) {
    // Distinct pairs mean one lookup and at most one UPDATE per spelling, however many photos
    // share it. A null code is read as blank here and in the UPDATE's WHERE; otherwise rows
    // without a code would not match.
    auto res = conn.query("SELECT DISTINCT country, COALESCE(country_code, '') FROM images "
                          "WHERE nullif(trim(country), '') IS NOT NULL");
    if (!res) return 0;
    auto rows = res->rows();
    if (!rows) return 0;
    std::int64_t total = 0;
    for (const auto& r : *rows) {
        const auto country = r.str(0);
        const auto code = r.str(1);
        const auto c = canonical(country, code.empty() ? std::nullopt : std::optional<std::string_view>(code));
        if (!c) continue;
        const auto n = conn.execute(
            "UPDATE images SET country = ?, country_code = ? WHERE country = ? AND COALESCE(country_code, '') = ?",
            db::params(c->name, c->code, country, code));
        if (n) total += *n;
    }
    return total;
}

std::int64_t normalize_photo(db::Connection& conn, std::int64_t image_id) {
    auto row = conn.query_row("SELECT country, country_code FROM images WHERE id = ? AND country IS NOT NULL",
                              db::params(image_id));
    // A failed query and a missing row both end here. A blank country passes, but it folds to an
    // empty key and canonical returns nothing.
    if (!row || !*row) return 0;
    const auto country = (*row)->str(0);
    const auto code = (*row)->opt_str(1);
    const auto c = canonical(country, code ? std::optional<std::string_view>(*code) : std::nullopt);
    if (!c) return 0;
    const auto n = conn.execute("UPDATE images SET country = ?, country_code = ? WHERE id = ?",
                                db::params(c->name, c->code, image_id));
    return n ? *n : 0;
}

}  // namespace quillo_core::country_names
