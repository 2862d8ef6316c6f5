// The table text of Lightroom Classic's preferences; what Lua itself reads
// from the written form is the oracle for the escapes.
#include "core/lightroom/pref_table.h"

#include <fstream>

#include "support/test_support.h"

namespace {

namespace lr = quillo_core::lrcat;
using Entries = std::vector<std::string>;

// An entry runs from the first [" on a line to the next "] after it, and at most one entry is
// taken from each line. A lone quote does not end it, so ["a"b"] gives a"b, and a "] that stands
// before the opening mark is passed over. The text comes back as written, with escapes left
// undecoded and duplicates kept.
TEST(PrefTable, ReadsTheTextBetweenTheFirstMarksOfEachLine) {
    struct Case {
        const char* name;
        std::string text;
        Entries entries;
    };
    const std::vector<Case> cases = {
        {"written form", "t = {\n\t[\"a\"] = true,\n\t[\"/b/c\"] = true,\n}", {"a", "/b/c"}},
        {"carriage returns", "t = {\r\n\t[\"a\"] = true,\r\n}\r\n", {"a"}},
        {"duplicates kept in order", "[\"z\"]\n[\"a\"]\n[\"z\"]", {"z", "a", "z"}},
        {"first pair of a line only", "[\"a\"] = true, [\"b\"] = true,", {"a"}},
        {"no closing mark", "\t[\"a\" = true,\n[\"b\"]", {"b"}},
        {"closing mark before the opening one", "\"] x [\"y\"]", {"y"}},
        {"empty entry", "[\"\"] = true,", {""}},
        {"quote inside", "[\"a\"b\"] = true,", {"a\"b"}},
        {"escapes kept as bytes", "[\"C:\\\\x\\034\"] = true,", {"C:\\\\x\\034"}},
        {"nothing", "", {}},
        {"single brackets only", "t = { [a] = true }", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(lr::parse_pref_table(c.text), c.entries) << c.name;
}

// The closing brace is the last byte, with no newline after it. Repeated entries are written again
// rather than merged, in the order given.
TEST(PrefTable, WritesOneLinePerEntryAndNothingAfterTheBrace) {
    EXPECT_EQ(lr::format_pref_table({}), "t = {\n}");
    EXPECT_EQ(lr::format_pref_table({"a", "a", "/x y"}),
              "t = {\n\t[\"a\"] = true,\n\t[\"a\"] = true,\n\t[\"/x y\"] = true,\n}");
}

TEST(PrefTable, AnEscapedEntryLoadsInLuaAsItsTextAndReadsBackWhole) {
    quillo_test::TempDir tmp;
    // Unescaped, the second entry would close itself at "] and start a line of its own that sets
    // another key. The last one puts digits right after a quote: Lua reads up to three digits
    // after a backslash, so a shorter decimal escape there would swallow them.
    const std::vector<std::string> raw = {"/Users/a/Modules/Quillo.lrplugin", "/x/\"]\n\t[\"evil\"] = false --",
                                          "back\\slash\"quote\r\nend\\", "digits after a quote \"123"};
    Entries escaped;
    for (const auto& r : raw) escaped.push_back(lr::lua_escape_pref_entry(r));
    const std::string text = lr::format_pref_table(escaped);
    EXPECT_EQ(lr::parse_pref_table(text), escaped);

    // Both streams are temporaries, closed at the end of their statement, so the files are
    // complete before Lua starts. Binary mode keeps the \r\n inside an entry as it is.
    std::ofstream(tmp / "table.lua", std::ios::binary) << text;
    std::ofstream(tmp / "dump.lua") << R"LUA(
dofile(arg[1])
local keys = {}
for k, v in pairs(t) do
  assert(v == true)
  keys[#keys + 1] = k
end
table.sort(keys)
for _, k in ipairs(keys) do
  io.write((k:gsub('.', function(c) return string.format('%02x', c:byte()) end)), '\n')
end
)LUA";
    const auto out = quillo_test::command_output({"lua5.4", (tmp / "dump.lua").string(), (tmp / "table.lua").string()});
    ASSERT_TRUE(out) << "lua5.4 could not load the table";
    // Lua's pairs has no fixed order, so both sides sort before comparing. The script prints each
    // key as hex on its own line, because a key may itself hold a newline.
    std::vector<std::string> sorted = raw;
    std::sort(sorted.begin(), sorted.end());
    std::string expected;
    for (const auto& k : sorted) {
        for (unsigned char c : k) expected += fmt::format("{:02x}", c);
        expected += '\n';
    }
    EXPECT_EQ(*out, expected);
}

}  // namespace
