// DxO PhotoLab renderings used in place of a photo's file: finding the
// rendering of the latest edit (for analysis), writing the display image
// from the rendering that was analysed, the `.dop`'s stat for refresh
// decisions, and the cache folders to search.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/images/images_context.h"
#include "core/sources/dxo_cache.h"

namespace quillo_tauri::server {

struct DxoNoEdit {};
struct DxoNoRendering {};
struct DxoRendering {
    std::vector<std::uint8_t> pixels;  // RGBA, upright; empty unless asked for
    std::uint32_t width = 0;           // 0 unless pixels were asked for
    std::uint32_t height = 0;
    std::string variant;
    std::string preview_sig;
    std::array<float, 4> crop{0, 0, 1, 1};  // x, y, w, h
    std::uint32_t rotation = 0;             // degrees from the orientation code
    bool pending = false;                   // older than the last edit, or only a thumbnail
    bool from_thumbnails = false;
};
using DxoLookup = std::variant<DxoNoEdit, DxoNoRendering, DxoRendering>;

// The cache roots to search: the server state's replacement list when one
// is set, else the machine's PhotoLab cache folders, read afresh.
std::vector<quillo_core::dxo_cache::CacheRoot> dxo_roots(const ImagesContext& state);
// The same from the images state alone (none: the machine's folders).
std::vector<quillo_core::dxo_cache::CacheRoot> dxo_roots(const images::ImagesState* images);

// The rendering of the photo's latest PhotoLab edit; decoded only when
// `pixels`. Never fails: an unreadable rendering logs and is NoRendering.
DxoLookup dxo_lookup(const ImagesContext& state, std::string_view path, bool pixels);

// Writes the photo's display image under `cache_root`: the rendering whose
// signature is `expected_sig`, fitted into max_side x max_side (Lanczos-3,
// JPEG quality 90), else a copy of the photo's thumbnail. The file goes
// through a temporary sibling and a rename. (written, longer side written).
std::pair<bool, std::uint32_t> build_dxo_display(const std::filesystem::path& path, std::string_view expected_sig,
                                                 const std::vector<quillo_core::dxo_cache::CacheRoot>& roots,
                                                 std::uint32_t max_side, const std::filesystem::path& cache_root,
                                                 std::string_view lr_id);

// The `.dop`'s modification time and size; none without one or when its
// stat fails.
std::optional<std::pair<std::uint64_t, std::uint64_t>> dop_stat(const std::filesystem::path& path);

}  // namespace quillo_tauri::server
