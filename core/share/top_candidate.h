// The parts of a box's top candidate the sharing summaries read (its class,
// genus, epithet and common name), taken out of the candidates text in one
// pass that builds no document: the summaries scan every box of the
// library, and building a document of each list cost several times the
// reading of the rows.
//
// The pass accepts exactly the texts nlohmann's parser accepts (a leading
// byte order mark, strict JSON, valid UTF-8, numbers that stay finite) and
// keeps the last of repeated keys as it does, so a list reads the same as
// through `collections::parse_candidates`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillo_core::share {

// Each member is the top candidate's string of that name, none when the
// text is not a JSON array, its first element is not an object, or the
// member is missing, not a string or empty (the readers treat all of these
// alike).
struct TopCandidate {
    std::optional<std::string> cls, genus, species, common;
    bool operator==(const TopCandidate&) const = default;
};

TopCandidate top_candidate(std::string_view candidates_text);

// A one-candidate list holding those members, for the readers of
// core/review/collections.
nlohmann::json candidates_of(const TopCandidate& top);

}  // namespace quillo_core::share
