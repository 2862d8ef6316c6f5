// A catalog's tree as the scope picker shows it: root folders with their
// sub-folders, collections with their sets and smart collections, and
// imports, each with how many photos it holds and how many of them are
// already known.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/error.h"

namespace quillo_core::lrcat {

struct LrTreeNode {
    std::string id;     // "f:" root ":" path, "c:" id or "i:" id
    std::string title;
    std::optional<std::uint64_t> count;  // none when the catalog cannot tell (smart collections)
    bool group = false;    // a collection set
    bool dynamic = false;  // a smart collection, or a node with one below it
    std::uint64_t done = 0;
    std::vector<LrTreeNode> children;
    bool operator==(const LrTreeNode&) const = default;
};

struct LrTree {
    std::vector<LrTreeNode> folders;
    std::vector<LrTreeNode> collections;
    std::vector<LrTreeNode> imports;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    bool operator==(const LrTree&) const = default;
};

nlohmann::json to_json(const LrTreeNode& node);
nlohmann::json to_json(const LrTree& tree);

// One folder row of the catalog with its photo counts.
struct FolderRecord {
    std::string path;  // pathFromRoot
    std::int64_t root = 0;
    std::uint64_t count = 0;
    std::uint64_t known = 0;
};

// The text after the last "/" once trailing "/" are removed.
std::string last_path_segment(std::string_view path);

// The node of folder `prefix` of `root` with every folder below it.
LrTreeNode build_folder_node(std::int64_t root, const std::string& prefix, const std::string& title,
                             const std::vector<FolderRecord>& folders);

// The collection half of the tree, counted against the known local ids.
Result<std::vector<LrTreeNode>> read_collection_tree(sqlite3* catalog, const std::unordered_set<std::int64_t>& known);
// The imports holding at least one photo, newest first.
Result<std::vector<LrTreeNode>> read_import_sessions(sqlite3* catalog, const std::unordered_set<std::int64_t>& known);

// The whole tree; `known` holds the `lr_id`s the application already has
// for this catalog. A statement that does not prepare is the catalog's SQL
// error, never a partial tree.
Result<LrTree> read_tree(sqlite3* catalog, const std::unordered_set<std::string>& known);

}  // namespace quillo_core::lrcat
