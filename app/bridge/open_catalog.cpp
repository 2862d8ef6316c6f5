/*
 * Opens a catalog in Lightroom Classic for POST /catalog/open. The body is resolved to a path, the
 * path is checked to be an existing catalog file, and the launcher is called unless the plug-in
 * already has that catalog open. Both a live heartbeat and a process check are used, since
 * Lightroom may run before its plug-in has reported. Refusals and launch failures come back as
 * JSON answers with `ok` false, and each is logged.
 */
#include "app/bridge/open_catalog.h"

#include <filesystem>
#include <thread>

#include "app/batch/batch_state.h"
#include "app/batch/plugin_link.h"
#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "app/lightroom/registry.h"
#include "app/platform/lightroom.h"
#include "core/db/duckdb.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace {

void log_line(const std::string& msg) { quillo_core::applog::durable("[open-in-lr] " + msg); }

// Quoting as JSON escapes line breaks, which keeps a path on one log line, and replaces invalid
// UTF-8 instead of throwing.
std::string quote_text(const std::string& path) {
    return nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps an absent name apart from an empty one in the log: None against Some("").
std::string optional_quoted(const std::optional<std::string>& text) {
    return text ? "Some(" + quote_text(*text) + ")" : std::string("None");
}

// The stored path of a named catalog; an unknown name, an empty path and a
// failed read all mean there is none.
std::optional<std::string> stored_catalog_path(const BatchContext& state, const std::string& name) {
    try {
        auto w = state.writer->lock();
        auto path = w->query_str("SELECT path FROM catalogs WHERE name = ?", quillo_core::db::params(name));
        // Three cases in order: the query failed, it gave no value, or the stored path is empty.
        if (!path || !*path || (*path)->empty()) return std::nullopt;
        return **path;
    } catch (...) {
        quillo_core::log_caught("catalog/open: catalog path look-up");
        return std::nullopt;
    }
}

bool same_open_catalog(const BatchContext& state, const std::string& path) {
    // With no path on record this is false, so a connected plug-in whose catalog is unknown leads
    // to a launch and not to "already_open".
    const auto current = lr_catalog_path(state);
    return current && lrcat::same_catalog_file(*current, path);
}

}  // namespace

nlohmann::json open_catalog_path_as(const BatchContext& state, const std::string& path, const OpenCatalogWait& wait) {
    // 1. Only an existing catalog file is ever handed to the launcher.
    const std::optional<std::string> checked = lrcat::checked_catalog_path(path);
    // The answers carry `path` as the caller sent it; the comparison and the launch use the
    // checked form.
    if (!checked) {
        log_line("catalog/open: refused, not an existing .lrcat (moved? volume unplugged?) — " + quote_text(path));
        return {{"error", "not_a_catalog"}, {"ok", false}, {"path", path}};
    }
    // May be null. Then `running` stays false, the wait is skipped, and the launch step answers
    // that Lightroom is unavailable.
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
    // Waiting helps only when a process is there to report. If Lightroom does not run, or the
    // check failed, the launch follows at once.
    if (!connected && running) {
        log_line("catalog/open: LR running but no fresh heartbeat; waiting to learn its catalog before " +
                 quote_text(path));
        // Sleeps before each check, because the connection was found missing just above. By
        // default this takes at most 40 × 300 ms, or 12 seconds, and ends as soon as a heartbeat
        // arrives.
        for (int i = 0; i < wait.checks && !connected; ++i) {
            if (wait.sleep)
                wait.sleep(wait.interval);
            else
                std::this_thread::sleep_for(wait.interval);
            connected = lr_is_connected(state);
        }
    }
    // Reached after the wait as well, so a catalog that a starting Lightroom has just reported is
    // not opened again. Without a connection the code goes on to launch.
    if (connected && same_open_catalog(state, *checked)) {
        log_line("catalog/open: " + quote_text(path) + " already open, not reopened");
        return {{"already_open", true}, {"ok", true}, {"path", path}};
    }

    // 4-5. Switch or launch, on the absolute path as one argument.
    if (connected) {
        // Read again only for the log; being on another catalog does not stop the launch.
        const auto current = lr_catalog_path(state);
        log_line("catalog/open: connected on another catalog (or no path on record): cur=" +
                 optional_quoted(current) + " target=" + quote_text(path) +
                 " — proceeding to switch/relaunch");
    }
    log_line("catalog/open: opening " + quote_text(path) + " (lr_running=" + (running ? "true" : "false") + ")");
    // The file that was validated; made absolute and normal, it cannot read
    // as an option of the launcher.
    const std::string& trimmed = *checked;
    std::error_code ec;
    // The error code form does not throw. On failure the checked text is passed unchanged;
    // otherwise, from a working directory of /photos, "-a.lrcat" becomes "/photos/-a.lrcat".
    const std::filesystem::path absolute = std::filesystem::absolute(trimmed, ec);
    std::optional<std::string> failed;
    try {
        // The launcher gives back an error text, or nothing on success. Success means only that
        // the launch was accepted: nothing here waits for the catalog to be open.
        failed = lr ? lr->launch_lightroom(ec ? trimmed : absolute.lexically_normal().string())
                    : std::optional<std::string>(std::string(platform::kLightroomUnavailable));
    } catch (const std::exception& e) {
        failed = std::string("launch task failed: ") + e.what();
    } catch (...) {
        failed = std::string("launch task failed");
    }
    if (!failed) return {{"ok", true}, {"path", path}};
    log_line("catalog/open: could not launch Lightroom for " + quote_text(path) + ": " + *failed);
    return {{"detail", *failed}, {"error", "lr_launch_failed"}, {"ok", false}, {"path", path}};
}

