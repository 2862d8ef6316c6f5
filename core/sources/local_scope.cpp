/*
 * Turns walked files into a picker tree, and turns the identifiers picked there back into a test
 * on a file's folder. folder_tree first counts each photo at its exact folder in a trie, then
 * folder_tree_build sums the counts from the leaves up and writes the "d:" identifiers. parse_dirs
 * reads such identifiers and dir_selected matches a relative folder against the result, so the
 * prefixes and the "/"-joined relative paths must stay the same on both sides. Nothing is kept
 * between calls.
 */
#include "core/sources/local_scope.h"

#include <algorithm>

#include "core/sources/source_scan/walk.h"
#include "core/text/text.h"

namespace quillo_core::local_scope {

namespace {

// Display order of sibling nodes: full Unicode lower-cased titles in byte
// order; equal keys keep their order (the byte order of the names).
void sort_nodes(std::vector<ScopeNode>& nodes) {
    std::vector<std::pair<std::string, ScopeNode>> keyed;
    keyed.reserve(nodes.size());
    // std::move is only a cast here, so the title is still intact when unicode_lower reads it,
    // whichever argument is evaluated first. Each title is lower-cased once instead of at every
    // comparison.
    for (auto& n : nodes) keyed.emplace_back(taxonomy::unicode_lower(n.title), std::move(n));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    nodes.clear();
    for (auto& [key, n] : keyed) nodes.push_back(std::move(n));
}

Error invalid_selection() {
    return std::move(Error("no identifier of the selection names a folder scope").with_code("invalid_selection"));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ScopeNode& node) {
    j = nlohmann::ordered_json::object();
    j["id"] = node.id;
    j["title"] = node.title;
    j["count"] = node.count;
    j["group"] = node.group;
    j["dynamic"] = node.dynamic;
    j["done"] = node.done;
    // This reference points into j, and ordered_json keeps its members in a vector, so no further
    // member may be added to j while it is in use. A leaf still gets an empty array.
    auto& children = j["children"] = nlohmann::ordered_json::array();
    for (const auto& c : node.children) {
        nlohmann::ordered_json cj;
        to_json(cj, c);
        children.push_back(std::move(cj));
    }
}

ScopeNode folder_tree_build(const std::string& path, const std::string& name,
                            const folder_tree_detail::Trie& node) {
    ScopeNode out;
    out.id = "d:" + path;
    out.title = name;
    out.count = node.photos;
    out.done = node.held;
    for (const auto& [child_name, child] : node.children) {
        out.children.push_back(folder_tree_build(path + "/" + child_name, child_name, child));
        // The child's counts are complete when the recursive call returns, so adding them once
        // covers its whole subtree: a folder with 2 photos of its own and a child totalling 3
        // shows 5.
        out.count += out.children.back().count;
        out.done += out.children.back().done;
    }
    sort_nodes(out.children);
    return out;
}

FolderTree folder_tree(std::span<const source_scan::ScannedFile> files,
                       const std::unordered_set<std::string>& held_paths, std::string_view label) {
    folder_tree_detail::Trie root;
    for (const auto& f : files) {
        const bool held = held_paths.contains(f.path);
        folder_tree_detail::Trie* node = &root;
        std::string_view rest = f.rel_dir;
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            const std::string_view piece = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            // Leading, trailing and doubled slashes give empty pieces, so "a//b/" reaches the same
            // node as "a/b". An empty rel_dir never enters the loop and counts at the root.
            if (piece.empty()) continue;
            node = &node->children[std::string(piece)];
        }
        ++node->photos;
        if (held) ++node->held;
    }

    FolderTree out;
    for (const auto& [name, child] : root.children) out.nodes.push_back(folder_tree_build(name, name, child));
    sort_nodes(out.nodes);
    // Put in after the sort, so this node stays first whatever its label.
    if (root.photos > 0) {
        ScopeNode direct;
        direct.id = "f:";
        direct.title = std::string(label);
        direct.count = root.photos;
        direct.done = root.held;
        out.nodes.insert(out.nodes.begin(), std::move(direct));
    }
    // The top-level nodes do not overlap, because "f:" counts only the root's own photos; the sum
    // therefore takes each file once.
    for (const auto& n : out.nodes) {
        out.total += n.count;
        out.done += n.done;
    }
    return out;
}

FolderTree folder_scope_tree(const std::string& root, const std::vector<std::string>& excluded,
                             std::string_view label, const std::unordered_set<std::string>& held_paths) {
    // Unreadable parts simply contribute no photos; the picker is not told.
    const auto walk = source_scan::walk_source_checked(root, excluded);
    return folder_tree(walk.files, held_paths, label);
}

Result<std::vector<DirSel>> parse_dirs(std::span<const std::string> ids) {
    std::vector<DirSel> out;
    for (const auto& id : ids) {
        if (id.size() < 2) continue;
        const std::string_view view(id);
        DirSel::Kind kind;
        if (view.starts_with("d:")) {
            kind = DirSel::Kind::Subtree;
        } else if (view.starts_with("f:")) {
            kind = DirSel::Kind::Exact;
        } else {
            continue;
        }
        // A bare "f:" passes the length check and leaves an empty path, which as an exact
        // selection matches the photos directly in the root. "d:/2024/" becomes "2024".
        out.push_back({kind, std::string(taxonomy::trim_chars(view.substr(2), "/"))});
    }
    if (out.empty() && !ids.empty()) return std::unexpected(invalid_selection());
    return out;
}

bool dir_selected(std::string_view rel_dir, std::span<const DirSel> selections) {
    if (selections.empty()) return true;
    const std::string_view dir = taxonomy::trim_chars(rel_dir, "/");
    for (const auto& sel : selections) {
        const std::string_view p = sel.path;
        if (sel.kind == DirSel::Kind::Subtree) {
            if (p.empty() || dir == p) return true;
            // The character after the prefix must be "/", so "trip" covers "trip/day1" but not
            // "trip2". The size test comes first to keep the index in range.
            if (dir.size() > p.size() && dir.starts_with(p) && dir[p.size()] == '/') return true;
        } else if (dir == p) {
            return true;
        }
    }
    return false;
}

Result<AlbumSelection> parse_albums(std::span<const std::string> ids) {
    AlbumSelection out;
    for (const auto& id : ids) {
        if (id.size() < 2) continue;
        const std::string_view view(id);
        if (view.starts_with("a:")) {
            // Unlike folder paths, the rest of the identifier is kept exactly as it came, without
            // trimming.
            out.albums.emplace_back(view.substr(2));
        } else if (view.starts_with("g:")) {
            out.folders.emplace_back(view.substr(2));
        }
    }
    if (out.albums.empty() && out.folders.empty() && !ids.empty())
        return std::unexpected(invalid_selection());
    return out;
}

}  // namespace quillo_core::local_scope
