/*
 * Routes a picked menu identifier through a chain of tests, from a table of plain events to the
 * items that need a payload or act here. The first match ends the handling. Start-up installs this
 * routing on the application and then builds and sets the menu, logging a failure instead of
 * passing it on.
 */
#include "app/shell/menu_events.h"

#include <fmt/format.h>

#include "app/platform/desktop_windows.h"
#include "app/platform/launcher.h"
#include "app/shell/app_menu.h"
#include "app/platform/window_shell.h"
#include "core/support/applog.h"

namespace quillo_tauri::shell {

namespace {

struct Plain {
    std::string_view id, event;
};
// Items whose event carries a null payload; an item that needs data or a condition is handled in
// on_menu_event instead.
constexpr Plain kPlain[] = {
    {"open_settings", "menu-open-settings"},
    {"undo_app", "menu-undo"},
    {"redo_app", "menu-redo"},
    {"select_all_grid", "menu-select-all"},
    {"deselect_all_grid", "menu-deselect-all"},
    {"taxonomy_explorer", "menu-open-taxonomy-explorer"},
    {"thesaurus_manager", "menu-open-thesaurus-manager"},
    {"documentation", "menu-open-documentation"},
};

void emit(const MenuEventContext& ctx, std::string_view event, const nlohmann::json& payload) {
    if (ctx.shell != nullptr) ctx.shell->emit_event(event, payload);
}

}  // namespace

void on_menu_event(const MenuEventContext& ctx, std::string_view id) {
    for (const auto& p : kPlain)
        if (p.id == id) return emit(ctx, p.event, nullptr);
    // One event serves the three items, and the identifier itself is the payload that tells them
    // apart.
    if (id == "text_bigger" || id == "text_smaller" || id == "text_normal")
        return emit(ctx, "menu-text-size", std::string(id));
    if (id.starts_with("ref_src_")) {
        // The prefix "ref_src_" is 8 characters long, so "ref_src_gbif" leaves "gbif". A source
        // outside the four is dropped without an event.
        const std::string_view source = id.substr(8);
        if (source == "wikipedia" || source == "inaturalist" || source == "ebird" || source == "gbif")
            emit(ctx, "menu-open-reference-source", std::string(source));
        return;
    }
    if (id == "check_updates") {
        if (ctx.check_updates) ctx.check_updates();
        return;
    }
    if (id == "whats_new") {
        if (ctx.open_whats_new) ctx.open_whats_new();
        return;
    }
    if (id == "ref_again") {
        // Tries three things in order: reopen the last address, else bring an existing reference
        // window forward, else ask the page to open one. A failure to reopen is only logged and
        // does not fall through to the others.
        const auto last = ctx.sharing.last_ref_url ? ctx.sharing.last_ref_url->get() : std::nullopt;
        if (last) {
            if (auto done = open_ref_window(ctx.sharing, *last, std::string("Reference"), std::nullopt, std::nullopt); !done)
                quillo_core::applog::write_stderr(fmt::format("[quillo] ref_again: {}\n", done.error()));
        } else if (ctx.sharing.windows && ctx.sharing.windows->has_window("reference")) {
            ctx.sharing.windows->show_and_focus("reference");
        } else {
            emit(ctx, "menu-open-reference", nullptr);
        }
        return;
    }
    if (id == "terms") {
        if (!ctx.sharing.launcher) return;
        if (auto done = open_local_target(*ctx.sharing.launcher, ctx.terms_url); !done)
            quillo_core::applog::write_stderr(fmt::format("[quillo] terms: {}\n", done.error()));
    }
}

void install_app_menu(platform::DesktopWindows& app, MenuEventContext ctx) {
    // The handler takes ownership of the context, so `ctx` must not be used in the rest of this
    // function.
    app.on_menu_item([ctx = std::move(ctx)](std::string_view id) { on_menu_event(ctx, id); });
    const std::string lang(app_menu::current_lang());
    auto menu = app_menu::build_menu(lang, app_menu::current_ref_source());
    if (!menu) {
        quillo_core::applog::write_stderr(fmt::format("[quillo] menu ({}): build failed: {}\n", lang, menu.error()));
        return;
    }
    // A value here is the error text; an empty result means the menu was set.
    if (auto failed = app.set_menu(std::move(*menu)))
        quillo_core::applog::write_stderr(fmt::format("[quillo] menu ({}): {}\n", lang, *failed));
}

}  // namespace quillo_tauri::shell
