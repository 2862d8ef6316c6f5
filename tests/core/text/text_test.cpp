/*
 * Checks the byte-level text helpers for trimming, case mapping, hex digits, comparison and UTF-8.
 * Most cases sit on a boundary: the neighbours of a character range, the first or last valid code
 * point, or a sequence cut short. Non-ASCII text is spelled as bytes, so the expected results do
 * not depend on the encoding of the source. The ASCII helpers must leave bytes from 0x80 up alone,
 * and the Unicode ones must cope with ill-formed input.
 */
#include "core/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace text = quillo_core::taxonomy;

namespace {

// U+00A0 no-break space, U+3000 ideographic space, U+2029 paragraph
// separator, U+202F narrow no-break space, U+0085 next line, U+200B zero
// width space (not white space).
constexpr std::string_view kNbsp = "\xC2\xA0";
constexpr std::string_view kIdeoSpace = "\xE3\x80\x80";

// One input with the result of each of the three trims, so that a change in one set of white space
// shows up against the other two.
struct TrimCase {
    const char* name;
    std::string in;
    std::string ascii;       // trim_ascii
    std::string unicode;     // trim_unicode
    std::string space_tab;   // trim_space_tab
};

TEST(Text, TrimFormsKeepTheirOwnWhiteSpace) {
    const std::string nbsp(kNbsp), ideo(kIdeoSpace);
    // Literals such as "\xE2\x80\x8B" "a" are split because a hex escape takes in every hex digit
    // that follows, and "a" is one. Strings holding NUL are given a length, since the constructor
    // would otherwise stop at the first NUL. Trimming stops at the first byte or character outside
    // the set, so ill-formed bytes stay and protect what lies behind them.
    const std::vector<TrimCase> cases = {
        {"empty", "", "", "", ""},
        {"nothing to trim", "a b", "a b", "a b", "a b"},
        {"inner white space stays", " a \t b ", "a \t b", "a \t b", "a \t b"},
        {"only spaces", "   ", "", "", ""},
        {"every ASCII white space", " \t\n\v\f\r", "", "", "\n\v\f\r"},
        {"line ends around a word", "\r\nword\n", "word", "word", "\r\nword\n"},
        {"vertical tab and form feed", "\v\fx\f\v", "x", "x", "\v\fx\f\v"},
        {"tabs", "\tx\t", "x", "x", "x"},
        {"no-break space is not ASCII white space", nbsp + "x" + nbsp, nbsp + "x" + nbsp, "x",
         nbsp + "x" + nbsp},
        {"ASCII stops at the first non-ASCII byte", " " + nbsp + " x ", nbsp + " x", "x", nbsp + " x"},
        {"ideographic space", ideo + "x" + ideo, ideo + "x" + ideo, "x", ideo + "x" + ideo},
        {"all Unicode white space", nbsp + ideo + "\xE2\x80\xA9 \xC2\x85", nbsp + ideo + "\xE2\x80\xA9 \xC2\x85", "",
         nbsp + ideo + "\xE2\x80\xA9 \xC2\x85"},
        {"mixed Unicode white space", "\xC2\xA0\t Red\xE3\x80\x80\xE2\x80\xAF\n",
         "\xC2\xA0\t Red\xE3\x80\x80\xE2\x80\xAF", "Red", "\xC2\xA0\t Red\xE3\x80\x80\xE2\x80\xAF\n"},
        {"paragraph separator between spaces", " \xE2\x80\xA9 ", "\xE2\x80\xA9", "", "\xE2\x80\xA9"},
        {"zero width space is not white space", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a",
         "\xE2\x80\x8B" "a"},
        {"truncated sequence stays", "\xE2\x80", "\xE2\x80", "\xE2\x80", "\xE2\x80"},
        {"ill-formed byte before a space stays", " \xFF ", "\xFF", "\xFF", "\xFF"},
        {"overlong space is not white space", "\xC0\xA0x", "\xC0\xA0x", "\xC0\xA0x", "\xC0\xA0x"},
        {"white space at one end only", "x" + nbsp, "x" + nbsp, "x", "x" + nbsp},
        {"a word between ASCII white space", "\tword ", "word", "word", "word"},
        {"unit separator is not white space", "\x1Fx\x1F", "\x1Fx\x1F", "\x1Fx\x1F", "\x1Fx\x1F"},
        {"NUL is not white space", std::string("\0x\0", 3), std::string("\0x\0", 3), std::string("\0x\0", 3),
         std::string("\0x\0", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim_ascii(c.in), c.ascii) << c.name;
        EXPECT_EQ(text::trim_unicode(c.in), c.unicode) << c.name;
        EXPECT_EQ(text::trim_space_tab(c.in), c.space_tab) << c.name;
    }
}

TEST(Text, TrimCharsRemovesOnlyTheSet) {
    struct Case {
        const char* name;
        std::string_view in, set, want;
    };
    // The set replaces the usual white space instead of adding to it: an empty set leaves even
    // spaces. In the last case the leading form feed is not in the set, so the line end behind it
    // stays too, while the trailing tab goes.
    const std::vector<Case> cases = {
        {"empty", "", "/", ""},
        {"slashes both ends", "//a/b//", "/", "a/b"},
        {"only the set", "////", "/", ""},
        {"empty set trims nothing", " a ", "", " a "},
        {"XML white space keeps form feed", "\f\r\n a\t", " \t\r\n", "\f\r\n a"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim_chars(c.in, c.set), c.want) << c.name;
}

TEST(Text, TrimmedViewLiesInsideTheInput) {
    const std::string s = "  abc  ";
    // The braced list compiles only if the three functions return the same type.
    for (auto trimmed : {text::trim_ascii(s), text::trim_unicode(s), text::trim_space_tab(s)}) {
        // The result points into the caller's buffer, so it must not outlive the string it was cut
        // from.
        EXPECT_EQ(trimmed.data(), s.data() + 2);
        EXPECT_EQ(trimmed.size(), 3u);
    }
}

TEST(Text, AsciiCaseTouchesOnlyAsciiLetters) {
    struct Case {
        const char* name;
        std::string in, lower, upper;
    };
    // "@", "[", "`" and "{" are the direct neighbours of the two letter ranges and catch a bound
    // that is off by one. The high bytes would be letters in Latin-1, so a locale-dependent
    // mapping could change them.
    const std::vector<Case> cases = {
        {"empty", "", "", ""},
        {"letters", "MiXeD", "mixed", "MIXED"},
        {"around the letter range", "@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
        {"digits and punctuation", "Jpeg-2000.Raw", "jpeg-2000.raw", "JPEG-2000.RAW"},
        {"non-ASCII bytes untouched", "\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},
        {"high bytes untouched", "\xC0\xDA\xE0\xFA", "\xC0\xDA\xE0\xFA", "\xC0\xDA\xE0\xFA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::ascii_lower(c.in), c.lower) << c.name;
        EXPECT_EQ(text::ascii_upper(c.in), c.upper) << c.name;
    }
}

TEST(Text, UnicodeCaseUsesFullMappings) {
    struct Case {
        const char* name;
        std::string in, lower, upper;
    };
    // A full mapping may change the number of characters, so the result cannot be written over the
    // input in place: "ß" becomes "SS", and "İ" becomes "i" plus the combining dot U+0307, three
    // bytes from two. The capital sigma starts its word, so it lowers to the ordinary "σ".
    const std::vector<Case> cases = {
        {"empty", "", "", ""},
        {"ASCII", "Red Fox 2", "red fox 2", "RED FOX 2"},
        {"accented", "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
        {"sharp s grows", "stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},
        {"dotted capital I keeps its dot", "\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},
        {"Greek", "\xCE\xA3\xCE\xBF", "\xCF\x83\xCE\xBF", "\xCE\xA3\xCE\x9F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::unicode_lower(c.in), c.lower) << c.name;
        EXPECT_EQ(text::unicode_upper(c.in), c.upper) << c.name;
    }
}

TEST(Text, HexDigit) {
    struct Case {
        char c;
        int want;
    };
    // "/" and ":" enclose the digits, "@" comes just before "A", and "g" and "G" just after the
    // last hex letters. Since 0 is a valid digit, failure is −1 and callers must test for a
    // negative value, not for zero.
    const std::vector<Case> cases = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                     {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {' ', -1}};
    for (const auto& c : cases) EXPECT_EQ(text::hex_digit(c.c), c.want) << c.c;
}

TEST(Text, IequalsAsciiFoldsOnlyAsciiLetters) {
    struct Case {
        const char* name;
        std::string_view a, b;
        bool want;
    };
    // Each pair of "@" and "`", "[" and "{", and the last bytes of "É" and "é" (0x89 and 0xA9)
    // differs only in bit 0x20, the one that separates upper from lower case. Ignoring that bit
    // without checking for a letter would make them equal.
    const std::vector<Case> cases = {
        {"both empty", "", "", true},
        {"same", "lrcat", "lrcat", true},
        {"case differs", "LrCat", "lRcAT", true},
        {"lengths differ", "jpg", "jpeg", false},
        {"prefix only", "gzip", "gzi", false},
        {"letters differ", "gzip", "gzjp", false},
        {"@ and ` are not letters", "@", "`", false},
        {"[ and { are not letters", "[", "{", false},
        {"non-ASCII letters are not folded", "\xC3\x89", "\xC3\xA9", false},
        {"non-ASCII bytes equal", "\xC3\xA9X", "\xC3\xA9x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::iequals_ascii(c.a, c.b), c.want) << c.name;
        // The swapped call checks that the order of the arguments does not matter, above all when
        // one text is a prefix of the other.
        EXPECT_EQ(text::iequals_ascii(c.b, c.a), c.want) << c.name << " (swapped)";
    }
}

TEST(Text, Utf8Validation) {
    struct Case {
        std::string text;
        bool want;
    };
    // The second byte has a narrower range after some leads: ED allows only up to 9F, which keeps
    // out the surrogates, and F4 only up to 8F, which ends at U+10FFFF. C0, C1 and F5 to FF cannot
    // begin a character at all.
    const std::vector<Case> cases = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x90\xA6", true},
        {"\xF4\x8F\xBF\xBF", true},             // U+10FFFF
        {"\xEF\xBF\xBF", true},                 // U+FFFF is a character
        {std::string("a\0b", 3), true},         // NUL is a character
        {"\xC3", false},                         // truncated
        {"\xE2\x82", false},                     // truncated
        {"\xC0\xAF", false},                     // overlong
        {"\xC1\xBF", false},                     // overlong
        {"\xE0\x80\xAF", false},                 // overlong
        {"\xF0\x80\x80\xAF", false},             // overlong
        {"\xED\xA0\x80", false},                 // surrogate
        {"\xED\x9F\xBF", true},                  // U+D7FF, just below the surrogates
        {"\xF4\x90\x80\x80", false},             // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\x80", false},                         // lone continuation
        {"\xE2\x82\x41", false},                 // bad continuation
        {"ok\xC3\xA9\xC3", false},               // truncated at the end
    };
    // PrintToString escapes the bytes, so a failure message stays readable for ill-formed text.
    for (const Case& c : cases) EXPECT_EQ(text::valid_utf8(c.text), c.want) << testing::PrintToString(c.text);
}

TEST(Text, Utf8LossyReplacesEachMaximalIllFormedSubpart) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string in, want;
    };
    // A subpart is the longest start of a valid sequence. F0 9F 90 could still have become a
    // character, so it gives one replacement. ED cannot be followed by A0, so ED A0 80 breaks into
    // three single bytes and gives three. The byte that ends a subpart is read again: the 0x41
    // after E2 82 survives as "A".
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"well-formed text unchanged", "a\xC3\xA9\xF0\x9F\x90\xA6", "a\xC3\xA9\xF0\x9F\x90\xA6"},
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"two continuations are two subparts", "\x80\x80", r + r},
        {"truncated three-byte sequence is one", "\xE2\x82z", r + "z"},
        {"truncated at the end", "a\xF0\x9F\x90", "a" + r},
        {"surrogate lead gives three", "\xED\xA0\x80", r + r + r},
        {"overlong gives two", "\xC0\xAF", r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"bad continuation keeps the next byte", "\xE2\x82\x41", r + "A"},
        {"invalid lead byte", "\xFFx", r + "x"},
    };
    for (const auto& c : cases) {
        const std::string got = text::utf8_lossy(c.in);
        EXPECT_EQ(got, c.want) << c.name;
        // Whatever the input, the output must itself be valid, so later steps can rely on it.
        EXPECT_TRUE(text::valid_utf8(got)) << c.name;
    }
}

TEST(Text, Utf8PrefixCountsCharactersNotBytes) {
    struct Case {
        const char* name;
        std::string in;
        std::size_t n;
        std::string want;
    };
    // Cutting "ééé" after 2 bytes would leave one character; counting characters gives four bytes.
    // Ill-formed bytes are counted and copied as they are, not replaced, so the result is only as
    // valid as the input. A count beyond the end returns the whole text.
    const std::vector<Case> cases = {
        {"shorter text whole", "ab", 5, "ab"},
        {"ascii cut", "abcdef", 3, "abc"},
        {"two-byte characters stay whole", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
        {"a four-byte character is one", "\xF0\x9F\x90\xA6x", 1, "\xF0\x9F\x90\xA6"},
        {"zero", "abc", 0, ""},
        {"an ill-formed byte counts as one", "\x80" "ab", 2, "\x80" "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::utf8_prefix(c.in, c.n), c.want) << c.name;
}

}  // namespace
