/*
 * Counts species, photos and detections per group for a scope, reading the home index's columns. A
 * first pass over the photos collects votes, from which each species key gets one winning group
 * together with its species and box counts. A second pass counts photos by those winners, so it
 * cannot start before all votes are in. Both passes use the same test for which boxes count.
 */
#include "core/home_index/families_agg.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "core/home_index/groups.h"
#include "core/review/card_scope.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::home_index_agg {

using home_index::bit;
using home_index::kNone;
namespace det_flag = home_index::det_flag;

std::optional<nlohmann::json> families_summary_value(const HomeIndex& ix, const quillo_tauri::server::CardScope& scope,
                                                     const collections::GearGroupMap& group_map,
                                                     const std::optional<std::set<std::string, std::less<>>>& totals,
                                                     float threshold) {
    const auto photos = ix.photo_set(scope, threshold);
    if (!photos) return std::nullopt;
    const auto mask = ix.det_mask(scope);
    Groups groups(ix, group_map);
    if (groups.overflowed()) return std::nullopt;
    // A box without a confidence (NaN) passes the threshold, and an absent mask lets every box
    // through. Both passes must share this test: `winner.at` below throws for a key that got no
    // vote.
    auto counted = [&](std::uint32_t d) {
        if (ix.det_flags[d] & det_flag::kRejected) return false;
        const float conf = ix.det_confidence[d];
        if (!std::isnan(conf) && conf < threshold) return false;
        if (mask && !bit(*mask, d)) return false;
        return ix.species_key[d] != kNone;
    };

    // Votes per species key: its boxes' own groups, no overrides.
    std::unordered_map<std::uint32_t, std::unordered_map<std::uint16_t, std::uint64_t>> votes;
    for (std::size_t p = 0; p < ix.photo_count(); ++p) {
        if (!bit(*photos, p)) continue;
        // The boxes of photo p lie between two neighbouring offsets. The vote is filed under the
        // box's species key, but the group comes from its class key, so one species can have votes
        // in several groups.
        for (std::uint32_t d = ix.det_offsets[p]; d < ix.det_offsets[p + 1]; ++d)
            if (counted(d)) ++votes[ix.species_key[d]][groups.ids[ix.class_key[d]]];
    }
    struct Tally {
        std::uint64_t species = 0, photos = 0, detections = 0;
    };
    std::unordered_map<std::uint32_t, std::uint16_t> winner;
    std::unordered_map<std::uint16_t, Tally> tally;
    for (const auto& [key, by_group] : votes) {
        std::uint16_t best = 0;
        std::uint64_t best_n = 0, total = 0;
        bool first = true;
        for (const auto& [gid, n] : by_group) {
            total += n;
            // The tie on the smaller name makes the winner independent of the hash map's order:
            // three votes each for "A" and "B" give "A".
            if (first || n > best_n || (n == best_n && groups.names[gid] < groups.names[best])) {
                best = gid;
                best_n = n;
                first = false;
            }
        }
        winner[key] = best;
        Tally& t = tally[best];
        // A rank-level key adds no species, yet its boxes and photos still count.
        if (!rank_level::is_rank_level(ix.strs.text(key))) ++t.species;
        // The winner gets all boxes of the key, including those that voted for another group.
        t.detections += total;
    }

    // Photos per winning group, and the photos of the counted groups.
    auto in_totals = [&](std::uint16_t gid) { return !totals || totals->contains(groups.names[gid]); };
    std::uint64_t total_photos = 0;
    // Holds each group once per photo. A photo with two groups adds one to both but only one to
    // the total, so totalPhotos can be less than the sum of the groups.
    std::vector<std::uint16_t> seen;
    for (std::size_t p = 0; p < ix.photo_count(); ++p) {
        if (!bit(*photos, p)) continue;
        seen.clear();
        for (std::uint32_t d = ix.det_offsets[p]; d < ix.det_offsets[p + 1]; ++d) {
            if (!counted(d)) continue;
            const std::uint16_t gid = winner.at(ix.species_key[d]);
            if (std::find(seen.begin(), seen.end(), gid) == seen.end()) seen.push_back(gid);
        }
        for (auto gid : seen) ++tally[gid].photos;
        if (std::any_of(seen.begin(), seen.end(), in_totals)) ++total_photos;
    }
    nlohmann::json species = nlohmann::json::object(), photo_counts = nlohmann::json::object(),
                   detections = nlohmann::json::object();
    std::uint64_t total_species = 0;
    for (const auto& [gid, t] : tally) {
        const std::string& name = groups.names[gid];
        species[name] = t.species;
        photo_counts[name] = t.photos;
        detections[name] = t.detections;
        // Groups outside `totals` still appear in the three objects; they are only left out of the
        // totals.
        if (in_totals(gid)) total_species += t.species;
    }
    return nlohmann::json{{"species", std::move(species)},
                          {"photos", std::move(photo_counts)},
                          {"detections", std::move(detections)},
                          {"totalSpecies", total_species},
                          {"totalPhotos", total_photos}};
}

}  // namespace quillo_core::home_index_agg
