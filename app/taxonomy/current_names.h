// Current accepted names of many names at once, through the installed
// taxonomy.
#pragma once

#include <map>
#include <span>
#include <string>

namespace quillo_tauri::server {

struct TaxonomySlot;

// Names per taxonomy look-up.
inline constexpr std::size_t kCurrentNameChunk = 500;

// Name -> its current accepted scientific name, for the names the taxonomy
// resolves; empty without a taxonomy. A failed chunk only leaves its names
// out. Takes the slot's lock itself.
std::map<std::string, std::string> current_names(TaxonomySlot& taxonomy, std::span<const std::string> names);

}  // namespace quillo_tauri::server
