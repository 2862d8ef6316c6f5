// The menu's language and reference source, held in memory only: a new
// process starts in English with no source until the interface reports
// them again.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace quillo_tauri::shell::app_menu {

// The six codes the menu and the native notices exist in.
inline constexpr std::string_view kLangs[] = {"en", "fr", "de", "es", "it", "ja"};

// One-way flag: the interface has reported its language. Read without the
// menu state's lock by the notice threads.
extern std::atomic<bool> LANG_KNOWN;

// Any language tag to one of the six codes: trimmed, the part before the
// first "_" or "-", ASCII lower-cased; "fr", "de", "es", "it", "ja" stay,
// everything else is "en".
std::string_view normalize_lang(std::string_view tag);

// The stored menu language ("en" at start).
std::string_view current_lang();
// Stores the normalised tag and sets LANG_KNOWN; true when the code changed.
bool remember_lang(std::string_view tag);

std::optional<std::string> current_ref_source();
void remember_ref_source(std::string_view source);

}  // namespace quillo_tauri::shell::app_menu
