// Writing a manifest for the Photos library stand-in in a test's folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/platform/photokit.h"

namespace quillo_test {

// Writes a JSON manifest into an existing folder and loads a ManifestPhotoKit from it, giving null
// when the load fails.
inline std::filesystem::path write_manifest(const std::filesystem::path& dir, const nlohmann::json& manifest) {
    const auto path = dir / "photos-standin.json";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed on.
    std::ofstream(path) << manifest.dump(2);
    return path;
}

inline std::shared_ptr<quillo_tauri::platform::ManifestPhotoKit> load_standin(const std::filesystem::path& dir,
                                                                              const nlohmann::json& manifest) {
    auto kit = quillo_tauri::platform::ManifestPhotoKit::load(write_manifest(dir, manifest));
    if (!kit) return nullptr;
    return *kit;
}

}  // namespace quillo_test
