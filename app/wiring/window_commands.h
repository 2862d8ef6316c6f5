// The window commands the program registers beside those of the server
// state: the shell's own, the problem-report fallbacks and the desktop's
// panels, sharing, pickers and menu language. One function, so the program
// and its tests wire the same bodies.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quillo_tauri::platform {
class DesktopWindows;
class Launcher;
}  // namespace quillo_tauri::platform

namespace quillo_tauri::shell {
class LastRefUrl;
}

namespace quillo_tauri::server {

struct ServerState;

struct WindowWiring {
    std::atomic<bool>* force_quit = nullptr;
    std::atomic<bool>* update_restart = nullptr;
    std::string support_email;
    std::function<void()> request_exit;
    std::function<void()> request_restart;
    std::function<void()> interactive_update_check;
    std::shared_ptr<platform::Launcher> launcher;
    std::shared_ptr<platform::DesktopWindows> windows;
    std::shared_ptr<shell::LastRefUrl> last_ref_url;
    std::function<std::filesystem::path()> resources_dir;
};

// Registers those commands in `state.window_commands`, over `state.shell`.
void register_window_commands(ServerState& state, const WindowWiring& w);

}  // namespace quillo_tauri::server
