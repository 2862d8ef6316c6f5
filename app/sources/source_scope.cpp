#include "app/sources/source_scope.h"

#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "app/batch/dispatch.h"
#include "app/batch/import_switches.h"
#include "app/batch/routes.h"
#include "app/http/extract.h"
#include "app/lightroom/catalog_services.h"
#include "app/photos/apple_source.h"
#include "app/photos/photos_state.h"
#include "app/sources/lookup.h"
#include "app/sources/source_exclusions/source_exclusions.h"
#include "core/db/gate.h"
#include "core/migrations/settings.h"
#include "core/sources/local_scope.h"
#include "core/sources/path_text.h"
#include "core/store/source_photos.h"
#include "core/support/applog.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server::source {

namespace ex = quillo_tauri::server::extract;
namespace fs = std::filesystem;
namespace local_scope = quillo_core::local_scope;
namespace settings = quillo_core::database_migrations;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kCatchupDone = "metadata_catchup_done";
// A source is offered a catch-up once it holds this many photos, when
// fewer than one in this many carry metadata.
constexpr std::int64_t kCatchupMinPhotos = 20;
constexpr std::int64_t kCatchupRatio = 20;

SourceKindCode code_of(SourceKind kind) { return static_cast<SourceKindCode>(static_cast<std::uint8_t>(kind.value)); }

template <class J = json>
J refusal(std::string_view code) {
    J j;
    j["ok"] = false;
    j["error"] = code;
    return j;
}

// The last component of the root, or the whole path when it has none.
std::string root_title(const std::string& root) {
    const std::string name = fs::path(root).filename().string();
    if (!name.empty()) return name;
    const std::string parent = fs::path(root).parent_path().filename().string();
    return parent.empty() ? root : parent;
}

ordered_json folder_scope_tree_reply(const SourcesContext& state, const std::string& name, const std::string& root) {
    std::unordered_set<std::string> held;
    std::vector<std::string> excluded;
    {
        auto r = state.read_pool->lock();
        // Only the "done" counts need them: a failed read shows none done.
        if (auto paths = quillo_core::store::catalog_lr_paths(r.conn(), name)) held = std::move(*paths);
    }
    {
        // Walking without the exclusions would show what the user took out.
        auto r = state.read_pool->lock();
        auto dirs = source_exclusions::excluded_dirs(r.conn(), name);
        if (!dirs) {
            quillo_core::applog::durable(fmt::format("scope tree {}: exclusions unreadable ({})", name,
                                                     dirs.error().to_string()));
            return refusal<ordered_json>("walk_failed");
        }
        excluded = std::move(*dirs);
    }
    local_scope::FolderTree tree;
    try {
        tree = local_scope::folder_scope_tree(quillo_core::path_text::path_bytes(root), excluded, root_title(root),
                                              held);
    } catch (const std::exception& e) {
        quillo_core::applog::durable(fmt::format("scope tree {}: walk failed ({})", name, e.what()));
        return refusal<ordered_json>("walk_failed");
    }
    ordered_json nodes = ordered_json::array();
    for (const auto& n : tree.nodes) nodes.push_back(n);
    // The reply's own keys in byte order, as every reply writes them.
    ordered_json out;
    out["done"] = tree.done;
    out["kind"] = "folder";
    out["name"] = name;
    out["nodes"] = std::move(nodes);
    out["ok"] = true;
    out["total"] = tree.total;
    return out;
}

// The album tree of the Photos source, never asking for access: without it
// the reply is a refusal, never an empty library.
ordered_json apple_scope_tree_reply(const SourcesContext& state, const std::string& name) {
    auto& access = *state.photos->access;
    if (!apple_photos::is_granted(access.authorization_status())) return refusal<ordered_json>("apple_not_authorized");
    const auto held = lrcat::known_lr_ids(*state.read_pool, name);
    const auto tree = apple_photos::apple_scope_tree(access, held);
    ordered_json nodes = ordered_json::array();
    for (const auto& n : tree.nodes) nodes.push_back(n);
    ordered_json out;
    out["done"] = tree.done;
    out["kind"] = "apple";
    out["name"] = name;
    out["nodes"] = std::move(nodes);
    out["ok"] = true;
    out["toDownload"] = tree.to_download ? ordered_json(*tree.to_download) : ordered_json(nullptr);
    out["total"] = tree.total;
    return out;
}

}  // namespace

