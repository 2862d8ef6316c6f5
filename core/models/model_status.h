// What the interface polls to learn whether identification can run: which
// required models are missing or outdated, and how much is left to fetch.
#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models/manifest.h"
#include "core/models/resource_packs.h"

namespace quillo_core::models {

// The model status object: the required resources of `manifest` (CoreML
// rows when `coreml_allowed`) against the models folder and the search
// folders, with the insect index entry. Keys in byte order.
nlohmann::json model_status(const ModelManifest& manifest, bool coreml_allowed, const std::filesystem::path& models_dir,
                            const std::vector<std::filesystem::path>& search_dirs);

// {"globalIndexReady", "packs"}, each pack's keys in its manifest's field
// order; a listing that fails gives no packs.
nlohmann::ordered_json packs_status(const PackManager& packs);

}  // namespace quillo_core::models
