// The dashboard groups of the in-memory answers: a small integer per group
// name, the majority vote that gives a species one group for a whole scope
// when the request narrows to some groups, the group of a box after that
// vote, the distinct groups of a photo, and the five card sections of the
// statistics card.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/home_index/home_index.h"
#include "core/review/collections/sections.h"

namespace quillo_core::home_index_agg {

using home_index::Bits;
using home_index::HomeIndex;

// Group names with dense 16-bit ids, in order of first appearance: first
// the group of every taxon triple of the index, then names asked for later.
struct Groups {
    static constexpr std::size_t kMaxNames = 65536;

    std::vector<std::string> names;
    // Per entry of the index's taxon triples (`class_keys`).
    std::vector<std::uint16_t> ids;

    Groups(const HomeIndex& ix, const collections::GearGroupMap& groups);

    // The name's id, appended when absent; none once the table is full. A
    // full table makes `overflowed()` true for good: the caller then cannot
    // answer from the index.
    std::optional<std::uint16_t> id(std::string_view name);
    bool overflowed() const { return overflowed_; }

private:
    std::unordered_map<std::string, std::uint16_t> index_;
    bool overflowed_ = false;
};

// Species key id → group id.
using SectionOverrides = std::unordered_map<std::uint32_t, std::uint16_t>;

// The species vote of a scope (empty when `families_filter` is off): every
// box of the photos in `photos`, not rejected, passing the floor and the
// mask, with a species key, votes for the group of its taxon triple; the
// winner of each key by `collections::SectionVote`. A winning name the
// table cannot take any more is left out and overflows `groups`.
SectionOverrides fam_sections(const HomeIndex& ix, bool families_filter, const Bits& photos, const Bits* det_mask,
                              Groups& groups, float threshold);

// The group id of detection row `det`.
std::uint16_t section(const HomeIndex& ix, std::size_t det, const SectionOverrides& overrides,
                      const std::vector<std::uint16_t>& ids);

// The distinct groups of the identified boxes of photo row `photo` that pass
// the floor and the mask, in first-appearance order.
void photo_groups(const HomeIndex& ix, std::size_t photo, const Bits* det_mask, const SectionOverrides& overrides,
                  const std::vector<std::uint16_t>& ids, float threshold, std::vector<std::uint16_t>& out);

// "bird", "mammal", "insect", "reptile" or "aquatic" for the group names
// that have a card section; none for every other name.
std::optional<std::string_view> section_for_group(std::string_view group);

// The seven per-section tallies of the statistics card.
struct SectionTallies {
    std::map<std::string, std::set<std::string>> species;
    std::map<std::string, std::set<std::string>> families;
    std::map<std::string, std::set<std::int64_t>> images;
    std::map<std::string, std::int64_t> detections;
    std::map<std::string, std::set<std::int64_t>> queue_images;
    std::map<std::string, std::set<std::int64_t>> queue_to_review;
    std::map<std::string, std::set<std::int64_t>> queue_validated;
};

// "sectionSpecies", "sectionFamilies", "sectionImages", "sectionDetections",
// "sectionQueueImages", "sectionQueueToReview", "sectionQueueValidated":
// section → size of the set (the count itself for the detections); a
// section with an empty set or no detections is left out.
nlohmann::json section_json(const SectionTallies& t);

// Group name → photos of one key ({} for none).
nlohmann::json by_group_json(const std::unordered_map<std::uint16_t, std::uint64_t>* counts, const Groups& groups);

}  // namespace quillo_core::home_index_agg
