/*
 * Works out which hand-made mappings of the stored thesaurus carry over to a fresh import, and
 * counts what changed. plan_reimport first pairs leaves by path key, then pairs the rest by leaf
 * name where that name was removed once and added once. merge_reimport applies the plan to the
 * fresh leaves through carry_manual. The plan holds indexes into stored, so it is valid only for
 * that same list in that order.
 */
#include "core/thesaurus/merge.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/text/text.h"

namespace quillo_core::thesaurus {

namespace {

std::string name_of_leaf(const MappedLeaf& leaf) {
    return leaf.segments.empty() ? std::string() : leaf_name(leaf.segments.back());
}

}  // namespace

std::string leaf_name(std::string_view last_segment) {
    return taxonomy::unicode_lower(taxonomy::trim_unicode(last_segment));
}

void carry_manual(MappedLeaf& fresh, const MappedLeaf& stored) {
    fresh.status = Status::manual;
    fresh.method = Method::manual;
    // Copied even when empty, so the species the fresh import found does not remain beside a
    // manual status.
    fresh.node_id = stored.node_id;
    fresh.scientific = stored.scientific;
    fresh.form = stored.form;
    fresh.warning.reset();
}

MergePlan plan_reimport(std::span<const MappedLeaf> stored, std::size_t fresh,
                        const std::function<std::string(std::size_t)>& key_of,
                        const std::function<std::string(std::size_t)>& name_of) {
    constexpr std::uint32_t kNone = MergePlan::kNone;
    // Each stored path key with its first leaf, and whether a fresh leaf has it.
    struct Stored {
        std::uint32_t first;
        bool in_fresh = false;
    };
    std::unordered_map<std::string, Stored> stored_by_key;
    for (std::size_t k = 0; k < stored.size(); ++k)
        stored_by_key.try_emplace(stored[k].path_key, Stored{static_cast<std::uint32_t>(k)});

    std::vector<std::uint32_t> same(fresh, kNone);
    std::unordered_map<std::string, std::size_t> added_by_name;
    for (std::size_t i = 0; i < fresh; ++i) {
        if (const auto it = stored_by_key.find(key_of(i)); it != stored_by_key.end()) {
            it->second.in_fresh = true;
            same[i] = it->second.first;
        } else {
            // Names are counted in full before moves are judged, as a second robin may come later;
            // name_of is asked again then and must answer the same.
            ++added_by_name[name_of(i)];
        }
    }
    std::unordered_map<std::string, std::vector<std::uint32_t>> removed_by_name;
    std::size_t removed_total = 0;
    for (std::size_t k = 0; k < stored.size(); ++k) {
        if (stored_by_key.at(stored[k].path_key).in_fresh) continue;
        removed_by_name[name_of_leaf(stored[k])].push_back(static_cast<std::uint32_t>(k));
        ++removed_total;
    }

    MergePlan plan;
    plan.carried.assign(fresh, kNone);
    MergeStats& stats = plan.stats;
    std::size_t removed_by_moves = 0;
    for (std::size_t i = 0; i < fresh; ++i) {
        if (same[i] != kNone) {
            // A stored leaf that is not manual leaves carried at kNone, so the fresh result
            // stands.
            if (stored[same[i]].status == Status::manual) {
                plan.carried[i] = same[i];
                ++stats.kept_manual;
            }
            continue;
        }
        const std::string name = name_of(i);
        const auto gone = removed_by_name.find(name);
        const auto added = added_by_name.find(name);
        // animals|robin stored and birds|robin fresh make one move, with nothing added or removed.
        // Two fresh robins under new parents would count as two added and one removed.
        if (gone != removed_by_name.end() && gone->second.size() == 1 && added != added_by_name.end() &&
            added->second == 1) {
            ++stats.moved;
            ++removed_by_moves;
            if (stored[gone->second.front()].status == Status::manual) {
                plan.carried[i] = gone->second.front();
                ++stats.kept_manual;
            }
        } else {
            ++stats.added;
        }
    }
    // Each move uses up a different removed leaf, since its name is unique on both sides, so this
    // cannot go below zero.
    stats.removed = removed_total - removed_by_moves;
    return plan;
}

MergeResult merge_reimport(std::span<const MappedLeaf> stored, std::vector<MappedLeaf> fresh) {
    const MergePlan plan = plan_reimport(
        stored, fresh.size(), [&](std::size_t i) { return fresh[i].path_key; },
        [&](std::size_t i) { return name_of_leaf(fresh[i]); });
    for (std::size_t i = 0; i < fresh.size(); ++i)
        if (plan.carried[i] != MergePlan::kNone) carry_manual(fresh[i], stored[plan.carried[i]]);
    return {std::move(fresh), plan.stats};
}

}  // namespace quillo_core::thesaurus
