// The source panel's routes: the folder list of a source with its excluded
// sub-folders (GET /source/tree), the exclusion of a sub-folder (POST
// /source/exclusion) and the size of a Photos library scope (POST
// /source/scope/count). Each answer is built by a function callable
// without HTTP; the handlers run them on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/sources/sources_context.h"
#include "core/support/error.h"

namespace quillo_tauri::server::source_exclusions {

struct SourceExclusionBody {
    std::string name;
    std::string dir;
    bool excluded = false;
};
quillo_core::Result<SourceExclusionBody> decode_exclusion_body(const nlohmann::json& body);

struct ScopeCountBody {
    std::string name;
    std::vector<std::string> nodes;  // the scope's node ids
};
quillo_core::Result<ScopeCountBody> decode_scope_count_body(const nlohmann::json& body);

// POST /source/exclusion: records or lifts the exclusion, reconciles the
// parked photos, and queues a scan of a folder that came back. Blocking.
nlohmann::json handle_source_exclusion(const SourcesContext& state, const SourceExclusionBody& body);

// GET /source/tree?name=. Blocking.
nlohmann::json handle_source_tree(const SourcesContext& state, const std::string& name);

// POST /source/scope/count. Blocking.
nlohmann::json handle_source_scope_count(const SourcesContext& state, const ScopeCountBody& body);

void register_routes(Router& router, const SourcesContext& state);

}  // namespace quillo_tauri::server::source_exclusions
