/*
 * Splits one context into the smaller ones that the save, sharing, picker and menu commands take,
 * so that a single call adds them to the same command table.
 */
#include "app/shell/desktop_commands.h"

#include "app/shell/app_menu.h"
#include "app/shell/pickers.h"
#include "app/shell/save_panels.h"

namespace quillo_tauri::shell {

void register_desktop_commands(platform::WindowCommands& commands, const DesktopCommandsContext& ctx) {
    register_save_commands(commands, {ctx.save_panel, ctx.base_url, ctx.token});
    register_sharing_commands(commands, {ctx.launcher, ctx.windows, ctx.shell, ctx.resources_dir, ctx.last_ref_url, {}});
    // The empty accent reader makes system_accent_color fall back to platform::read_accent_color.
    register_picker_commands(commands, {ctx.open_panel, ctx.shell, {}, std::chrono::milliseconds(2000)});
    app_menu::register_menu_commands(commands, ctx.windows);
}

}  // namespace quillo_tauri::shell
