// Handing what the interface produced to the disk: the save panels of the
// per-source CSV report, a shared PNG image and any shared file, the
// exported images written straight into a chosen folder, and the free space
// of a volume.
//
// Every file goes to a uniquely named temporary sibling first and then
// takes its name by a rename, so a reader never sees half a file. A name
// the user confirmed in the panel is replaced; a name the user was never
// asked about (an export, a forced extension) is claimed only while free,
// with "-2", "-3", … after the stem otherwise, and the answer names the
// file written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillo_tauri::platform {
class SavePanel;
class WindowCommands;
}  // namespace quillo_tauri::platform

namespace quillo_tauri::shell {

// A command's answer: the written path as text, "" when the user cancelled,
// or the error text.
using SaveResult = std::expected<std::string, std::string>;

struct SavePanelsContext {
    std::shared_ptr<platform::SavePanel> panel;
    // The local server's address ("http://127.0.0.1:{port}") and its token,
    // read when a report is saved.
    std::function<std::string()> base_url;
    std::function<std::string()> token;
};

SaveResult save_report_csv(const SavePanelsContext& ctx, std::string_view filename, const nlohmann::json& body);
SaveResult save_share_png(const SavePanelsContext& ctx, std::string_view filename, std::string_view data);
SaveResult save_share_file(const SavePanelsContext& ctx, std::string_view filename, std::string_view data);
// Writes into `dir` (never created) under the export name of `filename`.
SaveResult write_png(const std::filesystem::path& dir, std::string_view filename, std::string_view data);

struct ExportImageName {
    std::string stem;
    std::string ext;  // "png" or "jpg"
    bool operator==(const ExportImageName&) const = default;
};
// "jpg" for a .jpg or .jpeg name in any case, else "png"; the stem of the
// last component, trimmed, "photo" when empty.
ExportImageName export_image_name(std::string_view filename);

// Bytes free to unprivileged users on the volume holding `path`; nothing
// when the volume cannot be asked.
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

// The extension of a file name's last component as the platform's path
// rules see it ("a.tar.gz": "gz", ".profile": none, "a.": "").
std::optional<std::string> file_extension(std::string_view name);

// Writes `bytes` to `target` through a temporary sibling and a rename that
// replaces what is there (a link is replaced, never written through).
std::expected<void, std::string> write_replacing(const std::filesystem::path& target, std::string_view bytes);
// Writes `bytes` through a temporary sibling into the first free name of
// "{stem}.{ext}", "{stem}-2.{ext}", "{stem}-3.{ext}", … in `dir`, never
// replacing anything; the path it took.
std::expected<std::filesystem::path, std::string> write_new_file(const std::filesystem::path& dir, std::string_view stem,
                                                                 std::string_view ext, std::string_view bytes);

// The bytes of a checked "bytes" argument (an array of 0..255).
std::string bytes_of(const nlohmann::json& array);

// Registers "save_report_csv", "save_share_png", "save_share_file" and "write_png".
void register_save_commands(platform::WindowCommands& commands, SavePanelsContext ctx);

}  // namespace quillo_tauri::shell
