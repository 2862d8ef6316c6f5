// Unicode text rules shared by the taxonomy reads: full case mapping and
// white-space trimming (ICU), so names in every script compare alike.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::taxonomy {

// Full Unicode lower-casing (root locale).
// "?,?,?" for n bound values of an IN list.
std::string sql_placeholders(std::size_t n);
// The items joined with one separator character.
std::string join_with(std::span<const std::string> items, char sep);

std::string unicode_lower(std::string_view s);
// Full Unicode upper-casing (root locale): ß gives SS.
std::string unicode_upper(std::string_view s);
// Removes Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s);
// Splits on runs of Unicode white space; no empty words.
std::vector<std::string_view> split_unicode_ws(std::string_view s);
// The first code point of `s` as its own UTF-8 text (empty for "").
std::string_view first_char(std::string_view s);
// True when `s` holds Unicode white space anywhere.
bool has_unicode_ws(std::string_view s);
// True when the first code point is an upper-case letter.
bool first_is_upper(std::string_view s);

}  // namespace quillo_core::taxonomy
