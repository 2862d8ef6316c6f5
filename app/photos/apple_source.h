// The Photos library as a source: its catalog row and import scope, the
// scan queued on request, the album tree of the scope picker with its
// counts, and what a picker selection covers.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/batch/batch_state.h"
#include "app/photos/apple_library.h"
#include "app/sources/sources_context.h"
#include "core/sources/local_scope.h"

namespace quillo_tauri::server::apple_photos {

inline constexpr std::string_view kAppleSourceName = "Apple Photos";

// Registers the Photos catalog when there is none (the first by name is
// kept otherwise), stores `albums` as its scope (none or empty: the whole
// library) and queues its scan. {"ok": true, "name", "queued"};
// {"ok": false, "error": "apple_not_authorized"} without access;
// {"ok": false, "error": "source_not_saved"} when the row or its scope
// could not be written (nothing is queued then). Blocking: asks for access
// and waits up to 120 s for the answer.
nlohmann::json add_apple_source_in_chain(const SourcesContext& state, Albums albums, std::optional<BatchChain> chain);

// The same over a stored import scope: a JSON array of album identifiers;
// anything else is the whole library.
nlohmann::json apple_rescan(const SourcesContext& state, const std::optional<std::string>& import_scope,
                            std::optional<BatchChain> chain);

struct AppleScopeTree {
    std::vector<quillo_core::local_scope::ScopeNode> nodes;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> to_download;  // none when the Photos database cannot be read

    // One node of the album tree with the image assets under it (dropped
    // when it has none); `members` receives them.
    static std::optional<quillo_core::local_scope::ScopeNode> build(PhotoKitAccess& access, const AlbumNode& node,
                                                                    const std::unordered_set<std::string>& assets,
                                                                    const std::set<std::string>& held,
                                                                    std::unordered_set<std::string>& members);
};

// The scope picker's tree; `held` holds the catalog's lr_ids. Blocking.
AppleScopeTree apple_scope_tree(PhotoKitAccess& access, const std::set<std::string>& held);

// The albums a selection of "a:" and "g:" nodes covers, sorted and unique;
// a malformed selection covers none.
std::vector<std::string> apple_selection_albums(PhotoKitAccess& access, std::span<const std::string> selection);

// The image assets those albums hold.
std::set<std::string> apple_selection_asset_ids(PhotoKitAccess& access, std::span<const std::string> selection);

}  // namespace quillo_tauri::server::apple_photos
