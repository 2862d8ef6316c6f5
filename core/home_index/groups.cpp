/*
 * Gives group names small numeric ids and decides which group a detection belongs to. Groups maps
 * each class key of the index to an id; fam_sections may then override that for whole species when
 * a family filter is on, and section applies the override first and the class key second. Names
 * can still be added after construction, so overflow has to be checked once the last name is in.
 * The remaining functions turn tallies into JSON.
 */
#include "core/home_index/groups.h"

#include <cmath>

namespace quillo_core::home_index_agg {

using home_index::kNone;
namespace det_flag = home_index::det_flag;

// Leaves ids parallel to class_keys, so ids[k] is the group of class key k, and several class keys
// can share one id.
Groups::Groups(const HomeIndex& ix, const collections::GearGroupMap& groups) {
    auto& seen = index_;
    ids.reserve(ix.class_keys.size());
    for (const auto& triple : ix.class_keys) {
        std::string name =
            groups.group_of(ix.strs.text(triple[0]), ix.strs.text(triple[1]), ix.strs.text(triple[2]));
        auto it = seen.find(name);
        if (it == seen.end()) {
            if (names.size() >= kMaxNames) {
                overflowed_ = true;
                // The placeholder keeps ids aligned with class_keys. It is not a real assignment,
                // so the results are unusable once the overflow flag is set.
                ids.push_back(0);
                continue;
            }
            // The id is the size before the append, hence the index the name is about to take; the
            // map copies the name before it is moved away.
            it = seen.emplace(name, static_cast<std::uint16_t>(names.size())).first;
            names.push_back(std::move(name));
        }
        ids.push_back(it->second);
    }
}

// Adds an unknown name instead of failing; nothing is returned only when the table is full, and
// that also sets the overflow flag.
std::optional<std::uint16_t> Groups::id(std::string_view name) {
    if (auto it = index_.find(std::string(name)); it != index_.end()) return it->second;
    if (names.size() >= kMaxNames) {
        overflowed_ = true;
        return std::nullopt;
    }
    const auto id = static_cast<std::uint16_t>(names.size());
    names.emplace_back(name);
    index_.emplace(names.back(), id);
    return id;
}

namespace {

// A NaN confidence and one equal to the threshold both pass.
bool passes_floor(float conf, float threshold) { return std::isnan(conf) || !(conf < threshold); }

// A null mask means no restriction.
bool in_mask(const Bits* mask, std::size_t det) { return !mask || home_index::bit(*mask, det); }

}  // namespace

// Lets the detections of a species vote with their class groups, so that the species lands in one
// section even if its detections carry different class keys. Without a family filter the result is
// empty and section falls back to the class key.
SectionOverrides fam_sections(const HomeIndex& ix, bool families_filter, const Bits& photos, const Bits* det_mask,
                              Groups& groups, float threshold) {
    SectionOverrides out;
    if (!families_filter) return out;
    struct PairHash {
        // Multiplying by an odd constant keeps distinct pairs distinct while spreading their bits,
        // which helps where std::hash returns integers unchanged.
        std::size_t operator()(std::uint64_t v) const noexcept { return std::hash<std::uint64_t>{}(v * 0x9E3779B97F4A7C15ull); }
    };
    std::unordered_map<std::uint64_t, std::uint64_t, PairHash> counts;
    for (std::size_t p = 0; p < ix.photo_count(); ++p) {
        if (!home_index::bit(photos, p)) continue;
        for (std::uint32_t d = ix.det_offsets[p]; d < ix.det_offsets[p + 1]; ++d) {
            // Voting excludes only rejected detections, so ones not flagged as identified have a
            // say as well.
            if (ix.det_flags[d] & det_flag::kRejected) continue;
            if (!passes_floor(ix.det_confidence[d], threshold)) continue;
            if (!in_mask(det_mask, d)) continue;
            if (ix.species_key[d] == kNone) continue;
            // Packs the species key into the high half and the class key into the low half:
            // species 3 with class 5 gives 3 * 4294967296 + 5 = 12884901893. The loop below splits
            // it again.
            ++counts[(std::uint64_t{ix.species_key[d]} << 32) | ix.class_key[d]];
        }
    }
    collections::SectionVote vote;
    for (const auto& [pair, n] : counts) {
        const auto key = static_cast<std::uint32_t>(pair >> 32);
        const auto taxon = static_cast<std::uint32_t>(pair & 0xffffffffu);
        vote.add_n(ix.strs.text(key), groups.names[groups.ids[taxon]], n);
    }
    for (const auto& [key, group] : std::move(vote).finish()) {
        auto key_id = ix.strs.id(key);
        if (!key_id) continue;
        // May add a name; on overflow the species is skipped here, but the flag in groups remains
        // for the caller to see.
        auto gid = groups.id(group);
        if (!gid) continue;
        out[*key_id] = *gid;
    }
    return out;
}

std::uint16_t section(const HomeIndex& ix, std::size_t det, const SectionOverrides& overrides,
                      const std::vector<std::uint16_t>& ids) {
    if (!overrides.empty())
        if (auto it = overrides.find(ix.species_key[det]); it != overrides.end()) return it->second;
    return ids[ix.class_key[det]];
}

// Replaces the contents of out with the distinct groups in order of first detection; it stays
// empty if nothing qualifies.
void photo_groups(const HomeIndex& ix, std::size_t photo, const Bits* det_mask, const SectionOverrides& overrides,
                  const std::vector<std::uint16_t>& ids, float threshold, std::vector<std::uint16_t>& out) {
    out.clear();
    for (std::uint32_t d = ix.det_offsets[photo]; d < ix.det_offsets[photo + 1]; ++d) {
        if (!(ix.det_flags[d] & det_flag::kIdentified)) continue;
        if (!passes_floor(ix.det_confidence[d], threshold)) continue;
        if (!in_mask(det_mask, d)) continue;
        const std::uint16_t g = section(ix, d, overrides, ids);
        bool present = false;
        for (auto have : out) present = present || have == g;
        if (!present) out.push_back(g);
    }
}

// Reptiles and amphibians share one section; a group outside these names has none.
std::optional<std::string_view> section_for_group(std::string_view group) {
    if (group == "bird") return "bird";
    if (group == "mammal") return "mammal";
    if (group == "insect") return "insect";
    if (group == "reptiles" || group == "amphibian") return "reptile";
    if (group == "marine animals") return "aquatic";
    return std::nullopt;
}

namespace {

// Leaves out empty entries, so a missing key in the object stands for zero.
template <class Map>
nlohmann::json sizes(const Map& m) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : m)
        if (!v.empty()) out[k] = v.size();
    return out;
}

}  // namespace

nlohmann::json section_json(const SectionTallies& t) {
    nlohmann::json out = nlohmann::json::object();
    out["sectionSpecies"] = sizes(t.species);
    out["sectionFamilies"] = sizes(t.families);
    out["sectionImages"] = sizes(t.images);
    // Detections are held as plain counts and not containers, so they need their own loop with the
    // same omission of zeros.
    nlohmann::json det = nlohmann::json::object();
    for (const auto& [k, n] : t.detections)
        if (n > 0) det[k] = n;
    out["sectionDetections"] = std::move(det);
    out["sectionQueueImages"] = sizes(t.queue_images);
    out["sectionQueueToReview"] = sizes(t.queue_to_review);
    out["sectionQueueValidated"] = sizes(t.queue_validated);
    return out;
}

// A null pointer gives an empty object. The ids must come from the same Groups, since they index
// its names directly.
nlohmann::json by_group_json(const std::unordered_map<std::uint16_t, std::uint64_t>* counts, const Groups& groups) {
    nlohmann::json out = nlohmann::json::object();
    if (!counts) return out;
    for (const auto& [id, n] : *counts) out[groups.names[id]] = n;
    return out;
}

}  // namespace quillo_core::home_index_agg