ordered_json source_scope_tree(const SourcesContext& state, const std::string& name) {
    // 1-2. The source and its switch.
    auto source = source_kind_path(state, name);
    if (!source) return refusal<ordered_json>("unknown_source");
    const SourceKind kind = source->kind();
    if (!import_on(state, code_of(kind))) return ordered_json(forbidden_source(code_of(kind)));
    switch (kind) {
        case SourceKind::Folder:
            if (!source->path || source->path->empty()) return refusal<ordered_json>("unknown folder source");
            return folder_scope_tree_reply(state, name, *source->path);
        case SourceKind::Apple: return apple_scope_tree_reply(state, name);
        default: return refusal<ordered_json>("not_a_local_source");
    }
}

json source_metadata_catchup(const SourcesContext& state) {
    // 1. Photo and metadata counts per Photos library source.
    std::vector<quillo_core::store::SourceMetadataCount> counts;
    {
        auto r = state.read_pool->lock();
        if (auto c = quillo_core::store::apple_metadata_counts(r.conn())) counts = std::move(*c);
    }
    // 2. The source the active batch works on is not offered meanwhile.
    const std::optional<std::string> busy = state.batches->batch.with(
        [](const BatchState& b) { return b.active() ? std::optional<std::string>(b.name) : std::nullopt; });
    // 3. Sources with many photos and almost no metadata, not asked before.
    json sources = json::array();
    auto r = state.read_pool->lock();
    for (const auto& c : counts) {
        if (busy && *busy == c.name) continue;
        if (c.photos < kCatchupMinPhotos || c.with_meta * kCatchupRatio >= c.photos) continue;
        if (settings::get_setting(r.conn(), settings::per_name_key(kCatchupDone, c.name), "") == "1") continue;
        sources.push_back({{"name", c.name}, {"photos", c.photos}, {"withMeta", c.with_meta}});
    }
    return {{"ok", true}, {"sources", sources}};
}

quillo_core::Result<SourceMetadataBody> decode_source_metadata_body(const json& body) {
    SourceMetadataBody b;
    b.name = TRY(ex::field<std::string>(body, "name"));
    // The selection is accepted for the interface's sake; the pass covers
    // the whole source.
    if (auto it = body.find("selection"); it != body.end() && !it->is_null()) (void)TRY(batch::decode_selection(*it));
    b.chain = BatchChain::from_body(body);
    return b;
}

json source_metadata(const SourcesContext& state, const SourceMetadataBody& body) {
    // 1-3. The source, its kind and its switch.
    auto source = source_kind_path(state, body.name);
    if (!source) return refusal("unknown_source");
    const SourceKind kind = source->kind();
    if (kind != SourceKind::Folder && kind != SourceKind::Apple) return refusal("not_a_local_source");
    if (!import_on(state, code_of(kind))) return forbidden_source(code_of(kind));

    // 4. The catch-up no longer offers this source. The marker only stops
    // an offer: a failed write does not hold the pass back.
    {
        auto w = state.writer->lock();
        quillo_core::best_effort(settings::set_setting(w.conn(), settings::per_name_key(kCatchupDone, body.name), "1"),
                                 fmt::format("metadata pass of {}: marker not stored", body.name));
    }

    // 5-6. The pass, queued.
    const std::uint64_t id =
        enqueue_batch_in_chain(state, "metadata", body.name,
                               MetadataRefresh{body.name, std::string(kind.text()), {}}, body.chain);
    try_dispatch_next(state);
    return {{"ok", true}, {"name", body.name}, {"queued", is_queued(state, id)}};
}

}  // namespace quillo_tauri::server::source
