/*
 * Turns the naming settings into one spec text and reads such a text back. On the way out, the
 * languages are joined into a cascade, the strict mark is added, a set keyword language replaces
 * the result, and the leaf-format suffix goes on last. Parsing undoes this from the outside in, so
 * the suffix has to be the very end of the text and "!" the end of what remains. The parsed object
 * then answers which codes to look up, which language is written and whether English may fill a
 * gap.
 */
#include "core/keywords/naming.h"

#include <algorithm>

#include "core/text/text.h"

namespace quillo_core::keywords {

namespace {

using taxonomy::trim_unicode;

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The language text trimmed, without its leaf-format suffix (the remainder is not
// trimmed again). The longer suffix is tested first: it ends in neither.
std::string_view strip_leaf_format(std::string_view spec) {
    // Trimmed first because both suffix tests look at the exact end of the text; one trailing
    // space would hide the suffix and leave it in the body.
    spec = trim_unicode(spec);
    if (ends_with(spec, kLatinLeafPast)) return spec.substr(0, spec.size() - kLatinLeafPast.size());
    if (ends_with(spec, kLatinLeaf)) return spec.substr(0, spec.size() - kLatinLeaf.size());
    return spec;
}

// Tests only the first two letters, so "en", "EN" and "en-GB" all count as English.
bool begins_with_en(std::string_view code) {
    return code.size() >= 2 && (code[0] == 'e' || code[0] == 'E') && (code[1] == 'n' || code[1] == 'N');
}

}  // namespace

// The suffix comes off before the body is classified: " fr>de!+latin-leaf " becomes "fr>de!", then
// Strict with the text "fr>de". "kw:" is tested before "!", so a "!" after that prefix stays in
// the code.
KeywordLang KeywordLang::parse(std::string_view spec) {
    std::string_view body = trim_unicode(strip_leaf_format(spec));
    if (body.size() >= 3 && body.substr(0, 3) == "kw:") {
        // 8 is the length of "kw:" (3) plus "latin" (5). The prefix must be lower-case, while
        // "latin" matches in any ASCII case.
        if (body.size() == 8 && taxonomy::iequals_ascii(body.substr(3), "latin")) return {Kind::Latin, {}};
        return {Kind::Single, std::string(body.substr(3))};
    }
    if (!body.empty() && body.back() == '!')
        return {Kind::Strict, std::string(trim_unicode(body.substr(0, body.size() - 1)))};
    return {Kind::Cascade, std::string(body)};
}

std::vector<std::string> KeywordLang::cascade() const {
    std::vector<std::string> out;
    switch (kind_) {
    case Kind::Latin: break;
    case Kind::Single: out.push_back(text_); break;
    case Kind::Cascade:
    case Kind::Strict: {
        std::string_view rest = text_;
        while (true) {
            std::size_t gt = rest.find('>');
            // Without a further ">", `gt` is npos and the piece is the whole rest, so the last
            // code is taken before the loop ends: "fr> >en" gives "fr" and "en".
            std::string_view piece = trim_unicode(rest.substr(0, gt));
            if (!piece.empty()) out.emplace_back(piece);
            if (gt == std::string_view::npos) break;
            rest.remove_prefix(gt + 1);
        }
        break;
    }
    }
    return out;
}

// Only Latin gives none. A blank cascade gives an empty code, so callers must not take a value to
// mean a usable language.
std::optional<std::string> KeywordLang::name_code() const {
    switch (kind_) {
    case Kind::Latin: return std::nullopt;
    case Kind::Single: return text_;
    case Kind::Cascade:
    case Kind::Strict: break;
    }
    std::string_view t = text_;
    return std::string(trim_unicode(t.substr(0, t.find('>'))));
}

// A plain cascade accepts English even when it is not listed; a strict one only when it is:
// "fr>en!" gives true, "fr>de!" false.
bool KeywordLang::english_fallback() const {
    switch (kind_) {
    case Kind::Cascade: return true;
    case Kind::Latin: return false;
    case Kind::Single: return begins_with_en(text_);
    case Kind::Strict: break;
    }
    for (const auto& code : cascade())
        if (begins_with_en(code)) return true;
    return false;
}

KeywordDetail KeywordDetail::from_setting(std::string_view setting) {
    return taxonomy::iequals_ascii(setting, "simple") ? Simple : Full;
}

std::string names_spec(const std::vector<std::string>& codes) {
    std::vector<std::string> kept;
    for (const auto& c : codes) {
        std::string code = taxonomy::unicode_lower(trim_unicode(c));
        // Compared after trimming and lower-casing, and the first occurrence keeps its place: "
        // FR", "en", "fr" gives "fr>en".
        if (code.empty() || std::find(kept.begin(), kept.end(), code) != kept.end()) continue;
        kept.push_back(std::move(code));
    }
    return taxonomy::join_with(kept, '>');
}

std::string strict_names_spec(std::string_view spec, bool strict) {
    spec = trim_unicode(spec);
    while (!spec.empty() && spec.back() == '!') spec.remove_suffix(1);
    if (spec.empty()) return {};
    std::string out(spec);
    if (strict) out += '!';
    return out;
}

std::string keyword_lang_spec(std::string_view keyword_language, std::string_view names) {
    std::string_view lang = trim_unicode(keyword_language);
    if (taxonomy::iequals_ascii(lang, "latin")) return "kw:latin";
    if (lang.empty()) return std::string(names);
    return "kw:" + taxonomy::unicode_lower(lang);
}

// Any suffix already present is removed first, so applying this repeatedly never stacks suffixes.
// The format text wins over `used_before`.
std::string with_leaf_format(std::string_view spec, std::string_view format, bool used_before) {
    std::string out(strip_leaf_format(spec));
    if (taxonomy::iequals_ascii(trim_unicode(format), "common_latin"))
        out += kLatinLeaf;
    else if (used_before)
        out += kLatinLeafPast;
    return out;
}

std::string names_lang(const NamingMirrors& m) {
    std::vector<std::string> codes{m.name_language.get()};
    auto more = m.name_languages.get();
    codes.insert(codes.end(), more.begin(), more.end());
    return names_spec(codes);
}

std::string keyword_lang(const NamingMirrors& m) {
    std::string keyword_language = m.keyword_language.get();
    std::string names = names_lang(m);
    // The mark is added before the keyword language is considered, so a set keyword language drops
    // it along with the names. With names "fr" and "en", strict, no keyword language and the leaf
    // format used before, the result is "fr>en!+latin-leaf-past".
    names = strict_names_spec(names, m.name_strict.get());
    bool used = m.keyword_leaf_format_used.get();
    return with_leaf_format(keyword_lang_spec(keyword_language, names), "", used);
}

KeywordDetail keyword_detail(const NamingMirrors& m) { return KeywordDetail::from_setting(m.keyword_detail.get()); }

}  // namespace quillo_core::keywords
