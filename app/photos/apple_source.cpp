#include "app/photos/apple_source.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/batch/dispatch.h"
#include "app/photos/apple_scan.h"
#include "app/photos/photos_state.h"
#include "app/sources/catalog_names.h"
#include "core/db/duckdb.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::apple_photos {

namespace db = quillo_core::db;
namespace local_scope = quillo_core::local_scope;
using Json = nlohmann::json;
using local_scope::ScopeNode;
using quillo_core::applog::durable;

namespace {

constexpr std::uint64_t kAuthorizeWait_s = 120;

Json refusal(std::string_view code) { return Json{{"ok", false}, {"error", code}}; }

std::optional<std::string> scope_text(const Albums& albums) {
    if (!albums || albums->empty()) return std::nullopt;
    return Json(*albums).dump();
}

// The Photos catalog (the first by name, or a new one) with `albums` as its
// scope, in one transaction: a scan is never queued for a row or a scope
// that was not stored.
quillo_core::Result<std::string> register_source(db::Connection& conn, const Albums& albums) {
    auto tx = TRY(db::Transaction::begin(conn));
    auto existing = TRY(conn.query_str(
        "SELECT name FROM catalogs WHERE COALESCE(kind,'lightroom') = 'apple' ORDER BY name LIMIT 1"));
    std::string name;
    if (existing) {
        name = *existing;
    } else {
        name = dedupe_catalog_name(conn, std::string(kAppleSourceName));
        TRY(conn.execute("INSERT INTO catalogs (name, path, kind, provider_ref) VALUES (?, '', 'apple', 'system')",
                         db::params(name)));
    }
    TRY(conn.execute("UPDATE catalogs SET import_scope = ? WHERE name = ?", db::params(scope_text(albums), name)));
    TRY(tx.commit());
    return name;
}

std::unordered_set<std::string> image_asset_ids(PhotoKitAccess& access) {
    std::unordered_set<std::string> ids;
    for (auto& a : access.enumerate_assets()) ids.insert(std::move(a.local_id));
    return ids;
}

void walk_albums(const std::vector<AlbumNode>& nodes, const std::set<std::string>& folders, bool inside,
                 std::vector<std::string>& out) {
    for (const auto& n : nodes) {
        if (n.is_folder)
            walk_albums(n.children, folders, inside || folders.contains(n.id), out);
        else if (inside)
            out.push_back(n.id);
    }
}

}  // namespace

Json add_apple_source_in_chain(const SourcesContext& state, Albums albums, std::optional<BatchChain> chain) {
    if (!state.photos->access->authorize(kAuthorizeWait_s)) return refusal("apple_not_authorized");
    if (albums && albums->empty()) albums.reset();

    quillo_core::Result<std::string> name = std::string();
    {
        auto w = state.writer->lock();
        name = register_source(w.conn(), albums);
    }
    if (!name) {
        durable(fmt::format("apple source: not saved ({})", name.error().to_string()));
        return refusal("source_not_saved");
    }
    const std::uint64_t id =
        enqueue_batch_in_chain(state, "apple", *name, AppleScan{*name, std::move(albums)}, std::move(chain));
    try_dispatch_next(state);
    return Json{{"ok", true}, {"name", *name}, {"queued", is_queued(state, id)}};
}

Json apple_rescan(const SourcesContext& state, const std::optional<std::string>& import_scope,
                  std::optional<BatchChain> chain) {
    Albums albums;
    if (import_scope) {
        const Json v = Json::parse(*import_scope, nullptr, false);
        if (v.is_array()) {
            std::vector<std::string> list;
            bool texts = true;
            for (const auto& e : v) {
                if (!e.is_string()) {
                    texts = false;
                    break;
                }
                list.push_back(e.get<std::string>());
            }
            if (texts) albums = std::move(list);
        }
    }
    return add_apple_source_in_chain(state, std::move(albums), std::move(chain));
}

std::optional<ScopeNode> AppleScopeTree::build(PhotoKitAccess& access, const AlbumNode& node,
                                               const std::unordered_set<std::string>& assets,
                                               const std::set<std::string>& held,
                                               std::unordered_set<std::string>& members) {
    ScopeNode out;
    out.title = node.title;
    out.dynamic = false;
    std::unordered_set<std::string> mine;
    if (node.is_folder) {
        for (const auto& child : node.children)
            if (auto c = build(access, child, assets, held, mine)) out.children.push_back(std::move(*c));
        if (out.children.empty()) return std::nullopt;
        out.id = "g:" + node.id;
        out.group = true;
    } else {
        for (auto& id : access.album_asset_ids(node.id))
            if (assets.contains(id)) mine.insert(std::move(id));
        if (mine.empty()) return std::nullopt;
        out.id = "a:" + node.id;
        out.group = false;
    }
    out.count = mine.size();
    for (const auto& id : mine) out.done += held.contains("ap:" + id) ? 1 : 0;
    members.insert(mine.begin(), mine.end());
    return out;
}

AppleScopeTree apple_scope_tree(PhotoKitAccess& access, const std::set<std::string>& held) {
    AppleScopeTree tree;
    const auto assets = image_asset_ids(access);
    for (const auto& root : access.enumerate_album_tree()) {
        std::unordered_set<std::string> members;
        if (auto n = AppleScopeTree::build(access, root, assets, held, members)) tree.nodes.push_back(std::move(*n));
    }
    tree.total = assets.size();
    std::vector<std::string> ids;
    ids.reserve(assets.size());
    for (const auto& id : assets) {
        tree.done += held.contains("ap:" + id) ? 1 : 0;
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    if (auto cloud = apple_cloud_only(ids)) tree.to_download = cloud->size();
    return tree;
}

std::vector<std::string> apple_selection_albums(PhotoKitAccess& access, std::span<const std::string> selection) {
    auto parsed = local_scope::parse_albums(selection);
    if (!parsed) return {};
    std::vector<std::string> out = parsed->albums;
    if (!parsed->folders.empty()) {
        const std::set<std::string> folders(parsed->folders.begin(), parsed->folders.end());
        walk_albums(access.enumerate_album_tree(), folders, false, out);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::set<std::string> apple_selection_asset_ids(PhotoKitAccess& access, std::span<const std::string> selection) {
    const auto assets = image_asset_ids(access);
    std::set<std::string> out;
    for (const auto& album : apple_selection_albums(access, selection))
        for (auto& id : access.album_asset_ids(album))
            if (assets.contains(id)) out.insert(std::move(id));
    return out;
}

}  // namespace quillo_tauri::server::apple_photos
