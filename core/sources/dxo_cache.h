// DxO PhotoLab's cache of rendered edits: where the cache folders are, which
// file holds the rendering of a sidecar variant, and reading that file as an
// upright picture.
//
// The cache is another application's folder: it is only read, and every
// problem (a missing folder, an unreadable entry, an undecodable file) only
// removes that candidate. Nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode/image_source.h"
#include "core/sources/dop.h"

namespace quillo_core::dxo_cache {

// One cache folder, with the PhotoLab major version its name carries.
struct CacheRoot {
    std::filesystem::path path;
    std::optional<std::uint32_t> major;
    bool operator==(const CacheRoot&) const = default;
};

// A rendering file found for a variant.
struct CachedPreview {
    std::filesystem::path path;
    std::optional<std::uint32_t> root_major;
    std::chrono::system_clock::time_point modified;
    std::uint64_t size = 0;
    bool thumbnail = false;  // found under a thumbnails folder

    // "<file name>|<size>|<mtime in whole seconds, 0 before 1970>": a new
    // rendering is a new file, so a new signature.
    std::string sig() const;
};

struct FoundPreview {
    CachedPreview preview;
    bool stale = false;  // older than the variant's last edit (beyond 2 s)
};

// The PhotoLab major version of a cache folder's name: its trailing digits
// (a folder named "Cache" answers for its parent).
std::optional<std::uint32_t> major_of_name(const std::filesystem::path& folder);

// The rule behind cache_roots with its inputs given: the override (split at
// ':', used as it is), else the home folder's Library/Caches/com.dxo.PhotoLab*
// and LOCALAPPDATA's DxO/DxO PhotoLab* (its Cache folder first), existing
// folders only, highest major first.
std::vector<CacheRoot> roots_in(const std::optional<std::string>& override_dirs,
                                const std::optional<std::filesystem::path>& home,
                                const std::optional<std::filesystem::path>& local_app_data);

// roots_in over QUILLO_DXO_CACHE_DIR (empty counts as unset), HOME and
// LOCALAPPDATA, read afresh on every call.
std::vector<CacheRoot> cache_roots();

// The rendering of `variant`: a current one at once, else the best stale one
// (a preview before a thumbnail), else none. Roots of the sidecar's major
// are searched first.
std::optional<FoundPreview> find_preview(const dop::DopVariant& variant, std::optional<std::uint32_t> photolab_major,
                                         const std::vector<CacheRoot>& roots);

// Applies an EXIF orientation code (1 to 8; any other leaves the picture).
image_source::DecodedFrame orient(image_source::DecodedFrame image, std::uint16_t orientation);

// Reads the rendering file, decodes it at full size whatever its format and
// turns it by `orientation`; none when it cannot be read or decoded.
std::optional<image_source::DecodedFrame> load_oriented(const std::filesystem::path& file, std::uint16_t orientation);

}  // namespace quillo_core::dxo_cache
