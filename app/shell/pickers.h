// The open panels the interface asks for — a folder, a thesaurus file, a
// Lightroom Classic catalog, files to attach to a problem report — and the
// system accent colour.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/platform/accent_color.h"

namespace quillo_tauri::platform {
class OpenPanel;
class WindowShell;
class WindowCommands;
}  // namespace quillo_tauri::platform

namespace quillo_tauri::shell {

// Files above this size are attached without their content.
inline constexpr std::uint64_t kMaxAttachmentBytes = 20'971'520;

struct PickersContext {
    std::shared_ptr<platform::OpenPanel> panel;
    // Where the accent colour is read (the main thread).
    platform::WindowShell* shell = nullptr;
    // Reads the accent colour; default platform::read_accent_color.
    std::function<std::optional<platform::Rgb>()> accent;
    // How long the answer waits for the main thread.
    std::chrono::milliseconds accent_wait{2000};
};

using PickResult = std::expected<std::string, std::string>;

PickResult pick_folder(const PickersContext& ctx);
// As pick_folder, but a location that is no local path answers "".
std::string pick_directory(const PickersContext& ctx);
PickResult pick_thesaurus_file(const PickersContext& ctx);
PickResult pick_lrcat(const PickersContext& ctx);

struct PickedAttachment {
    std::string name;
    std::string data;  // standard base64, "" when empty or too large
    std::uint64_t size = 0;
    // {"name", "data", "size"} in that order.
    nlohmann::ordered_json to_json() const;
};
std::expected<std::vector<PickedAttachment>, std::string> pick_bug_attachments(const PickersContext& ctx);

// "#rrggbb": each fraction times 255, rounded half away from zero, clamped.
std::string accent_text(const platform::Rgb& rgb);
std::optional<std::string> system_accent_color(const PickersContext& ctx);

std::string base64_standard(std::string_view bytes);

// Registers the five pickers, "grant_access" and "system_accent_color".
void register_picker_commands(platform::WindowCommands& commands, PickersContext ctx);

}  // namespace quillo_tauri::shell
