// The naming policy of every keyword the system writes.
//
// The policy travels as one short text, the names-language spec: a body
// (a cascade of language codes such as "fr>de>en", a strict cascade ending
// in "!", "kw:<code>" for one language, or "kw:latin" for scientific names
// only), optionally followed by a leaf-format suffix ("+latin-leaf" or
// "+latin-leaf-past"). `KeywordLang` is the parsed view of the body;
// `KeywordDetail` says how much of the rank lineage is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/guarded.h"

namespace quillo_core::keywords {

inline constexpr std::string_view kLatinLeaf = "+latin-leaf";
inline constexpr std::string_view kLatinLeafPast = "+latin-leaf-past";
inline constexpr std::string_view kDefaultRoot = "Quillo Tree Of Life";

class KeywordLang {
public:
    enum class Kind : std::uint8_t { Cascade, Strict, Single, Latin };

    // Never fails: any text that is no other shape is a cascade.
    static KeywordLang parse(std::string_view spec);

    Kind kind() const { return kind_; }
    // The cascade text (Cascade, Strict), the code (Single), empty (Latin).
    const std::string& text() const { return text_; }

    // The codes names are looked up in, in order, neither de-duplicated nor
    // case-folded; empty pieces of a cascade are dropped.
    std::vector<std::string> cascade() const;
    // The language the names are written in; none for scientific names.
    std::optional<std::string> name_code() const;
    // Whether a missing name may be replaced by the English one.
    bool english_fallback() const;

    bool operator==(const KeywordLang&) const = default;

private:
    KeywordLang(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// Full: the whole rank lineage; Simple: group label, order and family.
class KeywordDetail {
public:
    enum Value : std::uint8_t { Full = 0, Simple = 1 };
    constexpr KeywordDetail(Value v = Full) : v_(v) {}  // NOLINT(google-explicit-constructor)
    constexpr operator Value() const { return v_; }     // NOLINT(google-explicit-constructor)

    // "simple" in any ASCII case, untrimmed, is Simple; anything else Full.
    static KeywordDetail from_setting(std::string_view setting);

private:
    Value v_;
};

// The cascade text of the naming languages: trimmed, lower-cased, empty
// codes and repeats dropped, joined with ">".
std::string names_spec(const std::vector<std::string>& codes);
// The language text with its trailing "!"s replaced by exactly one when strict, by
// none otherwise; a blank spec stays blank.
std::string strict_names_spec(std::string_view spec, bool strict);
// "kw:latin" for the keyword language "latin", the names text when the
// keyword language is blank, else "kw:" and the language lower-cased.
std::string keyword_lang_spec(std::string_view keyword_language, std::string_view names);
// The language text with its leaf-format suffix set from the format text
// ("common_latin" gives "+latin-leaf") or, failing that, from whether the
// scientific-name leaf was ever used ("+latin-leaf-past").
std::string with_leaf_format(std::string_view spec, std::string_view format, bool used_before);

// The server's copies of the naming settings, each behind its own lock.
struct NamingMirrors {
    Guarded<std::string> name_language{std::string("en")};
    Guarded<std::vector<std::string>> name_languages;
    Guarded<bool> name_strict{true};
    Guarded<std::string> keyword_language;
    Guarded<std::string> keyword_detail{std::string("extended")};
    Guarded<bool> keyword_leaf_format_used{false};
    Guarded<std::string> keyword_root_node{std::string(kDefaultRoot)};
};

// `names_spec` of the naming language followed by the further languages.
std::string names_lang(const NamingMirrors& m);
// The names-language spec of written keywords, rebuilt from the mirrors on
// every call; each mirror is read under its own lock, one at a time.
std::string keyword_lang(const NamingMirrors& m);
// The lineage detail of the keyword-detail mirror.
KeywordDetail keyword_detail(const NamingMirrors& m);

}  // namespace quillo_core::keywords
