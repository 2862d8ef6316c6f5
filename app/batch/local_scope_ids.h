// The photos a folder or Photos library selection covers, for the batches
// that re-analyse or refresh part of a source.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/batch/batch_context.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

// The photos of source `catalog` that the picker nodes select: for a folder,
// those lying in a selected folder ("d:" subtree, "f:" exact); for the
// Photos library, "ap:" and the asset ids of the chosen albums. A selection
// that parses to nothing selects none; a failed read of the stored photos
// is an error, never a selection of none. None when the source is of
// another kind or unknown.
quillo_core::Result<std::optional<std::set<std::string>>> local_scope_ids(const BatchContext& state,
                                                                          const std::string& catalog,
                                                                          const std::vector<std::string>& nodes);

}  // namespace quillo_tauri::server
