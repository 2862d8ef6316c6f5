// What the context verdicts of one photo are computed from, and what they
// give back (`TaxonomyDb::context_verdicts`).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_core::taxonomy {

// One detection of the photo.
struct ContextZoneInput {
    std::string class_;                   // detector class
    std::string candidates;               // the classifier's candidates (JSON array)
    std::optional<std::string> validated; // validated species label, for validated or overridden boxes
    std::array<float, 4> bbox{};          // x1, y1, x2, y2
    float det_conf = 0;                   // detector confidence
    bool has_verdict = false;             // already holds a non-empty verdict of any kind
};

// One optional verdict text per input, in input order.
struct ContextAnswer {
    std::vector<std::optional<std::string>> verdicts;
};

// The scientific part of a classifier label: the text before the first
// " (", trimmed of white space; the whole label trimmed when it has none.
std::string species_binomial(std::string_view label);

}  // namespace quillo_core::taxonomy
