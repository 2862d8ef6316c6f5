// Which single species, if any, a photo's catalog keywords name.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillo_core::lrcat {

using KeywordPath = std::vector<std::string>;  // top keyword first, the assigned one last

// The judgement of one photo's keyword paths.
struct KwMatch {
    enum class Kind { none, one, several };
    Kind kind = Kind::none;
    // Set for `one`: the scientific name found, the keyword name at which it
    // was found, and every path of the photo that named it (each once).
    std::string species;
    std::string keyword;
    std::vector<KeywordPath> paths;

    static KwMatch none_found() { return {}; }
    static KwMatch several_found() { return {Kind::several, {}, {}, {}}; }
    bool operator==(const KwMatch&) const = default;
};

// What the matcher may ask: the thesaurus for a whole path, the taxonomy
// for the accepted name of a binomial, and the species that bear a
// vernacular name.
struct KwLookups {
    std::function<std::optional<std::string>(std::span<const std::string> path)> thesaurus;
    std::function<std::optional<std::string>(const std::string& binomial)> binomial;
    std::function<std::vector<std::string>(const std::string& vernacular)> vernacular;
};

// Paths are taken in order. A path the thesaurus knows gives its species;
// otherwise the leaf, and only when it gives nothing the level above it,
// are tried through their name candidates. One species found gives `one`,
// two or more different ones `several`.
KwMatch match_species_with(std::span<const KeywordPath> paths, const KwLookups& lookups);

}  // namespace quillo_core::lrcat
