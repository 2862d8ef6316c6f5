/*
 * Packs a removal's root into its keyword list and takes it out again, and decides by comparing
 * sequence numbers and keywords whether a parked operation still applies. The root must be
 * unpacked before the fate is judged, or the marker element would count as one of the names.
 */
#include "core/keywords/parked_fate.h"

#include <set>

namespace quillo_core::keywords {

std::vector<std::string> park_with_root(std::string_view root, std::vector<std::string> names) {
    names.insert(names.begin(), std::string(kRootMarker) + std::string(root));
    return names;
}

std::pair<std::optional<std::string>, std::vector<std::string>> unpark_root(std::vector<std::string> keywords) {
    if (!keywords.empty() && keywords.front().starts_with(kRootMarker)) {
        std::string root = keywords.front().substr(kRootMarker.size());
        keywords.erase(keywords.begin());
        return {std::move(root), std::move(keywords)};
    }
    return {std::nullopt, std::move(keywords)};
}

ParkedFate parked_fate(std::int64_t id, std::string_view op, std::span<const std::string> names,
                       std::span<const store::LiveMark> marks) {
    std::set<std::string, std::less<>> touched;
    bool later = false;
    for (const auto& m : marks) {
        if (m.seq <= id) continue;
        later = true;
        // A later rewrite settles the matter whatever the parked operation is, so the remaining
        // marks need not be read.
        if (m.op == "rewrite") return fate::Superseded{};
        touched.insert(m.keywords.begin(), m.keywords.end());
    }
    if (!later) return fate::Replay{};
    if (op == "remove") {
        std::vector<std::string> left;
        for (const auto& n : names)
            if (!touched.contains(n)) left.push_back(n);
        if (left.empty()) return fate::Superseded{};
        // Equal sizes mean nothing was touched. Names A, B, C with a later mark on B give Trimmed
        // with A and C, in their original order.
        if (left.size() == names.size()) return fate::Replay{};
        return fate::Trimmed{std::move(left)};
    }
    if (op == "rewrite") return fate::Replan{};
    // The last name is the leaf; a later mark on a higher rank alone does not stop the write.
    if (!names.empty() && touched.contains(names.back())) return fate::Superseded{};
    return fate::Replay{};
}

}  // namespace quillo_core::keywords
