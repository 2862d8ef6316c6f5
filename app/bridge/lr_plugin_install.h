// Installing the program's own Lightroom Classic plug-in (the folder
// Quillo.lrplugin among its resources) into Lightroom Classic's per-user
// Modules folder, replacing an older copy without ever leaving Lightroom
// Classic without one, and telling the interface what is installed. These
// are window commands, not HTTP routes.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/support/guarded.h"

namespace quillo_tauri::platform {
class WindowCommands;
}

namespace quillo_tauri::server::bridge {

inline constexpr std::string_view kPluginFolderName = "Quillo.lrplugin";
inline constexpr std::string_view kPluginMarker = "PluginInit.lua";

// The plug-in's share of server state: the version of the bundled copy read
// at start-up (for the update banner), and the lock that keeps two installs,
// or an install and the preference repair, from sharing the swap folders.
struct LrPluginSetup {
    quillo_core::Guarded<std::optional<std::string>> bundled_version;
    std::mutex install_mu;
};

// ~/Library/Application Support/Adobe/Lightroom/Modules, none without HOME.
std::optional<std::filesystem::path> lr_modules_dir();
// The Modules folder joined with Quillo.lrplugin, none without HOME.
std::optional<std::filesystem::path> installed_plugin_dir();

// The resources' Quillo.lrplugin when it exists, else the source tree's copy
// the program was built from.
std::filesystem::path plugin_source_dir(const std::filesystem::path& resources_dir);
// The text between the first two double quotes of the first line of
// PluginInit.lua that holds PLUGIN_VERSION.
std::optional<std::string> plugin_version_in(const std::filesystem::path& folder);

// One regular file of a plug-in folder: its path relative to the folder
// (slashes) and where it is.
struct PluginFile {
    std::string relative;
    std::filesystem::path full;
};
// The regular files under `dir` (symbolic links not followed, other kinds
// skipped), or none when a listing cannot be read.
std::optional<std::vector<PluginFile>> plugin_dir_collect(const std::filesystem::path& root);
// SHA-256 over the files sorted by relative path: for each the path, a zero
// byte, its length (u64 little-endian) and its bytes; 64 lower-case hex
// digits, or none when a folder or a file cannot be read.
std::optional<std::string> plugin_dir_digest(const std::filesystem::path& folder);

// Recursive copy (files keep their permission bits; links are followed).
// The first error's text, or none.
std::optional<std::string> copy_dir(const std::filesystem::path& source, const std::filesystem::path& target);
// Replaces `target` by a copy of `source` through the siblings ".new" and
// ".old": after any failure the previous copy is in place. The message of a
// failure, or none.
std::optional<std::string> replace_dir_swapping(const std::filesystem::path& source,
                                                const std::filesystem::path& target);

// Installs the source folder into the Modules folder, then has the
// registration repaired for the installed path. The installed path, or the
// message of a failure. Serialised by `setup.install_mu`.
using RegistrationRepair = std::function<void(const std::filesystem::path& installed)>;
std::expected<std::string, std::string> install_lr_plugin(LrPluginSetup& setup,
                                                          const std::filesystem::path& source,
                                                          const RegistrationRepair& repair);

// Whether the installed copy differs from the source folder (by digest, or
// by version when a digest cannot be computed); false when none is installed.
bool installed_plugin_outdated(const std::filesystem::path& source);
bool lr_plugin_installed();
std::optional<std::string> lr_plugin_path();

// Reads the bundled copy's version into the slice; without one, says on
// standard error that the update banner will stay silent.
void keep_bundled_plugin_version(LrPluginSetup& setup, const std::filesystem::path& resources_dir);

struct LrPluginContext {
    std::shared_ptr<LrPluginSetup> plugin_setup;
    std::filesystem::path resources_dir;
    RegistrationRepair repair;
};
// install_lr_plugin, installed_plugin_outdated, bundled_plugin_version_cmd,
// lr_plugin_installed and lr_plugin_path.
void register_lr_plugin_commands(platform::WindowCommands& commands, const LrPluginContext& ctx);

}  // namespace quillo_tauri::server::bridge
