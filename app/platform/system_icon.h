// The icons the desktop shows for the kinds of photo source, as PNG.
//
// Linux has no Photos application and no Lightroom Classic: only the folder
// has an icon, the icon theme's places/folder.png (Adwaita) at the nearest
// size not smaller than asked, scaled down to fit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

}  // namespace quillo_tauri::platform::system_icon
