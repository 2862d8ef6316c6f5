/*
 * Plays the part of a window shell purely in memory: calls that would change windows, subtitle or
 * menu update fields that the getters hand back as copies. One non-recursive mutex guards that
 * state, so the launcher and the menu handler are called only after it is released. The fail
 * setters plant error texts that later calls return in place of doing their work.
 */
#include "app/platform/desktop_windows.h"

#include <fmt/format.h>

#include "app/platform/launcher.h"
#include "core/support/applog.h"

namespace quillo_tauri::platform {

HeadlessDesktopWindows::HeadlessDesktopWindows(std::shared_ptr<Launcher> launcher) : launcher_(std::move(launcher)) {}

bool HeadlessDesktopWindows::has_window(std::string_view label) const {
    std::lock_guard lk(mu_);
    return windows_.find(label) != windows_.end();
}

std::optional<std::string> HeadlessDesktopWindows::create_window(const WebWindowSpec& spec) {
    std::lock_guard lk(mu_);
    // The planted failure comes before the duplicate check, so it is used up even by a call whose
    // label is already taken.
    if (create_error_) {
        auto e = std::move(create_error_);
        // Moving from an optional leaves it engaged with a moved-from string. Without the reset,
        // later creations would keep failing.
        create_error_.reset();
        return e;
    }
    // Without this check emplace would silently keep the old window while the caller was told that
    // a new one exists.
    if (windows_.find(spec.label) != windows_.end()) return "a window labelled " + spec.label + " already exists";
    Window w;
    w.spec = spec;
    // The current page is held apart from the spec: navigate changes this copy, and spec.url keeps
    // the address the window was created with.
    w.url = spec.url;
    w.visible = true;
    w.focused = true;
    windows_.emplace(spec.label, std::move(w));
    return std::nullopt;
}

std::optional<std::string> HeadlessDesktopWindows::navigate(std::string_view label, std::string_view url) {
    std::lock_guard lk(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return "no window labelled " + std::string(label);
    it->second.url = std::string(url);
    return std::nullopt;
}

void HeadlessDesktopWindows::show_and_focus(std::string_view label) {
    std::lock_guard lk(mu_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.visible = it->second.focused = true;
}

std::optional<std::string> HeadlessDesktopWindows::make_panel(std::string_view label, bool hide_on_deactivate) {
    std::lock_guard lk(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return "no window labelled " + std::string(label);
    // Returned as a copy, so unlike the creation error it stays in force until fail_panels is
    // given nullopt. An unknown label is reported first.
    if (panel_error_) return panel_error_;
    it->second.panel = true;
    it->second.hide_on_deactivate = hide_on_deactivate;
    return std::nullopt;
}

void HeadlessDesktopWindows::set_hide_on_deactivate(std::string_view label, bool hide) {
    std::lock_guard lk(mu_);
    // Has no effect on a window that make_panel has not converted yet; make_panel sets its own
    // value when it does.
    if (auto it = windows_.find(label); it != windows_.end() && it->second.panel) it->second.hide_on_deactivate = hide;
}

void HeadlessDesktopWindows::set_main_subtitle(std::string_view subtitle) {
    std::lock_guard lk(mu_);
    subtitle_ = std::string(subtitle);
}

void HeadlessDesktopWindows::present_share_sheet(const std::vector<std::filesystem::path>& files, const Rect& anchor) {
    {
        // The share is recorded even when the list is empty or there is no launcher. The lock ends
        // with this block, so revealing the folder doesn't hold up other callers.
        std::lock_guard lk(mu_);
        shared_.push_back({files, anchor});
    }
    // No share sheet here: the folder of the shared files is shown instead,
    // so the user can take them from there.
    if (!files.empty() && launcher_ && !launcher_->reveal(files.front()))
        quillo_core::applog::write_stderr(
            fmt::format("[quillo] share: could not show {}\n", files.front().parent_path().string()));
}

Rect HeadlessDesktopWindows::main_view_bounds() const {
    std::lock_guard lk(mu_);
    return bounds_;
}

bool HeadlessDesktopWindows::main_view_flipped() const {
    std::lock_guard lk(mu_);
    return flipped_;
}

bool HeadlessDesktopWindows::has_menu() const {
    std::lock_guard lk(mu_);
    return menu_.has_value();
}

std::optional<std::string> HeadlessDesktopWindows::set_menu(MenuBar menu) {
    std::lock_guard lk(mu_);
    // A refused menu leaves the previous one and the counter as they were.
    if (menu_error_) return menu_error_;
    menu_ = std::move(menu);
    ++menus_set_;
    return std::nullopt;
}

void HeadlessDesktopWindows::relabel_items(std::string_view id, std::string_view label) {
    std::lock_guard lk(mu_);
    if (!menu_) return;
    // Goes one level deep and does not stop at the first match, so duplicates of an id all get the
    // new label. Items in nested submenus keep theirs, though pick_menu_item can still find them.
    for (auto& sub : menu_->submenus)
        for (auto& e : sub.entries)
            if (e.kind == MenuEntry::Kind::Item && e.id == id) e.label = std::string(label);
}

void HeadlessDesktopWindows::on_menu_item(std::function<void(std::string_view id)> handler) {
    std::lock_guard lk(mu_);
    menu_handler_ = std::move(handler);
}

namespace {

bool holds_item(const std::vector<MenuEntry>& entries, std::string_view id) {
    for (const auto& e : entries) {
        // The kind is compared as well because a predefined entry keeps its role in the same id
        // field; a predefined "quit" is not a custom item.
        if (e.kind == MenuEntry::Kind::Item && e.id == id) return true;
        if (e.kind == MenuEntry::Kind::Submenu && holds_item(e.entries, id)) return true;
    }
    return false;
}

}  // namespace

bool HeadlessDesktopWindows::pick_menu_item(std::string_view id) {
    std::function<void(std::string_view)> handler;
    {
        std::lock_guard lk(mu_);
        if (!menu_ || !menu_handler_ || !holds_item(menu_->submenus, id)) return false;
        // The copy keeps the callable alive if it replaces itself through on_menu_item while
        // running.
        handler = menu_handler_;
    }
    // Outside the lock: the handler may set or relabel the menu.
    handler(id);
    return true;
}

std::optional<HeadlessDesktopWindows::Window> HeadlessDesktopWindows::window(std::string_view label) const {
    std::lock_guard lk(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> HeadlessDesktopWindows::subtitle() const {
    std::lock_guard lk(mu_);
    return subtitle_;
}

std::vector<HeadlessDesktopWindows::Shared> HeadlessDesktopWindows::shared() const {
    std::lock_guard lk(mu_);
    return shared_;
}

std::optional<MenuBar> HeadlessDesktopWindows::menu() const {
    std::lock_guard lk(mu_);
    return menu_;
}

std::size_t HeadlessDesktopWindows::menus_set() const {
    // Counts successful set_menu calls only; relabelling does not add to it.
    std::lock_guard lk(mu_);
    return menus_set_;
}

void HeadlessDesktopWindows::fail_next_create(std::string error) {
    std::lock_guard lk(mu_);
    // Holds a single error: a second call before the next creation replaces the first.
    create_error_ = std::move(error);
}

void HeadlessDesktopWindows::fail_panels(std::optional<std::string> error) {
    std::lock_guard lk(mu_);
    panel_error_ = std::move(error);
}

void HeadlessDesktopWindows::fail_menus(std::optional<std::string> error) {
    std::lock_guard lk(mu_);
    menu_error_ = std::move(error);
}

void HeadlessDesktopWindows::set_main_view(Rect bounds, bool flipped) {
    std::lock_guard lk(mu_);
    bounds_ = bounds;
    flipped_ = flipped;
}

}  // namespace quillo_tauri::platform
