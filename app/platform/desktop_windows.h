// What the shell offers besides the main window: secondary web windows by
// label (the reference panel), the share sheet, the main window's subtitle
// and the application's menu bar.
//
// Linux runs headless: `HeadlessDesktopWindows` keeps the windows, the
// subtitle and the menu as state that tests read back, and its share sheet
// shows the shared files' folder in the file manager.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_tauri::platform {

class Launcher;

// The fields of the standard About panel; empty ones are left out.
struct AboutMetadata {
    std::string name;
    std::string version;
    std::string copyright;
    std::vector<std::string> authors;
    bool operator==(const AboutMetadata&) const = default;
};

// One entry of a menu: a custom item (id, label, shortcut), an item of the
// system's own (its role: "about", "quit", …, with the label shown), a
// separator, or a submenu with its entries.
struct MenuEntry {
    enum class Kind { Item, Predefined, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;        // Item: its identifier; Predefined: its role
    std::string label;
    std::string shortcut;  // "CmdOrCtrl+," or empty
    std::string system;    // Submenu: "window" or "help" for the system's menus
    std::vector<MenuEntry> entries;
    // Predefined "about": what its panel shows.
    std::optional<AboutMetadata> about;
    bool operator==(const MenuEntry&) const = default;
};

struct MenuBar {
    std::vector<MenuEntry> submenus;
    bool operator==(const MenuBar&) const = default;
};

// A rectangle in the coordinates of a view.
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct WebWindowSpec {
    std::string label;
    std::string url;
    std::string title;
    double width = 0, height = 0;          // inner size, logical points
    double min_width = 0, min_height = 0;
};

class DesktopWindows {
public:
    virtual ~DesktopWindows() = default;

    virtual bool has_window(std::string_view label) const = 0;
    // The error text when the window could not be made.
    virtual std::optional<std::string> create_window(const WebWindowSpec& spec) = 0;
    virtual std::optional<std::string> navigate(std::string_view label, std::string_view url) = 0;
    virtual void show_and_focus(std::string_view label) = 0;
    // Makes the window a floating utility panel kept when closed; the error
    // text when it stays an ordinary window.
    virtual std::optional<std::string> make_panel(std::string_view label, bool hide_on_deactivate) = 0;
    virtual void set_hide_on_deactivate(std::string_view label, bool hide) = 0;

    // The main window's subtitle.
    virtual void set_main_subtitle(std::string_view subtitle) = 0;
    // Offers the files to share, beside `anchor` in the main view.
    virtual void present_share_sheet(const std::vector<std::filesystem::path>& files, const Rect& anchor) = 0;
    // The main view's bounds and whether its y axis points down.
    virtual Rect main_view_bounds() const = 0;
    virtual bool main_view_flipped() const = 0;

    virtual bool has_menu() const = 0;
    // The error text when the menu bar could not be set.
    virtual std::optional<std::string> set_menu(MenuBar menu) = 0;
    // Gives every plain item `id` directly inside a top-level submenu the
    // new label.
    virtual void relabel_items(std::string_view id, std::string_view label) = 0;
    // Where the identifier of a picked custom item goes; replaces the
    // previous handler.
    virtual void on_menu_item(std::function<void(std::string_view id)> handler) = 0;
};

class HeadlessDesktopWindows final : public DesktopWindows {
public:
    // The share sheet reveals the first shared file's folder through `launcher`.
    explicit HeadlessDesktopWindows(std::shared_ptr<Launcher> launcher);

    struct Window {
        WebWindowSpec spec;
        std::string url;  // the page shown now
        bool visible = false, focused = false, panel = false, hide_on_deactivate = false;
    };
    struct Shared {
        std::vector<std::filesystem::path> files;
        Rect anchor;
    };

    bool has_window(std::string_view label) const override;
    std::optional<std::string> create_window(const WebWindowSpec& spec) override;
    std::optional<std::string> navigate(std::string_view label, std::string_view url) override;
    void show_and_focus(std::string_view label) override;
    std::optional<std::string> make_panel(std::string_view label, bool hide_on_deactivate) override;
    void set_hide_on_deactivate(std::string_view label, bool hide) override;
    void set_main_subtitle(std::string_view subtitle) override;
    void present_share_sheet(const std::vector<std::filesystem::path>& files, const Rect& anchor) override;
    Rect main_view_bounds() const override;
    bool main_view_flipped() const override;
    bool has_menu() const override;
    std::optional<std::string> set_menu(MenuBar menu) override;
    void relabel_items(std::string_view id, std::string_view label) override;
    void on_menu_item(std::function<void(std::string_view id)> handler) override;

    // Picks the custom item `id` as a user would: its identifier reaches
    // the handler, on the caller's thread. False (nothing delivered) when
    // the menu set has no such item or no handler is registered.
    bool pick_menu_item(std::string_view id);

    // Tests: what the shell holds now.
    std::optional<Window> window(std::string_view label) const;
    std::optional<std::string> subtitle() const;
    std::vector<Shared> shared() const;
    std::optional<MenuBar> menu() const;
    std::size_t menus_set() const;
    // Tests: the next window creation, or every panel conversion, fails.
    void fail_next_create(std::string error);
    void fail_panels(std::optional<std::string> error);
    void fail_menus(std::optional<std::string> error);
    void set_main_view(Rect bounds, bool flipped);

private:
    std::shared_ptr<Launcher> launcher_;
    mutable std::mutex mu_;
    std::map<std::string, Window, std::less<>> windows_;
    std::optional<std::string> subtitle_;
    std::vector<Shared> shared_;
    std::optional<MenuBar> menu_;
    std::size_t menus_set_ = 0;
    std::function<void(std::string_view)> menu_handler_;
    std::optional<std::string> create_error_, panel_error_, menu_error_;
    Rect bounds_{0, 0, 1200, 800};
    bool flipped_ = true;
};

}  // namespace quillo_tauri::platform
