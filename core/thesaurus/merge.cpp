#include "core/thesaurus/merge.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/text/text.h"

namespace quillo_core::thesaurus {

namespace {

// The name a moved keyword is recognised by: its own last segment.
std::string leaf_name(const MappedLeaf& leaf) {
    if (leaf.segments.empty()) return {};
    return taxonomy::unicode_lower(taxonomy::trim_unicode(leaf.segments.back()));
}

}  // namespace

void carry_manual(MappedLeaf& fresh, const MappedLeaf& stored) {
    fresh.status = Status::manual;
    fresh.method = Method::manual;
    fresh.node_id = stored.node_id;
    fresh.scientific = stored.scientific;
    fresh.form = stored.form;
    fresh.warning.reset();
}

MergeResult merge_reimport(std::span<const MappedLeaf> stored, std::vector<MappedLeaf> fresh) {
    std::unordered_set<std::string> fresh_keys;
    for (const auto& f : fresh) fresh_keys.insert(f.path_key);
    std::unordered_map<std::string, const MappedLeaf*> stored_by_key;
    for (const auto& s : stored) stored_by_key.emplace(s.path_key, &s);

    std::unordered_map<std::string, std::vector<const MappedLeaf*>> removed_by_name;
    std::size_t removed_total = 0;
    for (const auto& s : stored) {
        if (fresh_keys.contains(s.path_key)) continue;
        removed_by_name[leaf_name(s)].push_back(&s);
        ++removed_total;
    }
    std::unordered_map<std::string, std::size_t> added_by_name;
    for (const auto& f : fresh)
        if (!stored_by_key.contains(f.path_key)) ++added_by_name[leaf_name(f)];

    MergeStats stats;
    std::size_t removed_by_moves = 0;
    for (auto& f : fresh) {
        if (const auto same = stored_by_key.find(f.path_key); same != stored_by_key.end()) {
            if (same->second->status == Status::manual) {
                carry_manual(f, *same->second);
                ++stats.kept_manual;
            }
            continue;
        }
        const std::string name = leaf_name(f);
        const auto gone = removed_by_name.find(name);
        const auto added = added_by_name.find(name);
        if (gone != removed_by_name.end() && gone->second.size() == 1 && added != added_by_name.end() &&
            added->second == 1) {
            ++stats.moved;
            ++removed_by_moves;
            if (gone->second.front()->status == Status::manual) {
                carry_manual(f, *gone->second.front());
                ++stats.kept_manual;
            }
        } else {
            ++stats.added;
        }
    }
    stats.removed = removed_total - removed_by_moves;
    return {std::move(fresh), stats};
}

}  // namespace quillo_core::thesaurus
