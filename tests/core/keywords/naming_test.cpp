/*
 * Checks the text form of the naming language: how a spec is parsed, how the builders put one
 * together from settings, and how the mirrored settings combine into the final spec. A spec is a
 * list of languages joined by ">", with an optional trailing "!" for strict, or a "kw:" prefix for
 * one keyword language or scientific names. A suffix for the leaf format may follow. Builders and
 * parser must agree on this form, since the builders' output is what the parser reads.
 */
#include <gtest/gtest.h>

#include "core/keywords/naming.h"

namespace {

using namespace quillo_core::keywords;
using Kind = KeywordLang::Kind;
using V = std::vector<std::string>;

TEST(KeywordLangParse, ShapesOfTheSpec) {
    struct Case {
        const char* spec;
        Kind kind;
        const char* text;
        V cascade;
        std::optional<std::string> code;
        bool english;
    };
    // The leaf suffix comes off first, then the kind is decided. A cascade falls back to English
    // even when it does not list it; a strict list or a single language does so only if it names
    // English itself, as "en-GB" and "eng" do. Only one "!" is removed, so "fr!!" leaves "fr!",
    // and after "kw:" the mark is ordinary text. Empty pieces between ">" are skipped in the
    // cascade but remain in the text.
    const Case cases[] = {
        {"fr>en!", Kind::Strict, "fr>en", {"fr", "en"}, "fr", true},
        {"fr>de!", Kind::Strict, "fr>de", {"fr", "de"}, "fr", false},
        {"  fr > en-GB ! ", Kind::Strict, "fr > en-GB", {"fr", "en-GB"}, "fr", true},
        {"fr>  >de", Kind::Cascade, "fr>  >de", {"fr", "de"}, "fr", true},
        {"fr>de", Kind::Cascade, "fr>de", {"fr", "de"}, "fr", true},
        {"kw:LATIN", Kind::Latin, "", {}, std::nullopt, false},
        {"kw:latin+latin-leaf", Kind::Latin, "", {}, std::nullopt, false},
        {"kw:latin +latin-leaf-past", Kind::Latin, "", {}, std::nullopt, false},
        // The prefix is case-sensitive, and "kw:latinx" is one language.
        {"KW:latin", Kind::Cascade, "KW:latin", {"KW:latin"}, "KW:latin", true},
        {"kw:latinx", Kind::Single, "latinx", {"latinx"}, "latinx", false},
        {"kw:en-GB", Kind::Single, "en-GB", {"en-GB"}, "en-GB", true},
        {"kw:eng", Kind::Single, "eng", {"eng"}, "eng", true},
        {"kw:fr!", Kind::Single, "fr!", {"fr!"}, "fr!", false},
        {"kw:", Kind::Single, "", {""}, "", false},
        {"fr!!", Kind::Strict, "fr!", {"fr!"}, "fr!", false},
        {"de+latin-leaf", Kind::Cascade, "de", {"de"}, "de", true},
        {"", Kind::Cascade, "", {}, "", true},
        {"!", Kind::Strict, "", {}, "", false},
        // A suffix without its leading "+" is part of the body.
        {"enlatin-leaf", Kind::Cascade, "enlatin-leaf", {"enlatin-leaf"}, "enlatin-leaf", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        auto l = KeywordLang::parse(c.spec);
        EXPECT_EQ(l.kind(), c.kind);
        EXPECT_EQ(l.text(), c.text);
        EXPECT_EQ(l.cascade(), c.cascade);
        EXPECT_EQ(l.name_code(), c.code);
        EXPECT_EQ(l.english_fallback(), c.english);
    }
}

TEST(KeywordSpecBuilders, WithLeafFormat) {
    struct Case {
        const char* spec;
        const char* format;
        bool used;
        const char* out;
    };
    // Any old suffix is replaced. "common_latin", trimmed and in any case, gives "+latin-leaf"
    // whatever the flag says. With another format the flag decides: true leaves
    // "+latin-leaf-past", false leaves no suffix.
    const Case cases[] = {
        {"en+latin-leaf", "", true, "en+latin-leaf-past"},
        {"en", "  Common_Latin ", false, "en+latin-leaf"},
        {"en", "common_latin", true, "en+latin-leaf"},
        {"en+latin-leaf-past", "", false, "en"},
        {"en+latin-leaf-past", "common_latin", false, "en+latin-leaf"},
        // The remainder is not trimmed again, and only one suffix goes.
        {" fr +latin-leaf ", "", false, "fr "},
        {"fr+latin-leaf+latin-leaf", "", false, "fr+latin-leaf"},
        {"kw:latin", "other", false, "kw:latin"},
        {"", "", true, "+latin-leaf-past"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.spec) + " / " + c.format);
        EXPECT_EQ(with_leaf_format(c.spec, c.format, c.used), c.out);
    }
}

TEST(KeywordSpecBuilders, NamesStrictAndKeywordLanguage) {
    // Names are trimmed and lower-cased before duplicates are dropped, and the first occurrence
    // sets the order.
    EXPECT_EQ(names_spec({"en", " FR ", "en", "de"}), "en>fr>de");
    EXPECT_EQ(names_spec({"ÉN", "én"}), "én");
    EXPECT_EQ(names_spec({" ", ""}), "");
    EXPECT_EQ(KeywordLang::parse(names_spec({" ", ""})).cascade(), V{});

    // Not strict removes all trailing marks; strict leaves "fr!!" as "fr!". An empty list gets no
    // mark, because "!" would parse as strict without English, while "" still falls back to it.
    EXPECT_EQ(strict_names_spec("fr!!", false), "fr");
    EXPECT_EQ(strict_names_spec(" fr>de ", true), "fr>de!");
    EXPECT_EQ(strict_names_spec("fr!!", true), "fr!");
    EXPECT_EQ(strict_names_spec("", true), "");
    EXPECT_EQ(strict_names_spec("!!", true), "");

    // A blank keyword language hands over to the names spec unchanged, strict mark included.
    // Anything else replaces that spec entirely.
    EXPECT_EQ(keyword_lang_spec(" LaTiN ", "fr>de!"), "kw:latin");
    EXPECT_EQ(keyword_lang_spec("  ", "fr>de!"), "fr>de!");
    EXPECT_EQ(keyword_lang_spec(" EN-gb ", "fr"), "kw:en-gb");
    EXPECT_EQ(keyword_lang_spec("ÉS", "fr"), "kw:és");

    EXPECT_EQ(KeywordDetail::from_setting("SIMPLE"), KeywordDetail::Simple);
    // Case is ignored but spaces are not, and an unrecognised value means Full.
    EXPECT_EQ(KeywordDetail::from_setting(" simple"), KeywordDetail::Full);
    EXPECT_EQ(KeywordDetail::from_setting("extended"), KeywordDetail::Full);
}

TEST(KeywordLangOfMirrors, FollowsEveryNamingSetting) {
    // The settings build up from step to step, so each expected spec depends on the calls before
    // it.
    NamingMirrors m;
    EXPECT_EQ(keyword_lang(m), "en!");
    m.name_language.set("fr");
    m.name_languages.set({"de", "FR", " "});
    // The main language leads the list. "FR" repeats it and the blank entry names nothing, so only
    // "de" is added.
    EXPECT_EQ(keyword_lang(m), "fr>de!");
    m.name_strict.set(false);
    EXPECT_EQ(keyword_lang(m), "fr>de");
    m.keyword_language.set("EN");
    // From here on the keyword language wins, and the names list and strictness no longer show in
    // the spec.
    EXPECT_EQ(keyword_lang(m), "kw:en");
    m.keyword_language.set("latin");
    m.keyword_leaf_format_used.set(true);
    EXPECT_EQ(keyword_lang(m), "kw:latin+latin-leaf-past");
    EXPECT_EQ(keyword_detail(m), KeywordDetail::Full);
    m.keyword_detail.set("Simple");
    EXPECT_EQ(keyword_detail(m), KeywordDetail::Simple);
}

}  // namespace
