// The user's system language as an index into the six languages of the
// native texts: 0 "en", 1 "fr", 2 "de", 3 "es", 4 "it", 5 "ja".
#pragma once

#include <optional>
#include <string_view>

namespace quillo_tauri::shell {

// From the locale environment, in the order the C library consults it for
// messages: the first entry of LANGUAGE, then LC_ALL, LC_MESSAGES, LANG.
// The first two letters decide; any other language, "C", "POSIX" or an
// empty environment give 0.
int ui_lang();

// The same decision for given variable values (tests, and callers that
// already read them); unset variables are nothing.
int ui_lang_from(std::optional<std::string_view> language, std::optional<std::string_view> lc_all,
                 std::optional<std::string_view> lc_messages, std::optional<std::string_view> lang);

}  // namespace quillo_tauri::shell
