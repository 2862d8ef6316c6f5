// Sharing and opening documents: files handed to the share sheet, a file
// shown in the file manager, links and local PDF or HTML documents opened,
// the bundled guide and pages, an HTML page shown in the browser, the
// reference panel, the menu's reference source and the window subtitle.
//
// Files written for sharing live in a private folder of the user's
// ($XDG_RUNTIME_DIR/quillo, else a folder made by mkdtemp), never under a
// fixed name in the shared temporary folder where another user could have
// planted a link.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform/desktop_windows.h"

namespace quillo_tauri::platform {
class Launcher;
class WindowShell;
class WindowCommands;
}  // namespace quillo_tauri::platform

namespace quillo_tauri::shell {

// The last reference address, for the menu's "Get Info Again".
class LastRefUrl {
public:
    void set(std::string url);
    std::optional<std::string> get() const;

private:
    mutable std::mutex mu_;
    std::optional<std::string> url_;
};

struct SharingContext {
    std::shared_ptr<platform::Launcher> launcher;
    std::shared_ptr<platform::DesktopWindows> windows;
    // Where native work is handed over (the main thread).
    platform::WindowShell* shell = nullptr;
    // The application's bundled resources (its "docs" folder holds the
    // guides and pages).
    std::function<std::filesystem::path()> resources_dir;
    std::shared_ptr<LastRefUrl> last_ref_url;
    // The private folder shared files are written in; default
    // private_share_folder().
    std::function<std::expected<std::filesystem::path, std::string>()> share_folder;
};

using Anchor = std::optional<std::array<double, 4>>;
using Outcome = std::expected<void, std::string>;

// The private folder: $XDG_RUNTIME_DIR/quillo (made 0700, and used only
// while it is a folder of ours that nobody else may enter), else one
// mkdtemp folder for the whole process.
std::expected<std::filesystem::path, std::string> private_share_folder();
// The same with the runtime folder given (none: the mkdtemp folder).
std::expected<std::filesystem::path, std::string> private_share_folder_in(const std::optional<std::filesystem::path>& runtime);

// The file name a shared item is written under.
std::string share_temp_name(std::string_view name);
// The rectangle the share sheet is shown beside, in the view's own
// coordinates.
platform::Rect share_anchor_rect(const Anchor& anchor, const platform::Rect& bounds, bool flipped);

std::expected<std::string, std::string> share_files(const SharingContext& ctx,
                                                    const std::vector<std::pair<std::string, std::string>>& files,
                                                    const Anchor& anchor);
std::expected<std::string, std::string> share_image(const SharingContext& ctx, std::string_view filename,
                                                    std::string_view data, const Anchor& anchor);
Outcome present_share_sheet(const SharingContext& ctx, std::vector<std::filesystem::path> paths, const Anchor& anchor);
Outcome reveal_in_finder(platform::Launcher& launcher, std::string_view path);
Outcome open_local_target(platform::Launcher& launcher, std::string_view target);
Outcome open_bundled_page(const SharingContext& ctx, std::string_view page);
Outcome open_documentation(const SharingContext& ctx, const std::optional<std::string>& lang);
Outcome open_html_external(const SharingContext& ctx, std::string_view html);
Outcome open_ref_window(const SharingContext& ctx, std::string_view url, const std::optional<std::string>& title,
                        std::optional<bool> only_if_open, std::optional<bool> hide_on_deactivate);
void set_ref_source(const SharingContext& ctx, std::string_view source);
// The desktop has no privacy pane to open: always false.
bool open_privacy_settings(const std::optional<std::string>& pane);
Outcome set_window_subtitle(const SharingContext& ctx, std::string_view subtitle);

// Registers the ten commands above that the interface invokes.
void register_sharing_commands(platform::WindowCommands& commands, SharingContext ctx);

}  // namespace quillo_tauri::shell
