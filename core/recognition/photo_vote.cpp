/*
 * Lets similar animals of one photo correct each other's uncertain names. decide links animals of
 * the same class whose embeddings are close, then in several passes adds the neighbours' scores to
 * an animal's own candidates and switches when another name clearly wins. The result has one
 * decision per animal, in input order.
 */
#include "core/recognition/photo_vote.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "core/text/text.h"

namespace quillo_core::photo_vote {

namespace {

float norm_of(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    // The floor keeps the cosine's division defined; an all-zero embedding then gets cosine 0.
    return std::max(static_cast<float>(std::sqrt(s)), std::numeric_limits<float>::epsilon());
}

// Both vectors must have the same length, which decide checks before calling.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
    return static_cast<float>(s);
}

// The index must be valid, so callers rule out an empty candidate list first.
const std::string& chosen_name(const Animal& a, std::size_t choice) { return a.candidates[choice].first; }

}  // namespace

std::string vote_name(const std::string& label) {
    std::string_view s = label;
    // "Felis catus (cat)" becomes "Felis catus".
    if (auto p = s.find(" ("); p != std::string_view::npos) s = s.substr(0, p);
    return std::string(taxonomy::trim_ascii(s));
}

std::vector<VoteDecision> decide(const std::vector<Animal>& animals, const VoteParams& params) {
    const std::size_t n = animals.size();
    std::vector<VoteDecision> out(n);
    if (n < params.min_animals) return out;

    std::vector<float> norms(n);
    for (std::size_t i = 0; i < n; ++i) norms[i] = norm_of(animals[i].embedding);

    std::vector<std::vector<std::size_t>> neighbours(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const auto& a = animals[i];
            const auto& b = animals[j];
            if (a.class_ != b.class_ || a.embedding.size() != b.embedding.size()) continue;
            const float cos = dot(a.embedding, b.embedding) / (norms[i] * norms[j]);
            if (cos >= params.min_cosine) neighbours[i].push_back(j);
        }
    }

    std::vector<std::size_t> current(n, 0);
    const int passes = std::max(params.passes, 1);
    for (int pass = 0; pass < passes; ++pass) {
        // Changes go into a copy so that all animals in a pass see the same choices and their
        // order does not matter.
        auto next = current;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& a = animals[i];
            // The + 1 counts the animal itself, so min_animals is the size of the group including
            // it.
            if (a.via_dog_prototype || a.candidates.size() < 2 || a.margin > params.max_margin ||
                neighbours[i].size() + 1 < params.min_animals)
                continue;
            std::vector<float> score(a.candidates.size());
            std::unordered_map<std::string_view, std::size_t> position;  // a repeated name: the later one
            for (std::size_t k = 0; k < a.candidates.size(); ++k) {
                score[k] = a.candidates[k].second;
                position[a.candidates[k].first] = k;
            }
            for (std::size_t j : neighbours[i]) {
                const auto& b = animals[j];
                if (b.candidates.empty()) continue;
                auto it = position.find(chosen_name(b, current[j]));
                // A neighbour votes for its current choice but with the score of its first
                // candidate, even after it has switched.
                if (it != position.end()) score[it->second] += b.candidates.front().second;
            }
            std::size_t best = 0;
            for (std::size_t k = 1; k < score.size(); ++k)
                if (score[k] > score[best]) best = k;
            const std::size_t c = current[i];
            // With a ratio of 1.5, own scores 0.5 and 0.4 and two neighbours adding 0.6 each to
            // the second name, 1.6 is at least 0.75, so it switches. The 1e-9 floor keeps the
            // threshold above zero for a positive ratio.
            if (best != c && score[best] >= params.switch_ratio * std::max(score[c], 1e-9f)) next[i] = best;
        }
        current = std::move(next);
    }

    for (std::size_t i = 0; i < n; ++i) {
        // Choice 0 is the animal's own first candidate, so its decision stays at the default.
        if (current[i] == 0) continue;
        const auto& mine = chosen_name(animals[i], current[i]);
        // Counted from the final choices and without the animal itself, so votes cannot exceed the
        // neighbour count passed beside it.
        std::size_t votes = 0;
        for (std::size_t j : neighbours[i])
            if (!animals[j].candidates.empty() && chosen_name(animals[j], current[j]) == mine) ++votes;
        out[i] = VoteDecision::Switch(current[i], votes, neighbours[i].size());
    }
    return out;
}

}  // namespace quillo_core::photo_vote
