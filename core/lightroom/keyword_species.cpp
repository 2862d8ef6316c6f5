#include "core/lightroom/keyword_species.h"

#include <algorithm>

#include "core/thesaurus/resolve.h"

namespace quillo_core::lrcat {

namespace {

// The species one keyword name gives through its candidates: the first
// candidate that names exactly one species wins.
std::optional<std::string> species_of_level(const std::string& keyword, const KwLookups& lookups) {
    for (const auto& cand : thesaurus::name_candidates(keyword)) {
        if (thesaurus::looks_binomial(cand)) {
            if (auto accepted = lookups.binomial(cand)) return accepted;
            // A binomial the taxonomy does not know may still be a common name.
        }
        auto names = lookups.vernacular(cand);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        // A common name borne by several species names none of them.
        if (names.size() == 1) return names.front();
    }
    return std::nullopt;
}

struct Found {
    std::string species;
    std::string keyword;
    std::vector<KeywordPath> paths;
};

void record(std::vector<Found>& found, std::string species, const std::string& keyword, const KeywordPath& path) {
    for (auto& f : found) {
        if (f.species != species) continue;
        if (std::find(f.paths.begin(), f.paths.end(), path) == f.paths.end()) f.paths.push_back(path);
        return;
    }
    found.push_back({std::move(species), keyword, {path}});
}

}  // namespace

KwMatch match_species_with(std::span<const KeywordPath> paths, const KwLookups& lookups) {
    std::vector<Found> found;
    for (const auto& path : paths) {
        if (path.empty()) continue;
        if (auto sci = lookups.thesaurus(path)) {
            record(found, std::move(*sci), path.back(), path);
            continue;
        }
        // Only the assigned keyword and its parent speak for the photo: a
        // species higher up is a tree's grouping, not what was seen.
        const std::size_t n = path.size();
        const std::size_t levels = n >= 2 ? 2 : 1;
        for (std::size_t k = 0; k < levels; ++k) {
            const std::string& keyword = path[n - 1 - k];
            if (auto sci = species_of_level(keyword, lookups)) {
                record(found, std::move(*sci), keyword, path);
                break;
            }
        }
    }
    if (found.empty()) return KwMatch::none_found();
    if (found.size() > 1) return KwMatch::several_found();
    return {KwMatch::Kind::one, std::move(found.front().species), std::move(found.front().keyword),
            std::move(found.front().paths)};
}

}  // namespace quillo_core::lrcat
