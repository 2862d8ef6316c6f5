// Scope trees of local sources: the folder picker tree built from a walk,
// and the selections that come back from a picker.
//
// A folder tree node is "d:<relative folder>" (that folder and everything
// below it) or, for the photos lying directly in the root, "f:". The Photos
// library's album tree uses the same node shape; its selection is read
// with `parse_albums`.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace quillo_core::source_scan {
struct ScannedFile;
}

namespace quillo_core::local_scope {

// One node of a picker tree.
struct ScopeNode {
    std::string id;
    std::string title;
    std::uint64_t count = 0;  // photos here and below ("f:": directly in the root)
    bool group = false;
    bool dynamic = false;
    std::uint64_t done = 0;  // of those, photos the application already holds
    std::vector<ScopeNode> children;

    bool operator==(const ScopeNode&) const = default;
};

// JSON object with the members in declaration order.
void to_json(nlohmann::ordered_json& j, const ScopeNode& node);

// The top-level nodes, the total of photos and of held photos.
struct FolderTree {
    std::vector<ScopeNode> nodes;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
};

namespace folder_tree_detail {
// Intermediate tree: children by folder name, photo counts of the folder itself.
struct Trie {
    std::map<std::string, Trie> children;
    std::uint64_t photos = 0;
    std::uint64_t held = 0;
};
}  // namespace folder_tree_detail

// Builds the picker tree of walked files. A file is held when its path is
// in `held_paths`. `label` titles the "f:" node of photos in the root.
FolderTree folder_tree(std::span<const source_scan::ScannedFile> files,
                       const std::unordered_set<std::string>& held_paths, std::string_view label);
// The node of one folder with its descendants; `path` is relative to the root.
ScopeNode folder_tree_build(const std::string& path, const std::string& name,
                            const folder_tree_detail::Trie& node);

// One selected folder: a subtree ("d:<path>": the folder and everything
// below it) or exact ("f:<path>": only photos directly in it). The path is
// trimmed of "/" at both ends; an empty subtree path covers everything.
struct DirSel {
    enum class Kind : std::uint8_t { Subtree, Exact };
    Kind kind = Kind::Subtree;
    std::string path;

    bool operator==(const DirSel&) const = default;
};

// The selections of a list of node identifiers. Identifiers of another
// kind are skipped. An empty list selects everything; a non-empty list in
// which every identifier was skipped is refused (code "invalid_selection"),
// so malformed input never widens into a whole-source scan.
Result<std::vector<DirSel>> parse_dirs(std::span<const std::string> ids);
// Whether a photo lying in folder `rel_dir` is covered (an empty list
// covers everything). Byte comparison; case matters.
bool dir_selected(std::string_view rel_dir, std::span<const DirSel> selections);

// The Photos library selection: album identifiers ("a:") and album-folder
// identifiers ("g:"), in input order. Like `parse_dirs`, a non-empty list
// with no identifier of either kind is refused (code "invalid_selection").
struct AlbumSelection {
    std::vector<std::string> albums;
    std::vector<std::string> folders;
};
Result<AlbumSelection> parse_albums(std::span<const std::string> ids);

// The blocking body of the folder scope tree route: walks `root` without
// excluded folders (relative paths) and builds the tree of the readable
// files; unreadable paths are not reported.
FolderTree folder_scope_tree(const std::string& root, const std::vector<std::string>& excluded,
                             std::string_view label, const std::unordered_set<std::string>& held_paths);

}  // namespace quillo_core::local_scope
