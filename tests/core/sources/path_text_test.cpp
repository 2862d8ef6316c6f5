/*
 * Checks the reversible conversion of raw path bytes into valid UTF-8 text, and the refusal of
 * paths that hold control characters. path_text and path_bytes are tested as a pair: whatever
 * bytes go in, the text must be valid and must convert back to exactly those bytes.
 */
#include "core/sources/path_text.h"

#include <string>

#include <gtest/gtest.h>

#include "core/text/text.h"

using namespace quillo_core::path_text;
using quillo_core::taxonomy::valid_utf8;

namespace {

TEST(PathText, TextFormIsUtf8AndGivesTheExactBytesBack) {
    struct Case {
        const char* name;
        std::string bytes;
        bool unchanged;  // the text form is the bytes themselves
    };
    const Case cases[] = {
        {"ascii", "/photos/IMG_1.jpg", true},
        {"utf-8", "/photos/\u00E9t\u00E9/\U0001F426.jpg", true},
        {"empty", "", true},
        {"latin-1", "/photos/photo_\xE9t\xE9.jpg", false},
        {"lone continuation", "a\x80z", false},
        {"truncated sequence", "a\xC3", false},
        {"overlong slash", "a\xC0\xAF", false},
        {"surrogate", "a\xED\xA0\x80z", false},
        {"every high byte", [] {
             // All 128 values from 0x80 to 0xFF in one string, so no single byte can lack a text
             // form.
             std::string s;
             for (int b = 0x80; b <= 0xFF; ++b) s.push_back(static_cast<char>(b));
             return s;
         }(), false},
        // A name that really holds a character of the range standing for raw
        // bytes is written byte by byte, so it too reads back exactly.
        {"private range character", "x\U0010FF80\U0010FFFFy", false},
        {"private range neighbour", "x\U0010FF7Fy", true},
    };
    for (const Case& c : cases) {
        const std::string text = path_text(c.bytes);
        EXPECT_TRUE(valid_utf8(text)) << c.name;
        EXPECT_EQ(path_bytes(text), c.bytes) << c.name;
        EXPECT_EQ(text == c.bytes, c.unchanged) << c.name;
    }
    // Distinct byte names never share a text form.
    EXPECT_NE(path_text("\xE9"), path_text("\u00E9"));
    // The four bytes are the UTF-8 encoding of U+10FF80. A name that really holds this character
    // must not get the same text as the raw byte 0x80.
    EXPECT_NE(path_text("\xF4\x8F\xBE\x80"), path_text("\x80"));
}

TEST(PathText, ControlCharactersAreRefusedWithTheirPlace) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    // Places are byte offsets, and a character of several bytes is reported at its first: U+0085
    // takes two bytes and is found at byte 1. The explicit length of 4 keeps the null character
    // from ending the string early.
    const Case cases[] = {
        {"/photos/a b/\u00E9.jpg", std::nullopt},
        {"", std::nullopt},
        {std::string("/a\0b", 4), "path: a path may not hold a control character (U+0000 at byte 2)"},
        {"/a\n", "path: a path may not hold a control character (U+000A at byte 2)"},
        {"\x1f", "path: a path may not hold a control character (U+001F at byte 0)"},
        {"/a\x7f", "path: a path may not hold a control character (U+007F at byte 2)"},
        {"/\u0085", "path: a path may not hold a control character (U+0085 at byte 1)"},
        {"/\u00A0", std::nullopt},  // no-break space: printable
    };
    for (const Case& c : cases) EXPECT_EQ(control_char_refusal("path", c.text), c.want) << c.text;
}

}  // namespace
