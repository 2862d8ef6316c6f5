// The cached stack index and what reaches it: `current_for_gap` recomputes
// only when the database, the detector threshold, the gap or a catalog file
// changed; `expand_lr_ids` widens a selection to the other frames of its
// stacks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/stacks/stacks_context.h"
#include "core/db/duckdb.h"
#include "core/stacks/stacks.h"

namespace quillo_tauri::server::stacks {

// The index for the gap, cached under generation|gap|threshold|fingerprint;
// none when the computation failed (the slot keeps what it held). Runs on
// the caller's reader for the whole call.
std::shared_ptr<const quillo_core::stacks::StackIndex> current_for_gap(const StacksContext& ctx,
                                                                       quillo_core::db::Connection& conn,
                                                                       std::int64_t gap_ms);

// With stacks on and an index for the configured gap: appends the other
// members of the photos' stacks to `lr_ids` and marks each frame added.
std::map<std::string, quillo_core::stacks::StackFollow, std::less<>> expand_lr_ids(
    const StacksContext& ctx, quillo_core::db::Connection& conn, std::vector<std::string>& lr_ids);

}  // namespace quillo_tauri::server::stacks
