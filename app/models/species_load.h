// Loading the species engine at launch, and the optional models (insect
// and false-positive gates, dog breeds) attached to every engine loaded.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/recognition/bioclip/engine.h"
#include "core/support/error.h"
#include "app/models/models_context.h"

namespace quillo_tauri::server {

struct BioclipLoadPaths;

// Attaches the gate and breed models found in `model_dirs` (first folder
// holding each wins); a model that fails to load is reported on standard
// error with `log_prefix` and left out.
void attach_optional_models(quillo_core::bioclip::BioclipEngine& engine,
                            const std::vector<std::filesystem::path>& model_dirs, std::string_view log_prefix);

// Where the launch load finds its files: the encoder under one of the
// encoder's names and the first folder holding an index shard, searched in
// `model_dirs`; the catalog is given. None when the encoder or the shards
// are missing (the reason in `why`).
std::optional<BioclipLoadPaths> find_species_files(const std::vector<std::filesystem::path>& model_dirs,
                                                   const std::filesystem::path& catalog, bool accelerate,
                                                   std::string& why);

// Loads the species engine at launch from the models folders and the
// label catalog `catalog` (the taxonomy database's `bioclip_catalog`),
// installs it in the engine slot and records its load paths for the CPU
// fallback. A missing or failing model leaves species identification off
// with a durable line saying why; the rest of the program goes on.
quillo_core::Result<> load_species_engine_at_launch(const ModelsContext& state, const std::filesystem::path& catalog);

}  // namespace quillo_tauri::server
