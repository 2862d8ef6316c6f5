/*
 * Finds icon files through the XDG data folders and returns PNG bytes that fit a requested square.
 * Control starts in png_for: the folder icon comes straight from the theme folders, while an
 * application goes from identifier to desktop entry to the icon file that entry names. Both routes
 * end in fitted_png, which decodes the file and scales it down only when it is too large. No state
 * is kept, so the environment and the disk are read anew on every call. A step that finds nothing
 * yields none, not an error text.
 */
#include "app/platform/system_icon.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/decode/image_resample.h"
#include "core/decode/image_source.h"
#include "core/decode/png_encode.h"
#include "core/text/text.h"

namespace quillo_tauri::platform::system_icon {

namespace fs = std::filesystem;
namespace resample = quillo_core::image_resample;

namespace {

// The XDG data folders, most important first: $XDG_DATA_HOME (default
// ~/.local/share) when asked, then each of $XDG_DATA_DIRS.
std::vector<fs::path> data_dirs(bool with_home) {
    // Paths that do not begin with a slash are dropped, as they would depend on the working
    // directory. The order is the priority: path_for_bundle_id stops at the first folder with a
    // match, so the home folder has to come first.
    std::vector<fs::path> out;
    if (with_home) {
        const char* home_data = std::getenv("XDG_DATA_HOME");
        if (home_data != nullptr && *home_data == '/') out.emplace_back(home_data);
        else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
            out.push_back(fs::path(home) / ".local/share");
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // An empty variable counts as unset. Of "/a::b:/c" only /a and /c are kept.
    std::string_view rest = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view piece = rest.substr(0, colon);
        if (!piece.empty() && piece.front() == '/') out.emplace_back(std::string(piece));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return out;
}

// <data dir>/icons/<theme> for each XDG data folder.
std::vector<fs::path> theme_roots(std::string_view theme, bool with_home = false) {
    std::vector<fs::path> out;
    for (const auto& d : data_dirs(with_home)) out.push_back(d / "icons" / std::string(theme));
    return out;
}

// "48x48" → 48; none for any other name.
std::optional<std::uint32_t> square_size(const std::string& name) {
    // The text on both sides of the first x must be equal, so "48x32" and "48x48@2x" give none, as
    // does "scalable".
    const auto x = name.find('x');
    if (x == std::string::npos || x == 0 || name.substr(0, x) != name.substr(x + 1)) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < x; ++i) {
        // The cap is tested before a digit is added, so v never passes 1000009 and cannot wrap,
        // however long the name is.
        if (name[i] < '0' || name[i] > '9' || v > 100000) return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(name[i] - '0');
    }
    return v;
}

}  // namespace

namespace {

// "<root>/<N>x<N>/<context>/<name>.png": the smallest N at least `size`,
// else the largest there is.
std::optional<fs::path> sized_icon_file(const std::vector<fs::path>& icon_roots, std::string_view context,
                                        const std::string& file_name, std::uint32_t size) {
    // With 48, 128 and 256 on disk, a size of 100 ends with fitting at 128; a size of 512 leaves
    // fitting empty and falls back to largest, 256.
    std::optional<std::pair<std::uint32_t, fs::path>> fitting, largest;
    for (const auto& root : icon_roots) {
        std::error_code ec;
        // The error_code forms keep a missing root from throwing: ec is set, the loop does not run
        // and the next root is tried.
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const auto n = square_size(it->path().filename().string());
            if (!n) continue;
            const fs::path file = it->path() / std::string(context) / file_name;
            std::error_code fec;
            if (!fs::is_regular_file(file, fec)) continue;
            // Both comparisons are strict, so when two roots hold the same N the earlier root
            // keeps its place.
            if (*n >= size && (!fitting || *n < fitting->first)) fitting = {*n, file};
            if (!largest || *n > largest->first) largest = {*n, file};
        }
    }
    if (fitting) return fitting->second;
    if (largest) return largest->second;
    return std::nullopt;
}

// Declared ahead because png_for calls it before its definition further down.
std::optional<std::vector<std::uint8_t>> fitted_png(const fs::path& file, std::uint32_t size);

}  // namespace

std::optional<fs::path> folder_icon_file(const std::vector<fs::path>& icon_roots, std::uint32_t size) {
    return sized_icon_file(icon_roots, "places", "folder.png", size);
}

