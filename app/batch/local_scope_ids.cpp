/*
 * Turns the nodes picked in a folder or Photos library source into the set of photo ids they
 * cover. The source's kind picks the road: folders are matched against the stored relative
 * directories, albums are asked of the Photos library. Callers must keep three results apart: an
 * error, no value (unknown or other kind of source) and an empty set (nothing selected).
 */
#include "app/batch/local_scope_ids.h"

#include <fmt/format.h>

#include "app/photos/apple_source.h"
#include "app/photos/photos_state.h"
#include "app/sources/lookup.h"
#include "core/sources/local_scope.h"
#include "core/store/images.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

using quillo_core::source::SourceKind;

quillo_core::Result<std::optional<std::set<std::string>>> local_scope_ids(const BatchContext& state,
                                                                          const std::string& catalog,
                                                                          const std::vector<std::string>& nodes) {
    auto row = source::source_kind_path(state, catalog);
    if (!row) return std::nullopt;
    const SourceKind kind = row->kind();
    if (kind == SourceKind::Folder) {
        std::set<std::string> out;
        // Malformed nodes never widen into the whole source.
        auto dirs = quillo_core::local_scope::parse_dirs(nodes);
        if (!dirs) return out;
        // Taken only after the nodes have parsed; the connection stays held while the rows are
        // matched.
        auto r = state.read_pool->lock();
        auto folders = quillo_core::store::image_folders(*r, catalog);
        if (!folders) return std::unexpected(std::move(folders).error());
        for (auto& [lr_id, rel_dir] : *folders)
            if (quillo_core::local_scope::dir_selected(rel_dir, *dirs)) out.insert(std::move(lr_id));
        return out;
    }
    if (kind == SourceKind::Apple) {
        std::set<std::string> out;
        // Without Photos access the selection is empty, not an error.
        if (!state.photos) return out;
        for (const auto& id : apple_photos::apple_selection_asset_ids(*state.photos->access, nodes))
            out.insert("ap:" + id);
        return out;
    }
    return std::nullopt;
}

}  // namespace quillo_tauri::server
