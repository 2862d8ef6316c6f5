// The icons the desktop shows for the kinds of photo source, as PNG.
//
// The folder is the icon theme's places/folder.png (Adwaita) at the nearest
// size not smaller than asked, scaled down to fit. An application is found
// by its identifier as a desktop entry ("<id>.desktop" under the XDG
// "applications" folders) and shows the icon that entry names (an absolute
// file, else "<N>x<N>/apps/<Icon>.png" of the hicolor theme, else
// pixmaps/<Icon>.png). Linux has no Photos application and no Lightroom
// Classic, so their entries are found only where someone installed one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_tauri::platform::system_icon {

enum class IconKind { Photos, LightroomClassic, Folder };

// PNG bytes no larger than size x size, or none.
std::optional<std::vector<std::uint8_t>> png_for(std::uint32_t size, IconKind kind);

// The folder icon file chosen for a size among the theme folders under
// `icon_roots` (each holding "<N>x<N>/places/folder.png"): the smallest N at
// least `size`, else the largest there is.
std::optional<std::filesystem::path> folder_icon_file(const std::vector<std::filesystem::path>& icon_roots,
                                                      std::uint32_t size);

// The desktop entry of the application with this identifier: the first
// "<id>.desktop" under $XDG_DATA_HOME/applications (default
// ~/.local/share), then under each of $XDG_DATA_DIRS; an entry marked
// Hidden is not installed. None for an identifier that is not a plain
// name, or a path that is not valid UTF-8.
std::optional<std::string> path_for_bundle_id(std::string_view bundle_id);

// The icon file a desktop entry names, for a size: the entry's "Icon" key of
// its [Desktop Entry] group, as described above.
std::optional<std::filesystem::path> app_icon_file(const std::filesystem::path& desktop_entry, std::uint32_t size);

}  // namespace quillo_tauri::platform::system_icon
