// Parking of plug-in actions that were handed out too often without a
// confirmation: each becomes a row of the catalog backlog, and the live
// operations of the same photos around it get their marks in the order the
// plug-in received them, all numbered in one pass under the writer lock, so
// that the replay treats an operation taken after a parked one as newer.
#pragma once

#include <vector>

#include "app/runtime/plugin_state.h"
#include "app/keywords/keywords_context.h"

namespace quillo_tauri::server::keywords {

// The backlog row an action becomes: op and keywords text; none for a kind
// that is never parked. A removal whose root differs from `current_root`
// (both trimmed) keeps its root behind the root marker.
struct ParkedRow {
    std::string op;
    std::string keywords;
};
std::optional<ParkedRow> parked_row_of(const nlohmann::json& action, std::string_view current_root);

// An action whose row cannot be inserted is logged durably with its photo
// and names and goes back on the plug-in queue; those actions are returned.
std::vector<nlohmann::json> park_unconfirmed_keywords_ordered(const KeywordsContext& ctx, std::vector<bridge::UnconfirmedAction> actions,
                                       std::vector<bridge::LiveOp> live_ops);

}  // namespace quillo_tauri::server::keywords
