// The photo vote: boxes of one photo that show similar animals of one class
// settle the species of a box whose own classification is nearly tied. The
// vote only reorders a box's own candidates; it never brings in a species
// the box's list does not hold.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quillo_core::photo_vote {

// One box taking part in the vote.
struct Animal {
    std::string class_;                                   // the box's animal class
    std::vector<float> embedding;                         // its crop embedding
    std::vector<std::pair<std::string, float>> candidates;  // (name, confidence), best first
    float margin = 0;                                     // cosine of the first minus the second candidate
    bool via_dog_prototype = false;                       // the first candidate came through the dog prototype
};

struct VoteParams {
    std::size_t min_animals = 3;   // fewest boxes for a vote and fewest members of a voting group
    int passes = 2;                // voting passes (below 1 counts as 1)
    float min_cosine = 0.8f;       // least cosine of two embeddings for neighbours
    float switch_ratio = 3.0f;     // a challenger must score this many times the current choice
    float max_margin = 0.04f;      // a box listens only when its own first two are this close
};

struct VoteDecision {
    bool keep = true;
    std::size_t index = 0;  // Switch: the candidate to promote (never 0)
    std::size_t votes = 0;  // Switch: neighbours ending on the same name
    std::size_t of = 0;     // Switch: the box's neighbours
    bool operator==(const VoteDecision&) const = default;
    static VoteDecision Keep() { return {}; }
    static VoteDecision Switch(std::size_t index, std::size_t votes, std::size_t of) {
        return {false, index, votes, of};
    }
};

// One decision per animal, in order. Pure.
std::vector<VoteDecision> decide(const std::vector<Animal>& animals, const VoteParams& params = {});

// A candidate label reduced to the name the vote compares: the text before
// the first " (" trimmed of white space.
std::string vote_name(const std::string& label);

}  // namespace quillo_core::photo_vote
