#include "app/platform/system_icon.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/decode/image_resample.h"
#include "core/decode/image_source.h"
#include "core/decode/png_encode.h"

namespace quillo_tauri::platform::system_icon {

namespace fs = std::filesystem;
namespace resample = quillo_core::image_resample;

namespace {

// <data dir>/icons/Adwaita for each XDG data folder.
std::vector<fs::path> theme_roots() {
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view rest = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    std::vector<fs::path> out;
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view piece = rest.substr(0, colon);
        if (!piece.empty()) out.push_back(fs::path(std::string(piece)) / "icons" / "Adwaita");
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return out;
}

// "48x48" → 48; none for any other name.
std::optional<std::uint32_t> square_size(const std::string& name) {
    const auto x = name.find('x');
    if (x == std::string::npos || x == 0 || name.substr(0, x) != name.substr(x + 1)) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < x; ++i) {
        if (name[i] < '0' || name[i] > '9' || v > 100000) return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(name[i] - '0');
    }
    return v;
}

}  // namespace

std::optional<fs::path> folder_icon_file(const std::vector<fs::path>& icon_roots, std::uint32_t size) {
    std::optional<std::pair<std::uint32_t, fs::path>> fitting, largest;
    for (const auto& root : icon_roots) {
        std::error_code ec;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const auto n = square_size(it->path().filename().string());
            if (!n) continue;
            const fs::path file = it->path() / "places" / "folder.png";
            std::error_code fec;
            if (!fs::is_regular_file(file, fec)) continue;
            if (*n >= size && (!fitting || *n < fitting->first)) fitting = {*n, file};
            if (!largest || *n > largest->first) largest = {*n, file};
        }
    }
    if (fitting) return fitting->second;
    if (largest) return largest->second;
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> png_for(std::uint32_t size, IconKind kind) {
    if (kind != IconKind::Folder || size == 0) return std::nullopt;
    const auto file = folder_icon_file(theme_roots(), size);
    if (!file) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::nullopt;
    auto image = quillo_core::image_source::decode_content_full(bytes, true);
    if (!image) return std::nullopt;
    if (image->width <= size && image->height <= size) return bytes;
    // Larger than asked: fitted inside size x size, proportions kept.
    const auto [nw, nh] = resample::fit_inside(image->width, image->height, size);
    // Premultiplied while filtered, so transparent pixels lend no colour.
    for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4)
        for (int c = 0; c < 3; ++c) image->rgba[i + c] = static_cast<std::uint8_t>((image->rgba[i + c] * image->rgba[i + 3] + 127) / 255);
    auto px = resample::resample(image->rgba, image->width, image->height, 4, nw, nh, resample::Filter::Lanczos3);
    if (px.empty()) return std::nullopt;
    for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
        const unsigned a = px[i + 3];
        for (int c = 0; c < 3; ++c)
            px[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (px[i + c] * 255u + a / 2) / a));
    }
    return quillo_core::png_encode::encode_rgba(px, nw, nh);
}

}  // namespace quillo_tauri::platform::system_icon
