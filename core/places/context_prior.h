// The context prior: for a photo without a place, the animals identified
// with confidence stand in for geography. The places where those anchor
// species all live make a region, and the other boxes' candidates are
// re-ranked by whether their ranges reach it. Pure decision logic over
// in-memory records; it touches neither the database nor the network.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillo_core::context_prior {

// One candidate species of a box.
struct Cand {
    std::string name;  // scientific name
    float conf = 0;    // score; 1.0 for a species the user validated
};

// One animal box of the photo.
struct Zone {
    std::string class_;                 // detector class: "bird", "mammal", ...
    std::vector<Cand> cands;            // best first; only the validated species when validated
    std::optional<std::string> tax_class;  // taxonomic class of the first classifier candidate
    std::optional<std::string> family;     // taxonomic family of the first classifier candidate
    std::array<float, 4> bbox{};        // x1, y1, x2, y2, normalised
    float det_conf = 0;                 // detector confidence
    float margin = 0;                   // cosine-similarity margin of the first two candidates
    bool weak = false;                  // its own identification must not anchor
    bool validated = false;             // the species was validated by the user
};

// The known distribution of one species, as one-degree cell keys.
struct Range {
    std::unordered_set<std::int32_t> all;   // every cell
    std::unordered_set<std::int32_t> core;  // the most observed cells holding 95 % of observations

    // From (cell key, observation count) pairs; none give two empty sets.
    static Range from_counts(std::vector<std::pair<std::int32_t, std::uint32_t>> counts);
};

// Name → range; null when the species has no known range.
using RangeLookup = std::function<const Range*(const std::string&)>;

// What the anchors say about the photo.
struct Context {
    std::vector<std::string> anchors;       // distinct anchor names, sorted
    float strength = 0.5f;                  // 0.5..1.0
    std::unordered_set<std::int32_t> cells; // where every anchor species lives
    std::vector<bool> skip;                 // per zone: not judged
};

// The judgement of one box: the new order of its candidates (indices into
// `cands`) and the new score of each, in that order.
struct Verdict {
    std::vector<std::size_t> order;
    std::vector<float> scores;
};

// The cosine-similarity margin a box of this detector class needs to anchor.
std::optional<float> anchor_margin(std::string_view class_);

// Whether a box may serve as an anchor on its own merits.
bool qualifies(const Zone& zone, const RangeLookup& range);

// The region and strength given by the anchors of a photo, when it has at
// least two anchors whose ranges meet.
std::optional<Context> context_of(const std::vector<Zone>& zones, const RangeLookup& range);

// The context, and one verdict per zone (absent where the box keeps its
// first candidate, is skipped or has fewer than two candidates).
std::pair<std::optional<Context>, std::vector<std::optional<Verdict>>> judge(const std::vector<Zone>& zones,
                                                                            const RangeLookup& range);

}  // namespace quillo_core::context_prior
