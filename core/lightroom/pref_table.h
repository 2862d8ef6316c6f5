// The text form of the tables Lightroom Classic keeps in its preference
// file (a Lua table in one string value), read and written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::lrcat {

// The entries of a table text, in order, duplicates kept: in each line the
// text between the first `["` and the first `"]` after it. Lines without
// both marks are ignored.
std::vector<std::string> parse_pref_table(std::string_view text);
// "t = {", one line `\t["entry"] = true,` per entry, then "}". Entries are
// written with their bytes as they are.
std::string format_pref_table(const std::vector<std::string>& entries);
// An entry that comes from outside Lightroom's own tables, written so that
// it stays one Lua string that reads back as the same text and that the
// table reader above sees whole: backslash, double quote, line feed and
// carriage return become Lua escapes (the quote as \034, so no `"]` can
// appear inside the entry).
std::string lua_escape_pref_entry(std::string_view text);

}  // namespace quillo_core::lrcat
