// The source screens' read-only routes and the metadata pass request:
// GET /source/scope/tree is the scope picker of a local source (a folder's
// sub-folders with photos found and already held, walked afresh on every
// request); GET /source/metadata/catchup lists the Photos library sources
// whose photos mostly lack metadata; POST /source/metadata records that a
// source's metadata pass was asked for (the catch-up stops offering it) and
// queues that pass as a "metadata" batch. Every answer is a 200 JSON object.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/batch/batch_state.h"
#include "app/sources/sources_context.h"
#include "core/support/error.h"

namespace quillo_tauri::server::source {

// The scope tree of source `name`. Blocking (walks the folder). The nodes
// keep their members in the picker's order.
nlohmann::ordered_json source_scope_tree(const SourcesContext& state, const std::string& name);

// {"ok": true, "sources": [{"name", "photos", "withMeta"}]}. Blocking.
nlohmann::json source_metadata_catchup(const SourcesContext& state);

struct SourceMetadataBody {
    std::string name;  // compared as sent
    std::optional<BatchChain> chain;
};
quillo_core::Result<SourceMetadataBody> decode_source_metadata_body(const nlohmann::json& body);

// Blocking (a reader and the writer, briefly).
nlohmann::json source_metadata(const SourcesContext& state, const SourceMetadataBody& body);

}  // namespace quillo_tauri::server::source
