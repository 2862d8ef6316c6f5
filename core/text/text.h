// Text rules shared across the system, so that every caller trims, folds
// case and checks UTF-8 alike: full Unicode case mapping and white space
// (ICU), and the byte-wise ASCII forms used where a format or a protocol
// defines its white space or case in ASCII terms.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::taxonomy {

// "?,?,?" for n bound values of an IN list.
std::string sql_placeholders(std::size_t n);
// The items joined with one separator character.
std::string join_with(std::span<const std::string> items, char sep);

// --- Unicode ----------------------------------------------------------------

// Full Unicode lower-casing (root locale).
std::string unicode_lower(std::string_view s);
// Full Unicode upper-casing (root locale): ß gives SS.
std::string unicode_upper(std::string_view s);
// Removes Unicode white space (the White_Space property: ASCII white space,
// U+0085, U+00A0, U+3000, ...) at both ends; ill-formed bytes are kept.
std::string_view trim_unicode(std::string_view s);
// Splits on runs of Unicode white space; no empty words.
std::vector<std::string_view> split_unicode_ws(std::string_view s);
// The first code point of `s` as its own UTF-8 text (empty for "").
std::string_view first_char(std::string_view s);
// True when `s` holds Unicode white space anywhere.
bool has_unicode_ws(std::string_view s);
// True when the first code point is an upper-case letter.
bool first_is_upper(std::string_view s);

// --- ASCII (byte-wise; bytes of other characters are left alone) -----------

// Removes every byte found in `set` at both ends.
std::string_view trim_chars(std::string_view s, std::string_view set);
// Removes ASCII white space at both ends: space, \t, \n, \v, \f and \r (what
// isspace accepts in the C locale). A no-break space (C2 A0) stays.
std::string_view trim_ascii(std::string_view s);
// Removes spaces and tabs only at both ends: the optional white space
// around HTTP header fields and parameters.
std::string_view trim_space_tab(std::string_view s);
// A-Z mapped to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view s);
// a-z mapped to A-Z; every other byte unchanged.
std::string ascii_upper(std::string_view s);
// Equal once A-Z are folded to a-z.
bool iequals_ascii(std::string_view a, std::string_view b);
// The value of a hexadecimal digit (either case), or -1.
int hex_digit(char c);

// --- UTF-8 --------------------------------------------------------------------

// Well-formed UTF-8: no overlong forms, surrogates, values past U+10FFFF,
// stray continuation bytes or truncated sequences.
bool valid_utf8(std::string_view s);
// The length of the well-formed UTF-8 sequence that starts at byte `i` (1
// for an ASCII byte), or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// The first `n` characters (code points) of the text, all of it when it is
// shorter; never cut inside a character. An ill-formed byte counts as one.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);
// The text with every maximal ill-formed subsequence replaced by one U+FFFD
// (the replacement rule Unicode recommends).
std::string utf8_lossy(std::string_view s);

// --- Paths ----------------------------------------------------------------------

// A path text in the form two spellings of one file share: every backslash
// becomes "/", the text is lower-cased (Unicode), a leading "//?/" goes and
// so do all trailing "/".
std::string normalize_path_for_compare(std::string_view path);

}  // namespace quillo_core::taxonomy
