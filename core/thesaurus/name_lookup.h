// How the keyword thesaurus looks names up: the species a text of the
// user's keyword tree may stand for, and the interface the taxonomy handle
// implements to answer it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace quillo_core::thesaurus {

// One species a thesaurus text may stand for.
struct ThesaurusCandidate {
    std::string scientific;           // current scientific name
    std::string order;                // the species' order, empty when unknown
    std::optional<std::string> form;  // trinomial of the regional form the text matched
    std::int64_t node_id = 0;         // current taxonomy node
    bool exact = false;               // the matched name equals the text but for case and outer blanks
    bool operator==(const ThesaurusCandidate&) const = default;
};

// The look-ups through which the thesaurus resolves the leaves of a keyword
// tree. Texts, names and ids without a match are absent from the answers.
class NameLookup {
public:
    virtual ~NameLookup() = default;
    virtual Result<std::map<std::string, std::vector<ThesaurusCandidate>>> species(
        std::span<const std::string> texts) = 0;
    // The texts that name a taxon above species rank.
    virtual Result<std::set<std::string>> higher_ranks(std::span<const std::string> texts) = 0;
    // Species of `order` with a name one edit away from `text`.
    virtual Result<std::vector<ThesaurusCandidate>> near_species(std::string_view text, std::string_view order) = 0;
    // The trinomials of the regional forms of each scientific name.
    virtual Result<std::map<std::string, std::vector<std::string>>> forms_of(std::span<const std::string> names) = 0;

protected:
    NameLookup() = default;
    NameLookup(const NameLookup&) = default;
    NameLookup(NameLookup&&) = default;
    NameLookup& operator=(const NameLookup&) = default;
    NameLookup& operator=(NameLookup&&) = default;
};

// True when both names have a second word and those epithets, lower-cased,
// begin with the same four characters or are at most two edits apart: the
// epithet survived a change of genus.
bool same_epithet(std::string_view a, std::string_view b);

}  // namespace quillo_core::thesaurus
