// Adding a source: POST /source/add registers a folder (or re-uses the
// source already on it) and queues its scan; the Photos library, Google
// Photos and the Lightroom cloud are handed to their own sources.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"
#include "app/sources/sources_context.h"

namespace quillo_tauri::server::source {

struct SourceAddBody {
    std::optional<std::string> path;  // the folder (folder kind only)
    std::optional<std::string> kind;  // absent: "folder"
    std::optional<std::vector<std::string>> albums;
};
quillo_core::Result<SourceAddBody> decode_source_add_body(const nlohmann::json& body);

// The service behind the route; every answer is a 200 JSON object. Blocking.
nlohmann::json add_source(const SourcesContext& state, const SourceAddBody& body);

}  // namespace quillo_tauri::server::source
