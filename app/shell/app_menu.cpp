#include "app/shell/app_menu.h"

#include <mutex>

#include "core/text/text.h"

namespace quillo_tauri::shell::app_menu {

std::atomic<bool> LANG_KNOWN{false};

namespace {

struct MenuState {
    std::string_view lang = "en";  // always one of kLangs
    std::optional<std::string> ref_source;
};

std::mutex& state_mu() {
    static std::mutex mu;
    return mu;
}

MenuState& MENU_STATE() {
    static MenuState s;
    return s;
}

}  // namespace

std::string_view normalize_lang(std::string_view tag) {
    const std::string_view trimmed = quillo_core::taxonomy::trim_unicode(tag);
    std::string_view head = trimmed;
    if (auto cut = head.find_first_of("_-"); cut != std::string_view::npos) head = head.substr(0, cut);
    if (head.size() != 2) return "en";
    const std::string low = quillo_core::taxonomy::ascii_lower(head);
    for (std::string_view code : kLangs)
        if (code == low) return code;
    return "en";
}

std::string_view current_lang() {
    std::lock_guard lk(state_mu());
    return MENU_STATE().lang;
}

bool remember_lang(std::string_view tag) {
    const std::string_view code = normalize_lang(tag);
    std::lock_guard lk(state_mu());
    LANG_KNOWN.store(true);
    const bool changed = MENU_STATE().lang != code;
    MENU_STATE().lang = code;
    return changed;
}

std::optional<std::string> current_ref_source() {
    std::lock_guard lk(state_mu());
    return MENU_STATE().ref_source;
}

void remember_ref_source(std::string_view source) {
    std::lock_guard lk(state_mu());
    MENU_STATE().ref_source = std::string(source);
}

}  // namespace quillo_tauri::shell::app_menu
