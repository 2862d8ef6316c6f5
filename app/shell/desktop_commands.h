// One call that registers the window commands of the panels, sharing, the
// pickers and the menu language over the shell's facilities.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/shell/sharing.h"

namespace quillo_tauri::platform {
class OpenPanel;
class SavePanel;
}  // namespace quillo_tauri::platform

namespace quillo_tauri::shell {

struct DesktopCommandsContext {
    std::shared_ptr<platform::Launcher> launcher;
    std::shared_ptr<platform::DesktopWindows> windows;
    platform::WindowShell* shell = nullptr;
    std::shared_ptr<platform::SavePanel> save_panel;
    std::shared_ptr<platform::OpenPanel> open_panel;
    // The local server's address and token, read when a report is saved.
    std::function<std::string()> base_url;
    std::function<std::string()> token;
    std::function<std::filesystem::path()> resources_dir;
    std::shared_ptr<LastRefUrl> last_ref_url;
};

// Registers the commands of save_panels.h, sharing.h, pickers.h and
// "set_menu_language".
void register_desktop_commands(platform::WindowCommands& commands, const DesktopCommandsContext& ctx);

}  // namespace quillo_tauri::shell