std::optional<std::string> path_for_bundle_id(std::string_view bundle_id) {
    // A plain name only: the identifier becomes a file name.
    if (bundle_id.empty() || bundle_id.front() == '.' || bundle_id.find('/') != std::string_view::npos ||
        bundle_id.find('\0') != std::string_view::npos ||
        !quillo_core::taxonomy::valid_utf8(bundle_id))
        return std::nullopt;
    const std::string file_name = std::string(bundle_id) + ".desktop";
    for (const auto& dir : data_dirs(true)) {
        const fs::path entry = dir / "applications" / file_name;
        std::error_code ec;
        if (!fs::is_regular_file(entry, ec)) continue;
        // An entry marked Hidden stands for an uninstalled application.
        std::ifstream in(entry);
        bool hidden = false, in_group = false;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Any other group header clears the flag, so a Hidden key in an action's group does
            // not count.
            if (line.starts_with('[')) in_group = line == "[Desktop Entry]";
            else if (in_group && line == "Hidden=true") hidden = true;
        }
        // The search ends here instead of going on to the next folder: a hidden entry in the home
        // folder masks a system entry of the same name.
        if (hidden) return std::nullopt;
        const std::string path = entry.string();
        if (!quillo_core::taxonomy::valid_utf8(path)) return std::nullopt;
        return path;
    }
    return std::nullopt;
}

std::optional<fs::path> app_icon_file(const fs::path& desktop_entry, std::uint32_t size) {
    std::ifstream in(desktop_entry);
    std::string icon;
    bool in_group = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with('[')) {
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group || !line.starts_with("Icon")) continue;
        // "Icon = foo" leaves " = foo" after the key; cutting spaces on both sides of the equals
        // sign gives "foo".
        std::string_view rest = std::string_view(line).substr(4);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (!rest.starts_with('=')) continue;  // "Icon[fr]=" and other keys
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        icon = std::string(rest);
        break;
    }
    // Reached with an empty name when the entry cannot be opened, has no Icon key in its group, or
    // leaves the value blank.
    if (icon.empty()) return std::nullopt;
    std::error_code ec;
    if (icon.front() == '/') {
        if (fs::is_regular_file(icon, ec)) return fs::path(icon);
        return std::nullopt;
    }
    // A relative path is refused, so the name joined below stays a single file name within the
    // folder searched.
    if (icon.find('/') != std::string::npos) return std::nullopt;
    if (auto themed = sized_icon_file(theme_roots("hicolor", true), "apps", icon + ".png", size)) return themed;
    for (const auto& dir : data_dirs(false)) {
        const fs::path pixmap = dir / "pixmaps" / (icon + ".png");
        if (fs::is_regular_file(pixmap, ec)) return pixmap;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> png_for(std::uint32_t size, IconKind kind) {
    if (size == 0) return std::nullopt;
    std::optional<fs::path> file;
    if (kind == IconKind::Folder) {
        file = folder_icon_file(theme_roots("Adwaita"), size);
    } else {
        const std::vector<std::string_view> ids =
            kind == IconKind::Photos
                ? std::vector<std::string_view>{"com.apple.Photos"}
                : std::vector<std::string_view>{"com.adobe.LightroomClassicCC7", "com.adobe.LightroomClassicCC",
                                                "com.adobe.Lightroom6"};
        for (std::string_view id : ids)
            if (auto entry = path_for_bundle_id(id)) {
                // The first identifier that has an entry decides: if its icon is not found, the
                // later ones are not tried.
                file = app_icon_file(*entry, size);
                break;
            }
    }
    if (!file) return std::nullopt;
    return fitted_png(*file, size);
}

namespace {

std::optional<std::vector<std::uint8_t>> fitted_png(const fs::path& file, std::uint32_t size) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set without end of file, and leaves here.
    if (!in.good() && !in.eof()) return std::nullopt;
    auto image = quillo_core::image_source::decode_content_full(bytes, true);
    if (!image) return std::nullopt;
    // An icon that already fits is returned byte for byte and never enlarged. The decoding above
    // has still served to turn away a file that is not an image.
    if (image->width <= size && image->height <= size) return bytes;
    // Larger than asked: fitted inside size x size, proportions kept.
    const auto [nw, nh] = resample::fit_inside(image->width, image->height, size);
    // Premultiplied while filtered, so transparent pixels lend no colour.
    for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4)
        for (int c = 0; c < 3; ++c) image->rgba[i + c] = static_cast<std::uint8_t>((image->rgba[i + c] * image->rgba[i + 3] + 127) / 255);
    auto px = resample::resample(image->rgba, image->width, image->height, 4, nw, nh, resample::Filter::Lanczos3);
    if (px.empty()) return std::nullopt;
    // Undoes the premultiplication with rounding: colour 200 at alpha 128 was stored as 100 and
    // comes back as 199. The filter can overshoot, leaving a colour above its alpha; 130 at alpha
    // 128 would give 259, hence the cap at 255. Alpha 0 is handled apart to avoid dividing by
    // zero.
    for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
        const unsigned a = px[i + 3];
        for (int c = 0; c < 3; ++c)
            px[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (px[i + c] * 255u + a / 2) / a));
    }
    return quillo_core::png_encode::encode_rgba(px, nw, nh);
}


}  // namespace

}  // namespace quillo_tauri::platform::system_icon
