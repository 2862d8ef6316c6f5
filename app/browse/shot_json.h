// One grid shot as the JSON object the interface's photo grids read.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/review/species_numbers.h"
#include "core/browse/shots.h"

namespace quillo_tauri::server::browse {

// Never fails. Versions come from the thumbnail cache under `thumbs_dir`
// only when the stored thumbnail version is 0; `numbers` is read as given
// (the caller holds its lock). `lean` leaves out the box id, its state and
// the candidate list. 32-bit floats are written widened; a value that is
// not finite is null.
nlohmann::json shot_json(const std::filesystem::path& thumbs_dir, const detections::SpeciesNumberMap& numbers,
                         const quillo_core::browse::ShotRow& row, bool lean);

}  // namespace quillo_tauri::server::browse
