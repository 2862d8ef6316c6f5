#include "app/bridge/lr_pref_repair.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/platform/lightroom.h"
#include "app/platform/pref_store.h"
#include "app/platform/window_shell.h"
#include "core/lightroom/pref_table.h"
#include "core/text/text.h"

namespace quillo_tauri::server::bridge {

namespace fs = std::filesystem;
using quillo_core::taxonomy::utf8_lossy;

namespace {

std::string slashes(std::string text) {
    std::ranges::replace(text, '\\', '/');
    return text;
}

std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return fs::path(home);
}

}  // namespace

std::optional<fs::path> lr_preference_file(const fs::path& preferences_dir) {
    std::error_code ec;
    fs::directory_iterator it(preferences_dir, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> best;
    long long best_ns = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = utf8_lossy(it->path().filename().native());
        if (!name.starts_with("com.adobe.LightroomClassic") || !name.ends_with(".plist")) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;
        const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
        // Strictly newer only: of equal times the first listed stays.
        if (!best || ns > best_ns) {
            best = it->path();
            best_ns = ns;
        }
    }
    return best;
}

std::vector<std::string> lr_pref_table_keys(platform::PrefStore& prefs, const fs::path& file, const std::string& key) {
    const auto raw = prefs.extract_raw(file, key);
    if (!raw) return {};
    return quillo_core::lrcat::parse_pref_table(utf8_lossy(*raw));
}

void lr_write_pref_table(platform::PrefStore& prefs, const fs::path& file, const std::string& key,
                         const std::vector<std::string>& entries) {
    (void)prefs.replace_string(file, key, quillo_core::lrcat::format_pref_table(entries));
}

void dedupe_quillo_lr_registration(platform::PrefStore& prefs, platform::LightroomProcess& process,
                                   const std::string& installed) {
    // Lightroom Classic writes its preferences back when it quits: a change
    // made while it runs would be lost or would fight its own.
    if (platform::lr_running(process)) return;
    const auto home = home_dir();
    if (!home) return;
    // 1.
    const auto file = lr_preference_file(*home / "Library" / "Preferences");
    if (!file) return;
    // 2.
    const std::string target = slashes(installed);

    // 3. The plug-in's identifier leaves the disabled identifiers.
    auto ids = lr_pref_table_keys(prefs, *file, kDisabledPluginIds);
    if (std::ranges::find(ids, kQuilloPluginId) != ids.end()) {
        std::erase(ids, std::string(kQuilloPluginId));
        lr_write_pref_table(prefs, *file, kDisabledPluginIds, ids);
    }

    // 4. The installed folder leaves the disabled paths.
    auto paths = lr_pref_table_keys(prefs, *file, kDisabledPluginPaths);
    const std::size_t before = paths.size();
    std::erase_if(paths, [&](const std::string& p) { return slashes(p) == target; });
    bool changed = paths.size() != before;

    // 5. A second copy where a plug-in was last added is disabled.
    if (const auto raw = prefs.extract_raw(*file, kAddPluginDir)) {
        const std::string dir(quillo_core::taxonomy::trim_unicode(utf8_lossy(*raw)));
        if (!dir.empty()) {
            const std::string candidate =
                slashes(utf8_lossy((fs::path(dir) / std::string(kPluginFolderName)).native()));
            // The only entry that comes from outside Lightroom's tables: it is
            // written escaped, so that no quote in it can end the Lua string.
            const std::string entry = quillo_core::lrcat::lua_escape_pref_entry(candidate);
            std::error_code ec;
            if (fs::exists(candidate, ec) && candidate != target &&
                std::ranges::find(paths, entry) == paths.end() && std::ranges::find(paths, candidate) == paths.end()) {
                paths.push_back(entry);
                changed = true;
            }
        }
    }
    // 6.
    if (changed) lr_write_pref_table(prefs, *file, kDisabledPluginPaths, paths);
}

std::optional<std::string> restart_lr(const LrPrefContext& ctx, const RestartWait& wait) {
    // 1.
    try {
        ctx.lr_process->quit();
    } catch (...) {
    }
    // 2. Up to 15 s for it to end; it goes on after that.
    for (int i = 0; i < wait.checks; ++i) {
        if (wait.sleep)
            wait.sleep(wait.interval);
        else
            std::this_thread::sleep_for(wait.interval);
        if (platform::lr_process_probe(*ctx.lr_process) != platform::LrProbe::running) break;
    }
    // 3. The repair does nothing if it still runs.
    if (const auto installed = installed_plugin_dir()) {
        std::lock_guard lock(ctx.plugin_setup->install_mu);
        dedupe_quillo_lr_registration(*ctx.prefs, *ctx.lr_process, utf8_lossy(installed->native()));
    }
    // 4.
    return ctx.lr_process->start_detached();
}

RegistrationRepair registration_repair(const LrPrefContext& ctx) {
    return [prefs = ctx.prefs, process = ctx.lr_process](const fs::path& installed) {
        dedupe_quillo_lr_registration(*prefs, *process, utf8_lossy(installed.native()));
    };
}

void register_lr_pref_commands(platform::WindowCommands& commands, const LrPrefContext& ctx) {
    commands.add_async("restart_lr", [ctx](const nlohmann::json&) -> platform::WindowCommandResult {
        if (auto e = restart_lr(ctx)) return std::unexpected(std::move(*e));
        return nlohmann::json(nullptr);
    });
}

}  // namespace quillo_tauri::server::bridge
