// Native notices that work before the window shell runs: a blocking error
// dialog and the language such notices are written in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillo_tauri::shell {

// Shows a blocking error dialog with one OK button and returns when it is
// closed. With a display (DISPLAY or WAYLAND_DISPLAY) and zenity on PATH,
// zenity runs from an argument vector (no shell, no markup), so quotes,
// backslashes and angle brackets show as they are; otherwise the notice is
// written as "[quillo] {title}: {message}" on standard error. A dialog
// that cannot start, or ends badly, is ignored.
void show_native_error(std::string_view title, std::string_view message);

// The argument vector show_native_error hands to zenity (program first).
std::vector<std::string> native_error_command(const std::string& zenity, std::string_view title,
                                              std::string_view message);

// The language for native notices: the menu language once the interface
// has reported one, else the system language.
std::string_view native_notice_lang();

}  // namespace quillo_tauri::shell

namespace quillo_tauri::shell::text_scale {

// The text scale the user chose in the desktop's settings (the portal's
// text-scaling-factor); 1.0 when it cannot be read.
double system_text_scale();

}  // namespace quillo_tauri::shell::text_scale
