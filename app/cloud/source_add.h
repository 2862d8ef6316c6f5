// Adding the cloud catalog as a photo source and queueing its scans.
//
// A cloud catalog has one `catalogs` row (kind "lrcloud"), found again by
// its `provider_ref` (the cloud catalog id); its `import_scope` keeps the
// chosen albums (NULL: the whole catalog) as the default of later rescans.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/batch/batch_state.h"
#include "app/sources/sources_context.h"

namespace quillo_tauri::server::lrcloud_source {

// Registers (or finds again) the source of the connected account's catalog,
// stores `albums` as its scope (empty or none: the whole catalog) and
// queues its scan. Blocking: reads the catalog id from the service.
nlohmann::json add_source(const SourcesContext& state, const Albums& albums,
                          std::optional<BatchChain> chain = std::nullopt);

// Queues a further scan of source `name`: the whole catalog (clearing the
// stored scope) when `whole`, else the albums of `selection` ("ALBUM:"
// prefixes dropped) once, else the stored scope.
nlohmann::json rescan(const SourcesContext& state, const std::string& name, bool whole,
                      const std::vector<std::string>& selection, std::optional<BatchChain> chain = std::nullopt);

// The album ids of a rescan's selection: every leading "ALBUM:" removed,
// entries left empty dropped.
std::vector<std::string> albums_of_selection(const std::vector<std::string>& selection);

}  // namespace quillo_tauri::server::lrcloud_source
