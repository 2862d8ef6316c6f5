// What a picked menu item does: most become a window event for the
// interface ("menu-…"); a few act here (the update check, the reference
// panel again, What's New, the terms page).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/shell/sharing.h"

namespace quillo_tauri::shell {

struct MenuEventContext {
    // Where the events go (the main window's page).
    platform::WindowShell* shell = nullptr;
    // The reference panel, the launcher and the last reference address.
    SharingContext sharing;
    // The interactive update check; unset while there is no updater.
    std::function<void()> check_updates;
    // Opens or brings forward the What's New window; unset: nothing.
    std::function<void()> open_whats_new;
    // The terms-of-service page (configuration).
    std::string terms_url;
};

// Handles the item with this identifier; unknown identifiers do nothing.
void on_menu_event(const MenuEventContext& ctx, std::string_view id);

// Sets the start-up menu bar on the application (the current language and
// reference source: English and none in a fresh process) and hands every
// picked item to `on_menu_event`. A menu that cannot be built or set is
// logged; the handler is registered either way.
void install_app_menu(platform::DesktopWindows& app, MenuEventContext ctx);

}  // namespace quillo_tauri::shell
