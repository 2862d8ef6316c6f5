// The leaves of a keyword tree with their paths shared: every keyword is
// kept once, with the index of the keyword above it, and a leaf holds only
// the keyword it ends at and how many segments its path has. A catalog of
// hundreds of thousands of leaves, each 65 segments deep, then costs its
// keywords once instead of a copy of every ancestor in every leaf.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/thesaurus/model.h"

namespace quillo_core::thesaurus {

class LeafPaths {
public:
    static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);

    // Room for `nodes` keywords whose names take `bytes` in all.
    void reserve(std::size_t nodes, std::size_t bytes) {
        nodes_.reserve(nodes);
        names_.reserve(bytes);
        keys_.reserve(bytes + bytes / 8);
    }
    // Adds a keyword named `name` (kept as given) whose parent is the
    // keyword `parent` (kNone for a top keyword); its index.
    std::uint32_t add_node(std::string_view name, std::uint32_t parent = kNone);
    void set_parent(std::uint32_t node, std::uint32_t parent) { nodes_[node].parent = parent; }
    // Adds a leaf whose path is the `length` keywords from `node` upwards
    // (node kNone and length 0 for a leaf without segments).
    void add_leaf(std::uint32_t node, std::uint32_t length, std::vector<std::string> synonyms = {});
    // Keeps each leaf as given, sharing the keywords of equal ancestors.
    static LeafPaths of(std::span<const ThesaurusLeaf> leaves);

    std::size_t size() const { return leaves_.size(); }
    std::size_t node_count() const { return nodes_.size(); }
    std::uint32_t length(std::size_t leaf) const { return leaves_[leaf].length; }
    // The leaf's last segment, and the one above it (empty when it has none).
    std::string_view last(std::size_t leaf) const;
    std::string_view above_last(std::size_t leaf) const;
    std::span<const std::string> synonyms(std::size_t leaf) const;
    // The keywords of a leaf's path, root first.
    void chain(std::size_t leaf, std::vector<std::uint32_t>& out) const;
    std::string_view name(std::uint32_t node) const { return {names_.data() + nodes_[node].name, nodes_[node].name_size}; }
    // The keyword's part of a path key: its name trimmed and lower-cased.
    std::string_view key_piece(std::uint32_t node) const {
        return {keys_.data() + nodes_[node].key, nodes_[node].key_size};
    }

    std::vector<std::string> segments(std::size_t leaf) const;
    std::string path_key(std::size_t leaf) const;
    ThesaurusLeaf leaf(std::size_t leaf) const;

    // The path key of the first `len` keywords of `chain` (root first),
    // compared in byte order, hashed, or told equal, without building it.
    int compare_keys(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) const;
    std::uint64_t key_hash(std::span<const std::uint32_t> chain) const;
    // key_hash of every prefix of `chain`: out[len] for len 0 to its size.
    void prefix_hashes(std::span<const std::uint32_t> chain, std::vector<std::uint64_t>& out) const;
    bool same_key(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) const {
        return compare_keys(a, b) == 0;
    }

    // Sorts the leaves by path key (byte order, ties in their order) and
    // keeps only the first leaf of each key.
    void sort_unique_by_key();

private:
    struct Node {
        std::uint32_t parent;
        std::uint32_t name, name_size;
        std::uint32_t key, key_size;
    };
    struct Leaf {
        std::uint32_t node;
        std::uint32_t length;
        std::uint32_t synonyms;  // index in synonym_lists_, or kNone
    };
    std::vector<Node> nodes_;
    std::vector<Leaf> leaves_;
    std::string names_, keys_;
    std::vector<std::vector<std::string>> synonym_lists_;
};

}  // namespace quillo_core::thesaurus
