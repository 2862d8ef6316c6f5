/*
 * Fills the window's command table through three registration calls and one asynchronous handler
 * added directly. Values the wiring already holds are handed on as they are, while the server's
 * address and token are wrapped in lambdas, so they are looked up when a command asks for them and
 * not at registration. The server state has to be built first: its command table, photos slice and
 * shell are dereferenced or copied here.
 */
#include "app/wiring/window_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/diagnostics/report_fallback_commands.h"
#include "app/http/local_auth.h"
#include "app/http/port.h"
#include "app/photos/apple_online.h"
#include "app/photos/photos_state.h"
#include "app/platform/launcher.h"
#include "app/platform/open_panel.h"
#include "app/platform/save_panel.h"
#include "app/runtime/blocking_pool.h"
#include "app/shell/desktop_commands.h"
#include "app/shell/window_command.h"
#include "app/wiring/state.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

void register_window_commands(ServerState& state, const WindowWiring& w) {
    // `force_quit` and `update_restart` go over as plain pointers, so the flags stay owned by the
    // caller and have to live as long as the commands that use them.
    shell::register_shell_commands(*state.window_commands, {.force_quit = w.force_quit,
                                                            .update_restart = w.update_restart,
                                                            .support_email = w.support_email,
                                                            .request_exit = w.request_exit,
                                                            .request_restart = w.request_restart,
                                                            .interactive_update_check = w.interactive_update_check});
    register_report_fallback_commands(
        *state.window_commands,
        {.launcher = w.launcher,
         .support_email = w.support_email,
         .save_panel = platform::make_save_panel(),
         .collection = [pool = state.blocking, journal = state.request_journal] {
             // The captured shared pointers keep the pool and the journal alive as long as this
             // lambda. The context carries the pool only as a raw pointer, so it must not be kept
             // longer than that.
             return FallbackCollectionContext{.pool = pool.get(),
                                              .journal = journal,
                                              .base_url = port::base_url(),
                                              .token = local_auth::token()};
         }});
    // The shell is passed as a raw pointer here, so something else must keep it alive; the access
    // handler below holds a share of its own.
    shell::register_desktop_commands(*state.window_commands,
                                     {.launcher = w.launcher,
                                      .windows = w.windows,
                                      .shell = state.shell.get(),
                                      .save_panel = platform::make_save_panel(),
                                      .open_panel = platform::make_open_panel(),
                                      .base_url = [] { return port::base_url(); },
                                      .token = [] { return local_auth::token(); },
                                      .resources_dir = w.resources_dir,
                                      .last_ref_url = w.last_ref_url});
    // The Photos access question may wait minutes for the user: its own
    // thread, and any failure on the way is "no access".
    state.window_commands->add_async(
        "apple_photo_access",
        [access = state.photos->access, shell = state.shell](const nlohmann::json&) -> platform::WindowCommandResult {
            try {
                return nlohmann::json(apple_photos::apple_photo_access(access, *shell));
            } catch (const std::exception& e) {
                // The page gets the same `false` for a refusal and for a failure, so the log is
                // where the two can be told apart.
                quillo_core::applog::durable(fmt::format("apple_photo_access: {}", e.what()));
                return nlohmann::json(false);
            } catch (...) {
                quillo_core::applog::durable("apple_photo_access: unknown error");
                return nlohmann::json(false);
            }
        });
}

}  // namespace quillo_tauri::server
