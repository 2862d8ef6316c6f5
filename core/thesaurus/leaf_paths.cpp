/*
 * Keeps a keyword tree as flat nodes that point at their parents, and reads, compares, hashes and
 * sorts leaf paths from it. add_node puts a name and its trimmed lower-case form at the end of two
 * shared strings, and add_leaf notes where a path ends and how long it is. chain turns a leaf back
 * into node indexes, root first, and path texts and keys are worked out from such chains. Parents
 * have to be set before chain walks through them, and sort_unique_by_key renumbers the leaves, so
 * earlier leaf indexes no longer hold.
 */
#include "core/thesaurus/leaf_paths.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <utility>

#include "core/text/text.h"

namespace quillo_core::thesaurus {

namespace {

constexpr std::string_view kSeparator = "|";

// The bytes of a path key piece by piece: the keys of the keywords with
// the separator between them.
class KeyPieces {
public:
    KeyPieces(const LeafPaths& paths, std::span<const std::uint32_t> chain) : paths_(paths), chain_(chain) { load(); }
    // Even positions are keywords and odd ones separators: a chain of two has positions 0 to 3,
    // and 4 means done.
    bool done() const { return at_ >= 2 * chain_.size(); }
    std::string_view rest() const { return piece_.substr(offset_); }
    void advance(std::size_t n) {
        offset_ += n;
        // Empty pieces are stepped over too, so rest() holds at least one byte until done() and
        // loops over it make progress.
        while (!done() && offset_ >= piece_.size()) {
            ++at_;
            offset_ = 0;
            load();
        }
    }

private:
    void load() {
        if (done()) return;
        piece_ = at_ % 2 == 0 ? paths_.key_piece(chain_[at_ / 2]) : kSeparator;
        // The separator comes only between two keywords.
        if (at_ % 2 == 1 && at_ / 2 + 1 >= chain_.size()) {
            // After the last keyword the position jumps to the end, so the key closes without a
            // separator.
            at_ = 2 * chain_.size();
            return;
        }
        if (piece_.empty()) advance(0);
    }
    const LeafPaths& paths_;
    std::span<const std::uint32_t> chain_;
    std::size_t at_ = 0, offset_ = 0;
    std::string_view piece_;
};

// The first bytes of a leaf's key, for most comparisons of a sort.
struct KeyHead {
    static constexpr std::size_t kBytes = 24;
    std::array<char, kBytes> bytes{};
    std::uint8_t size = 0;
    bool whole = false;  // the key has no more bytes
};

}  // namespace

std::uint32_t LeafPaths::add_node(std::string_view name, std::uint32_t parent) {
    const std::string key = taxonomy::unicode_lower(taxonomy::trim_unicode(name));
    Node n{parent, static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(name.size()),
           static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(key.size())};
    names_ += name;
    keys_ += key;
    nodes_.push_back(n);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
}

void LeafPaths::add_leaf(std::uint32_t node, std::uint32_t length, std::vector<std::string> synonyms) {
    std::uint32_t list = kNone;
    if (!synonyms.empty()) {
        list = static_cast<std::uint32_t>(synonym_lists_.size());
        synonym_lists_.push_back(std::move(synonyms));
    }
    // With node kNone the length is forced to 0, so chain does not index nodes_ with kNone for
    // such a leaf.
    leaves_.push_back({node, node == kNone ? 0 : length, list});
}

LeafPaths LeafPaths::of(std::span<const ThesaurusLeaf> leaves) {
    LeafPaths out;
    // Nodes are shared by parent and exact segment text: A|B and A|C need three nodes, while Birds
    // and birds stay two. The views point into leaves, which outlives the map.
    std::map<std::pair<std::uint32_t, std::string_view>, std::uint32_t> known;
    for (const auto& leaf : leaves) {
        std::uint32_t at = kNone;
        for (const auto& segment : leaf.segments) {
            auto [it, fresh] = known.try_emplace({at, segment}, 0);
            if (fresh) it->second = out.add_node(segment, at);
            at = it->second;
        }
        out.add_leaf(at, static_cast<std::uint32_t>(leaf.segments.size()), leaf.synonyms);
    }
    return out;
}

std::string_view LeafPaths::last(std::size_t leaf) const {
    const Leaf& l = leaves_[leaf];
    return l.length == 0 ? std::string_view{} : name(l.node);
}

std::string_view LeafPaths::above_last(std::size_t leaf) const {
    const Leaf& l = leaves_[leaf];
    // A path of one segment may still have a parent node outside the path, so the length decides
    // and not the parent.
    return l.length < 2 ? std::string_view{} : name(nodes_[l.node].parent);
}

std::span<const std::string> LeafPaths::synonyms(std::size_t leaf) const {
    const auto list = leaves_[leaf].synonyms;
    if (list == kNone) return {};
    return synonym_lists_[list];
}

void LeafPaths::chain(std::size_t leaf, std::vector<std::uint32_t>& out) const {
    const Leaf& l = leaves_[leaf];
    out.resize(l.length);
    std::uint32_t at = l.node;
    // Filled from the back, since nodes know only their parent; length ends the walk, so the
    // parent of the first keyword is not followed.
    for (std::size_t k = l.length; k-- > 0;) {
        out[k] = at;
        at = nodes_[at].parent;
    }
}

std::vector<std::string> LeafPaths::segments(std::size_t leaf) const {
    std::vector<std::uint32_t> nodes;
    chain(leaf, nodes);
    std::vector<std::string> out;
    out.reserve(nodes.size());
    for (auto n : nodes) out.emplace_back(name(n));
    return out;
}

std::string LeafPaths::path_key(std::size_t leaf) const {
    std::vector<std::uint32_t> nodes;
    chain(leaf, nodes);
    std::string key;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        if (k) key += kSeparator;
        key += key_piece(nodes[k]);
    }
    return key;
}