nlohmann::json open_catalog_path(const BatchContext& state, const std::string& path, const OpenCatalogWait& wait) {
    return open_catalog_path_as(state, path, wait);
}

// Both fields may be absent: an empty object decodes well and is refused later by
// handle_catalog_open as an unknown path.
quillo_core::Result<CatalogOpenBody> decode_catalog_open_body(const nlohmann::json& body) {
    if (!body.is_object())
        return quillo_core::fail("invalid type: {}, expected struct CatalogOpenBody", extract::detail::json_kind(body));
    CatalogOpenBody b;
    b.name = TRY(extract::optional_field<std::string>(body, "name"));
    b.path = TRY(extract::optional_field<std::string>(body, "path"));
    return b;
}

nlohmann::json handle_catalog_open(const BatchContext& state, const CatalogOpenBody& body,
                                   const OpenCatalogWait& wait) {
    // 1. A path given is taken as it is; else the named catalog's file.
    std::optional<std::string> target;
    // An empty path counts as not given: {"path": "", "name": "Trips"} looks up "Trips". A path
    // that is given but wrong is refused further on and does not fall back to the name.
    if (body.path && !body.path->empty())
        target = *body.path;
    else if (body.name && !body.name->empty())
        target = stored_catalog_path(state, *body.name);
    // 2. Nothing to open.
    if (!target) {
        log_line("catalog/open: refused, unknown catalog path for name " + optional_quoted(body.name));
        return {{"error", "unknown catalog path"}, {"ok", false}};
    }
    // 3-5.
    log_line("catalog/open: name " + optional_quoted(body.name) + " → " + quote_text(*target));
    nlohmann::json answer = open_catalog_path(state, *target, wait);
    log_line("catalog/open: answer " + answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return answer;
}

void register_catalog_open_route(Router& router, const BatchContext& state) {
    // Runs on the blocking pool because the wait for a heartbeat can hold its thread for seconds.
    // The handler keeps its own copy of the context.
    router.post("/catalog/open", blocking_handler(*state.blocking, [state](Request& req) {
                    auto body = extract::json_as<CatalogOpenBody>(req, decode_catalog_open_body);
                    if (!body) return body.error().response();
                    return Response::json(handle_catalog_open(state, *body));
                }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server
