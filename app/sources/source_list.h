// The list of every photo source, as the interface's source list and the
// external API's GET /v1/sources show it.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/sources/sources_context.h"

namespace quillo_tauri::server::source {

struct SourceList {
    std::vector<nlohmann::json> entries;  // by name, the independent files last
    bool db_fatal = false;                // the database no longer answers
};

// Builds the list on reader connections: the sources with their photo
// counts (a name with photos and no row is a Lightroom catalog without a
// path; the catalog the plug-in reported, even without photos or row),
// reachability refreshed for at most 150 ms (only for kinds with a root to
// probe), the catalog the plug-in last reported as the active one. A dead
// database gives an empty list, noted once per process in `db_fatal`.
SourceList build_source_list(const SourcesContext& state, std::atomic<bool>& db_fatal);

// GET /v1/sources: {"sources": [...]} in the external API's shape.
nlohmann::json v1_sources(const SourcesContext& state, std::atomic<bool>& db_fatal);

void register_v1_routes(Router& v1, const SourcesContext& state, std::shared_ptr<std::atomic<bool>> db_fatal);

}  // namespace quillo_tauri::server::source