ThesaurusLeaf LeafPaths::leaf(std::size_t leaf) const {
    const auto syn = synonyms(leaf);
    return {segments(leaf), {syn.begin(), syn.end()}};
}

// Walks both keys in steps of the shorter remaining piece, so the chain a, b equals the single
// keyword a|b. If one key ends first, it sorts first.
int LeafPaths::compare_keys(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) const {
    KeyPieces x(*this, a), y(*this, b);
    while (!x.done() && !y.done()) {
        const auto ra = x.rest(), rb = y.rest();
        const std::size_t n = std::min(ra.size(), rb.size());
        if (const int c = std::memcmp(ra.data(), rb.data(), n); c != 0) return c < 0 ? -1 : 1;
        x.advance(n);
        y.advance(n);
    }
    if (x.done() && y.done()) return 0;
    return x.done() ? -1 : 1;
}

namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;

// FNV-1a over the bytes of a key, piece after piece.
std::uint64_t fnv(std::uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

}  // namespace

// Hashing piece by piece gives the hash of the joined key, so chains with the same key hash alike;
// equal hashes still need same_key to prove equality.
std::uint64_t LeafPaths::key_hash(std::span<const std::uint32_t> chain) const {
    std::uint64_t h = kFnvBasis;
    for (std::size_t k = 0; k < chain.size(); ++k) {
        if (k) h = fnv(h, kSeparator);
        h = fnv(h, key_piece(chain[k]));
    }
    return h;
}

void LeafPaths::prefix_hashes(std::span<const std::uint32_t> chain, std::vector<std::uint64_t>& out) const {
    out.resize(chain.size() + 1);
    out[0] = kFnvBasis;
    // Each hash goes on from the one before: for a, b the last is out[1] fed with the separator
    // and then b.
    for (std::size_t k = 0; k < chain.size(); ++k)
        out[k + 1] = fnv(k ? fnv(out[k], kSeparator) : out[k], key_piece(chain[k]));
}

void LeafPaths::sort_unique_by_key() {
    std::vector<KeyHead> heads(leaves_.size());
    std::vector<std::uint32_t> a, b;
    for (std::size_t i = 0; i < leaves_.size(); ++i) {
        chain(i, a);
        KeyPieces p(*this, a);
        KeyHead& h = heads[i];
        while (!p.done() && h.size < KeyHead::kBytes) {
            // Cut to the free room, so a long piece cannot write past the 24 bytes.
            const auto r = p.rest().substr(0, KeyHead::kBytes - h.size);
            std::memcpy(h.bytes.data() + h.size, r.data(), r.size());
            h.size = static_cast<std::uint8_t>(h.size + r.size());
            p.advance(r.size());
        }
        h.whole = p.done();
    }
    // The heads decide unless one is a prefix of the other and the key goes on.
    auto compare = [&](std::uint32_t i, std::uint32_t j) {
        const KeyHead &x = heads[i], &y = heads[j];
        const std::size_t n = std::min(x.size, y.size);
        if (const int c = std::memcmp(x.bytes.data(), y.bytes.data(), n); c != 0) return c;
        if (x.whole && y.whole) return x.size == y.size ? 0 : (x.size < y.size ? -1 : 1);
        // A head shorter than its bound is a whole key, a prefix of the other.
        if (x.whole) return -1;
        if (y.whole) return 1;
        // Here both heads are full and alike, so the chains decide; a and b are refilled for each
        // such comparison and keep their storage.
        chain(i, a);
        chain(j, b);
        return compare_keys(a, b);
    };
    std::vector<std::uint32_t> order(leaves_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    // Stability keeps equal keys in their first order, which makes the leaf kept below the
    // earliest one.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t i, std::uint32_t j) { return compare(i, j) < 0; });

    std::vector<Leaf> sorted;
    sorted.reserve(order.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        if (k == 0 || compare(order[k - 1], order[k]) != 0) sorted.push_back(leaves_[order[k]]);
    leaves_ = std::move(sorted);
}

}  // namespace quillo_core::thesaurus
