/*
 * Renders one photo to JPEG bytes in memory by running the display builders against a throwaway
 * cache root. A photo with both a path and an analysed PhotoLab signature goes to the PhotoLab
 * builder, the others to the staged local build. Both leave their JPEG at the same display path,
 * which is read back before the scratch folder's destructor removes it.
 */
#include "app/images/export_render.h"

#include <cstdlib>
#include <filesystem>

#include "app/images/display.h"
#include "app/images/dxo.h"
#include "app/images/thumb_cache.h"
#include "core/sources/path_text.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;

namespace {

// A fresh private folder under the system's temporary folder, removed with
// everything in it when this goes out of scope.
class ScratchFolder {
public:
    static std::optional<ScratchFolder> make() {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        if (ec) return std::nullopt;
        std::string pattern = (base / "quillo-export-XXXXXX").string();
        // mkdtemp replaces the X's in place, so `pattern` must be mutable and afterwards holds the
        // real folder name.
        if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
        return ScratchFolder(fs::path(pattern));
    }
    // Empties the source's path: the temporary that make() moves into its optional would otherwise
    // delete the new folder when destroyed.
    ScratchFolder(ScratchFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    explicit ScratchFolder(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

}  // namespace

std::optional<std::pair<std::vector<std::uint8_t>, std::uint32_t>> render_export_image(
    const std::string& lr_id, const ExportPhotoFacts& photo,
    const std::vector<quillo_core::dxo_cache::CacheRoot>& roots, std::uint32_t longer_side) {
    auto scratch = ScratchFolder::make();
    if (!scratch) return std::nullopt;
    std::uint32_t edge = 0;
    if (photo.lr_path && photo.dxo_sig) {
        // The builder's fallback copies a thumbnail found under its cache root; this root is new
        // and holds none, so without the rendering `written` is false.
        const auto [written, side] = build_dxo_display(quillo_core::path_text::path_bytes(*photo.lr_path),
                                                       *photo.dxo_sig, roots, longer_side, scratch->path(), lr_id);
        if (!written) return std::nullopt;
        edge = side;
    } else {
        images::LocalDisplayInputs in{photo.lr_path, photo.preview_path, photo.preview_orient, photo.catalog_path,
                              lr_id,         longer_side,        scratch->path(),      nullptr};
        auto built = images::build_local_display_staged(in);
        // The JPEG reaches the path read below only through publish(); no display version is
        // stored for it.
        if (!built || !built->built || !built->file || !built->file->publish()) return std::nullopt;
        edge = built->long_edge;
    }
    auto bytes = images::read_cache_file(images::thumb_path_for(scratch->path(), images::cache_key(lr_id), true));
    if (!bytes) return std::nullopt;
    return std::pair{std::move(*bytes), edge};
}

}  // namespace quillo_tauri::server
