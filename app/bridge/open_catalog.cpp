#include "app/bridge/open_catalog.h"

#include <filesystem>
#include <thread>

#include "app/batch/batch_state.h"
#include "app/batch/plugin_link.h"
#include "app/lightroom/registry.h"
#include "app/platform/lightroom.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace {

void log_line(const std::string& msg) { quillo_core::applog::durable("[open-in-lr] " + msg); }

std::string quoted(const std::string& path) {
    return nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool same_open_catalog(const BatchContext& state, const std::string& path) {
    const auto current = lr_catalog_path(state);
    return current && lrcat::same_catalog_file(*current, path);
}

}  // namespace

nlohmann::json open_catalog_path_as(const BatchContext& state, const std::string& path, const OpenCatalogWait& wait) {
    // 1. Only an existing catalog file is ever handed to the launcher.
    if (!lrcat::catalogue_lrcat_valide(path)) {
        log_line("catalog/open: refused, not an existing .lrcat (moved? volume unplugged?) — " + quoted(path));
        return {{"error", "not_a_catalog"}, {"ok", false}, {"path", path}};
    }
    auto lr = state.batches->lightroom.get();

    // 2. Whether Lightroom Classic runs; a failed check counts as not.
    bool running = false;
    try {
        running = lr && lr->lr_process_running();
    } catch (...) {
        running = false;
    }

    // 3. Already open, or learn which catalog a running instance has open.
    bool connected = lr_is_connected(state);
    if (!connected && running) {
        log_line("catalog/open: LR running but no fresh heartbeat; waiting to learn its catalog before " +
                 quoted(path));
        for (int i = 0; i < wait.checks && !connected; ++i) {
            if (wait.sleep)
                wait.sleep(wait.interval);
            else
                std::this_thread::sleep_for(wait.interval);
            connected = lr_is_connected(state);
        }
    }
    if (connected && same_open_catalog(state, path)) {
        log_line("catalog/open: " + quoted(path) + " already open, not reopened");
        return {{"already_open", true}, {"ok", true}, {"path", path}};
    }

    // 4-5. Switch or launch, on the absolute path as one argument.
    if (connected) {
        const auto current = lr_catalog_path(state);
        log_line("catalog/open: connected on another catalog (or no path on record): cur=" +
                 (current ? "Some(" + quoted(*current) + ")" : std::string("None")) + " target=" + quoted(path) +
                 " — proceeding to switch/relaunch");
    }
    log_line("catalog/open: opening " + quoted(path) + " (lr_running=" + (running ? "true" : "false") + ")");
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    std::optional<std::string> failed;
    try {
        failed = lr ? lr->launch_lightroom(ec ? path : absolute.string())
                    : std::optional<std::string>(std::string(platform::kLightroomUnavailable));
    } catch (const std::exception& e) {
        failed = std::string("launch task failed: ") + e.what();
    } catch (...) {
        failed = std::string("launch task failed");
    }
    if (!failed) return {{"ok", true}, {"path", path}};
    log_line("catalog/open: could not launch Lightroom for " + quoted(path) + ": " + *failed);
    return {{"detail", *failed}, {"error", "lr_launch_failed"}, {"ok", false}, {"path", path}};
}

}  // namespace quillo_tauri::server
