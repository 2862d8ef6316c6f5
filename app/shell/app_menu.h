// The menu's language and reference source, held in memory only: a new
// process starts in English with no source until the interface reports
// them again.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/platform/desktop_windows.h"

namespace quillo_tauri::platform {
class WindowCommands;
}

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

// The application's name in the menu's labels.
inline constexpr std::string_view kAppName = "Quillo";

// What the About panel shows: the name, the version, the copyright of the
// build and its publisher as the only author; the other fields stay empty.
platform::AboutMetadata about_metadata();

// The 35 labels of one language, in the order of `Row`; "{app}" and
// "{source}" are placeholders.
inline constexpr std::size_t kRows = 35;
using MenuLabels = std::array<std::string_view, kRows>;
enum Row : std::size_t {
    About, Settings, CheckForUpdates, Services, Hide, HideOthers, ShowAll, Quit, File, CloseWindow, Edit, Undo, Redo,
    Cut, Copy, Paste, SelectAll, DeselectAll, View, EnterFullScreen, MakeTextBigger, MakeTextSmaller,
    MakeTextNormalSize, GetInfoAgain, GetInfoAgainWithSource, GetInfo, Window, TaxonomyExplorer, ThesaurusManager,
    Minimize, Zoom, Help, WhatsNew, Documentation, TermsOfService,
};
// The rows' names ("About", "Get Info Again with source", …).
std::string_view row_name(std::size_t row);

// The label set of the tag's language (English for any other language).
const MenuLabels& labels(std::string_view tag);

// The "Get Info Again" label: the plain row without a source, else the
// row with the source's display name ("gbif" GBIF, "ebird" eBird,
// "inaturalist" iNaturalist, anything else Wikipedia).
std::string get_info_again_text(std::string_view tag, const std::optional<std::string>& source);

// The whole menu bar in the tag's language.
std::expected<platform::MenuBar, std::string> build_menu(std::string_view tag, const std::optional<std::string>& source);

// Stores the language and, when it changed or no menu is set yet, sets the
// menu rebuilt in it (with the stored source); failures are logged.
void set_menu_language(platform::DesktopWindows& app, std::string_view lang);

// The graphics-acceleration notice (title, body) in the tag's language;
// `switched` for a switch made while identification was running.
std::pair<std::string, std::string> gpu_notice(std::string_view tag, bool switched);

// Registers "set_menu_language".
void register_menu_commands(platform::WindowCommands& commands, std::shared_ptr<platform::DesktopWindows> app);

}  // namespace quillo_tauri::shell::app_menu
