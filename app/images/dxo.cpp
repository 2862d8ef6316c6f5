#include "app/images/dxo.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "app/images/images_state.h"
#include "app/images/thumb_cache.h"
#include "core/decode/image_resample.h"
#include "core/sources/dop.h"
#include "core/sources/source_scan/walk.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;
namespace dxo_cache = quillo_core::dxo_cache;
namespace resample = quillo_core::image_resample;
using quillo_core::image_source::DecodedFrame;

namespace {

std::uint32_t rotation_of(std::uint16_t orientation) {
    switch (orientation) {
        case 3:
        case 4: return 180;
        case 5:
        case 6: return 90;
        case 7:
        case 8: return 270;
        default: return 0;
    }
}

// Through a temporary sibling and a rename: a reader never sees half a JPEG.
bool write_jpeg(const fs::path& target, const images::Bytes& bytes) { return images::write_cache_file(target, bytes); }

// The analysed rendering, fitted and encoded; none when it is not in the
// cache any more under the expected signature, or fails to decode.
std::optional<std::pair<images::Bytes, std::uint32_t>> encode_rendering(const fs::path& path,
                                                                         std::string_view expected_sig,
                                                                         const std::vector<dxo_cache::CacheRoot>& roots,
                                                                         std::uint32_t max_side) {
    const auto info = quillo_core::dop::read_info_file(path);
    if (!info) return std::nullopt;
    const auto& variant = info->latest_variant();
    const auto found = dxo_cache::find_preview(variant, info->photolab_major, roots);
    // Only the rendering that was analysed: boxes were placed on its pixels.
    if (!found || found->preview.sig() != expected_sig) return std::nullopt;
    auto image = dxo_cache::load_oriented(found->preview.path, variant.orientation);
    if (!image) return std::nullopt;
    if (std::max(image->width, image->height) > max_side) {
        const auto [nw, nh] = resample::fit_inside(image->width, image->height, max_side);
        auto px = resample::resample(image->rgba, image->width, image->height, 4, nw, nh, resample::Filter::Lanczos3);
        if (px.empty()) return std::nullopt;
        image->rgba = std::move(px);
        image->width = nw;
        image->height = nh;
    }
    auto jpeg = images::encode_rgba_jpeg(*image, 90);
    if (!jpeg) return std::nullopt;
    return std::pair{std::move(*jpeg), std::max(image->width, image->height)};
}

}  // namespace

std::vector<dxo_cache::CacheRoot> dxo_roots(const ImagesContext& state) { return dxo_roots(state.images.get()); }

std::vector<dxo_cache::CacheRoot> dxo_roots(const images::ImagesState* images) {
    if (images) {
        auto held = images->dxo_roots.get();
        if (held) return *held;
    }
    // Computed outside the lock: it lists folders.
    return dxo_cache::cache_roots();
}

DxoLookup dxo_lookup(const ImagesContext& state, std::string_view path, bool pixels) {
    // 1-2. The sidecar's latest variant.
    const auto info = quillo_core::dop::read_info_file(fs::path(std::string(path)));
    if (!info || info->variants.empty()) return DxoNoEdit{};
    const auto& variant = info->latest_variant();
    // 3. Its rendering in PhotoLab's cache.
    const auto found = dxo_cache::find_preview(variant, info->photolab_major, dxo_roots(state));
    if (!found) return DxoNoRendering{};
    // 4. Geometry of the rendered frame.
    DxoRendering out;
    if (variant.has_crop)
        for (std::size_t i = 0; i < 4; ++i) out.crop[i] = static_cast<float>(variant.crop[i]);
    out.rotation = rotation_of(variant.orientation);
    // 5. Pixels only on request: the refresh asks without them first.
    if (pixels) {
        auto image = dxo_cache::load_oriented(found->preview.path, variant.orientation);
        if (!image) {
            fmt::print(stderr, "[quillo] DxO rendering unreadable: {}\n",
                       fmt::format("could not decode {}", found->preview.path.string()));
            return DxoNoRendering{};
        }
        out.pixels = std::move(image->rgba);
        out.width = image->width;
        out.height = image->height;
    }
    // 6. A thumbnail-size rendering is never final: a later sync looks again.
    out.variant = variant.uuid;
    out.preview_sig = found->preview.sig();
    out.from_thumbnails = found->preview.thumbnail;
    out.pending = found->stale || out.from_thumbnails;
    return out;
}

std::pair<bool, std::uint32_t> build_dxo_display(const fs::path& path, std::string_view expected_sig,
                                                 const std::vector<dxo_cache::CacheRoot>& roots,
                                                 std::uint32_t max_side, const fs::path& cache_root,
                                                 std::string_view lr_id) {
    // 1. The display path of the photo's collision-free key.
    const std::string key = images::cache_key(lr_id);
    const fs::path target = images::thumb_path_for(cache_root, key, true);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // 2. The analysed rendering.
    if (auto encoded = encode_rendering(path, expected_sig, roots, max_side))
        return {write_jpeg(target, encoded->first), encoded->second};
    // 3. Otherwise the photo's own thumbnail, unchanged.
    const auto thumb = images::read_cache_file(images::thumb_path_for(cache_root, key, false));
    if (!thumb) return {false, 0};
    const auto dims = images::jpeg_header_dims(*thumb);
    if (!dims) return {false, 0};
    return {write_jpeg(target, *thumb), std::max(dims->first, dims->second)};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> dop_stat(const fs::path& path) {
    const auto dop = quillo_core::dop::find_dop(path);
    if (!dop) return std::nullopt;
    const auto st = quillo_core::source_scan::file_stat_quick(dop->string());
    if (!st) return std::nullopt;
    return std::pair{st->mtime, st->size};
}

}  // namespace quillo_tauri::server
