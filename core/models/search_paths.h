// Where a model may be found besides the models folder, and under which
// file names each role is looked for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models/manifest.h"

namespace quillo_core::models {

// True while the first-run sentinel ".factory-reset" exists in the
// application support folder (a failure to look counts as absent).
bool first_run_forced();
std::filesystem::path first_run_sentinel();

// The development model folder fixed at build time, or none (also while the
// first-run sentinel exists, and in builds made without one).
std::optional<std::filesystem::path> dev_model_dir();

// The data folder's "models", then the development model folder. The
// models folder itself is not included: callers pass it separately.
std::vector<std::filesystem::path> extra_search_dirs();

// The fixed file names a model of `role` is known under, whatever the
// manifest installs it as.
std::vector<std::string> fixed_model_names(Role role);

// File names a model of `role` may have, in priority order: the installed
// names of the required resources first, then the fixed alternatives.
std::vector<std::string> candidate_filenames(Role role, bool coreml_allowed);

// Completes a remote manifest: detectors of another model version than the
// compiled-in one are dropped, and roles it lacks are filled from the
// compiled-in manifest. Corrections are logged durably.
ModelManifest backfill_missing_roles(ModelManifest remote);

// The resources to download: copies of the `extra_ids` resources of
// `manifest` that are not installed in `models_dir` (and not already
// needed), followed by `needed`. Unknown ids are skipped.
std::vector<ResourceSpec> with_extras(const ModelManifest& manifest, const std::vector<ResourceSpec>& needed,
                                      const std::vector<std::string>& extra_ids,
                                      const std::filesystem::path& models_dir);

// null when `manifest` has no "index-insect"; else {"id", "present", "size"},
// "present" only when it is in the models folder with its revision recorded.
nlohmann::json optional_insect_index(const ModelManifest& manifest);
// The same for a given models folder.
nlohmann::json optional_insect_index(const ModelManifest& manifest, const std::filesystem::path& models_dir);

}  // namespace quillo_core::models
