// Repairing Lightroom Classic's plug-in tables so that the installed copy
// of the plug-in loads: its identifier and folder come out of the disabled
// tables, and a second copy left where a plug-in was last added through
// Lightroom's plug-in manager is disabled. Preferences change only while
// Lightroom Classic is not running. Also the window command `restart_lr`:
// quit, wait for the end, repair, start again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/lr_plugin_install.h"

namespace quillo_tauri::platform {
class LightroomProcess;
class PrefStore;
class WindowCommands;
}  // namespace quillo_tauri::platform

namespace quillo_tauri::server::bridge {

inline constexpr std::string_view kQuilloPluginId = "app.quillo.lightroom-plugin";
inline constexpr const char* kDisabledPluginIds = "AgSdkPluginLoader_disabledPluginIDs";
inline constexpr const char* kDisabledPluginPaths = "AgSdkPluginLoader_disabledPluginPaths";
inline constexpr const char* kAddPluginDir = "AgPluginManager_addPluginDir";

// The most recently modified com.adobe.LightroomClassic*.plist of the
// folder (the first listed of equal times); none when the listing fails or
// nothing matches.
std::optional<std::filesystem::path> lr_preference_file(const std::filesystem::path& preferences_dir);
// The entries of a table key; empty on any failure.
std::vector<std::string> lr_pref_table_keys(platform::PrefStore& prefs, const std::filesystem::path& file,
                                            const std::string& key);
// Writes a table key; failures are ignored.
void lr_write_pref_table(platform::PrefStore& prefs, const std::filesystem::path& file, const std::string& key,
                         const std::vector<std::string>& entries);
// The repair for the installed folder's path; does nothing while Lightroom
// Classic runs or without HOME.
void dedupe_quillo_lr_registration(platform::PrefStore& prefs, platform::LightroomProcess& process,
                                   const std::string& installed);

struct LrPrefContext {
    std::shared_ptr<LrPluginSetup> plugin_setup;
    std::shared_ptr<platform::PrefStore> prefs;
    std::shared_ptr<platform::LightroomProcess> lr_process;
};

// The wait for Lightroom Classic to end: at most `checks` pauses of
// `interval` (tests shorten it; `sleep` is the pause).
struct RestartWait {
    int checks = 30;
    std::chrono::milliseconds interval{500};
    std::function<void(std::chrono::milliseconds)> sleep;
};
// Quits Lightroom Classic, waits for it to end, repairs the registration
// (under the install lock) and starts it: none, or why it could not start.
std::optional<std::string> restart_lr(const LrPrefContext& ctx, const RestartWait& wait = {});

// The repair an install runs for its installed folder (the caller holds
// the install lock).
RegistrationRepair registration_repair(const LrPrefContext& ctx);

void register_lr_pref_commands(platform::WindowCommands& commands, const LrPrefContext& ctx);

}  // namespace quillo_tauri::server::bridge
