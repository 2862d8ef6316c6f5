// Judging a photo's keyword species against what the system found in it:
// the candidates a box was classified with, or the species a user
// validated.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillo_core::keywords {

// The text before the first "(", its first two words joined by one blank.
std::string binomial_of(std::string_view text);
// Words of a text, split at Unicode white space.
std::size_t word_count(std::string_view text);

// One classifier candidate of a box.
struct Cand {
    std::string name;   // binomial of `label`
    std::string label;  // trimmed
    double score = 0;   // "confidence", 0 when missing or not a number
    bool operator==(const Cand&) const = default;
};

// The candidates of a candidates JSON array: objects with a non-blank
// string "label", in order; anything that is not an array gives none.
std::vector<Cand> parse_candidates(std::string_view json_text);

struct Agree {
    bool operator==(const Agree&) const = default;
};
struct Unknown {
    bool operator==(const Unknown&) const = default;
};
struct Contradicted {
    std::optional<std::size_t> rank;      // of the keyword species among the candidates
    std::optional<double> keyword_score;  // its score, exactly when `rank` is set
    std::string label;                    // the system's answer as shown
    std::string name;                     // its binomial
    double confidence = 0;
    bool operator==(const Contradicted&) const = default;
};
using Verdict = std::variant<Agree, Unknown, Contradicted>;

// Maps a name to its current accepted name (the name itself when unknown).
using CurrentName = std::function<std::string(const std::string&)>;

// A box's candidates against the keyword species: contradicted only when a
// confident top answer (>= 0.8) names another species and the keyword
// species is absent from the list or scored below 0.1.
Verdict judge(std::string_view keyword_species, const std::vector<Cand>& candidates, const CurrentName& current);
// A reviewed box's validated species against the keyword species; a
// genus-only validation ("Corvus sp.") says nothing.
Verdict judge_confirmed(std::string_view keyword_species, std::string_view validated, const CurrentName& current);

}  // namespace quillo_core::keywords
