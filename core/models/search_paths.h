// Where a model may be found besides the models folder, and under which
// file names each role is looked for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// File names a model of `role` may have, in priority order: the installed
// names of the required resources first, then the fixed alternatives.
std::vector<std::string> candidate_filenames(Role role, bool coreml_allowed);

// Completes a remote manifest: detectors of another model version than the
// compiled-in one are dropped, and roles it lacks are filled from the
// compiled-in manifest. Corrections are logged durably.
ModelManifest backfill_missing_roles(ModelManifest remote);

}  // namespace quillo_core::models
