#include "core/photos/apple_journal_text.h"

#include <gtest/gtest.h>

namespace {

using namespace quillo_core::apple_photos;
using Ids = std::vector<std::string>;

TEST(AppleJournalText, SuspectsOfAJournalThatDidNotEnd) {
    struct Case {
        const char* name;
        std::string journal;
        Ids suspects;
    } cases[] = {
        // b never finished; a is named by the last line, so it is one too.
        {"unfinished and last named", "S a\nS b\nD a\n", {"b", "a"}},
        // One S of a is still open: the last-named rule adds nothing.
        {"twice started once done", "S a\nS a\nD a\n", {"a"}},
        {"empty", "", {}},
        {"only newlines", "\n\n", {}},
        {"started only", "S a\n", {"a"}},
        // Workers interleave: the pairs need not be next to each other.
        {"interleaved workers", "S a\nS b\nS c\nD b\nD a\nS d\nD d\n", {"c", "d"}},
        {"D without S names the photo", "S a\nD a\nD b\n", {"b"}},
        {"other tags only name", "S a\nX b\n", {"a", "b"}},
        {"tag is compared whole", "SS a\nS b\nDD b\n", {"b"}},
        {"line without space skipped", "S a\nD a\nS\n", {"a"}},
        // A last line cut short after its space names what was written.
        {"cut inside the identifier", "S abc\nD abc\nS ab", {"ab"}},
        {"cut right after the space", "S a\nD a\nS ", {"a"}},
        {"identifier keeps its spaces", "S a b\n", {"a b"}},
        {"carriage returns", "S a\r\nD a\r\nS b\r\n", {"b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(journal_ended(c.journal));
        EXPECT_EQ(journal_suspects(c.journal), c.suspects);
    }
}

TEST(AppleJournalText, AnEndLineAnywhereMeansTheScanEnded) {
    for (const std::string journal : {"S a\nD a\nE\n", "E", "S a\n  E \nS b\n", "S a\nE\r\n"}) {
        SCOPED_TRACE(journal);
        EXPECT_TRUE(journal_ended(journal));
    }
    for (const std::string journal : {"S a\n", "S E\n", "EE\n", "E x\n", ""}) {
        SCOPED_TRACE(journal);
        EXPECT_FALSE(journal_ended(journal));
    }
}

TEST(AppleJournalText, PoisonListReadingAndWriting) {
    struct Case {
        const char* name;
        std::string text;
        std::set<std::string> ids;
    } cases[] = {
        {"crlf, blank and padded lines", "x\r\n\n  y  \n", {"x", "y"}},
        {"no final newline", "a\nb", {"a", "b"}},
        {"duplicates", "b\na\nb\n", {"a", "b"}},
        {"tabs and blanks only", "\t\n   \n", {}},
        {"empty", "", {}},
        {"identifiers with slashes", "ABC-1/L0/001\n", {"ABC-1/L0/001"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_poison_list(c.text), c.ids);
    }
    // Written sorted by bytes, one per line, each with its newline.
    EXPECT_EQ(format_poison_list({"b", "B", "a/1", "a"}), "B\na\na/1\nb\n");
    EXPECT_EQ(format_poison_list({}), "");
}

}  // namespace
