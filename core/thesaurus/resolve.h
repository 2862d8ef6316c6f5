// Ties the leaves of an imported keyword tree to species without the
// user's help: by the leaf's own names, the keyword above it, its siblings
// and the order that dominates its branch. Where the names are ambiguous or
// contradict each other nothing is mapped; a warning, a suggestion or the
// alternatives are left for the user to decide.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"
#include "core/thesaurus/leaf_paths.h"
#include "core/thesaurus/model.h"
#include "core/thesaurus/name_lookup.h"

namespace quillo_core::thesaurus {

// The outcome for one leaf.
struct Resolution {
    std::vector<ThesaurusCandidate> alternatives;  // every candidate of an ambiguous leaf
    std::optional<ThesaurusCandidate> chosen;      // the species the leaf is mapped to
    std::optional<std::string> warning;            // "ambiguous" or "siblings_disagree"
    std::optional<ThesaurusCandidate> suggestion;  // proposed, not mapped
    Status status = Status::unresolved;            // never manual
    std::optional<Method> method;                  // set only when resolved

    // Unresolved with the warning "ambiguous": all `candidates` offered.
    static Resolution ambiguous(std::optional<ThesaurusCandidate> suggestion,
                                std::vector<ThesaurusCandidate> candidates);
    bool operator==(const Resolution&) const = default;
};

// One resolution per leaf, in leaf order. The taxonomy is asked in batches
// (one `species`, one `forms_of`, one `higher_ranks` call) plus one
// `near_species` call per leaf that only a spelling fix could map. Any
// look-up error ends the whole call with that error.
Result<std::vector<Resolution>> resolve(std::span<const ThesaurusLeaf> leaves, NameLookup& lookup);

// The resolutions of the leaves of a LeafPaths, in leaf order; only those
// with more than the plain unresolved outcome take room.
struct Resolutions {
    static constexpr std::uint32_t kPlain = static_cast<std::uint32_t>(-1);
    std::vector<std::uint32_t> at;  // per leaf: its index in `list`, or kPlain
    std::vector<Resolution> list;
    std::size_t size() const { return at.size(); }
    const Resolution& operator[](std::size_t leaf) const;
};

// The same rules over leaves whose paths share their ancestors.
Result<Resolutions> resolve(const LeafPaths& leaves, NameLookup& lookup);

// The record of one leaf with its resolution.
MappedLeaf to_mapped_leaf(std::vector<std::string> segments, std::vector<std::string> synonyms, const Resolution& r,
                          std::string_view source);

// The records the thesaurus dialog and the table hold, pairing leaves and
// resolutions by position (the shorter list bounds the result).
std::vector<MappedLeaf> to_mapped(std::span<const ThesaurusLeaf> leaves, std::span<const Resolution> resolutions,
                                  std::string_view source);

// The texts a keyword may name a species by: the text, then the part in
// the outermost (), {} and [] brackets and the parts around them; each
// trimmed of blanks and of , - ; at its ends; no empty or repeated text.
std::vector<std::string> name_candidates(std::string_view text);

// The names of a leaf: the name candidates of its keyword, of each part
// between " ou " and between " or ", and of each synonym, without repeats.
// The first is the trimmed keyword itself.
std::vector<std::string> leaf_names(const ThesaurusLeaf& leaf);

// Two or three words, the first capitalised and the others lower-case
// letters and hyphens: how a binomial or trinomial is written.
bool looks_binomial(std::string_view text);

// `name` has the epithet of the candidate's species, or, for a candidate
// that is a regional form, of its genus with the form's own epithet.
bool same_epithet_as(std::string_view name, const ThesaurusCandidate& candidate);

}  // namespace quillo_core::thesaurus
