/*
 * Makes one pass over the rows of a browse filter and builds two results from it: the facts of
 * each photo and the section of each species. A row with a usable species name casts one vote for
 * a section, taken from its taxonomy when that gives a non-blank first rank and otherwise from the
 * detector's label. The votes are settled after the last row.
 */
#include "core/browse/photo_facts.h"

#include <algorithm>

#include "core/browse/browse_query.h"
#include "core/review/collections/animal_group.h"
#include "core/review/collections/detection_taxonomy.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::browse {

namespace {

// The section of a detector label: "bird", "mammal" and "insect" as they
// are, reptiles and amphibians together, anything else aquatic.
std::string section_of_label(const std::optional<std::string>& label) {
    // A missing label reads as empty text and ends as "aquatic".
    std::string l = label.value_or("");
    for (char& c : l)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (l == "bird" || l == "mammal" || l == "insect") return l;
    if (l == "reptiles" || l == "amphibian") return "reptile";
    return "aquatic";
}

}  // namespace

Result<std::pair<std::unordered_map<std::string, PhotoFacts>, collections::SectionMap>> photo_facts_and_families(
    db::Connection& conn, const BrowseFilter& filter) {
    auto rows = browse_filtered_raws(conn, filter);
    if (!rows) return std::unexpected(std::move(rows).error());

    std::unordered_map<std::string, PhotoFacts> facts;
    collections::SectionVote vote;
    for (const ShotRaw& r : *rows) {
        // The entry is made before a row can be skipped, so a photo with no named species still
        // appears, with an empty list.
        PhotoFacts& f = facts[r.lr_id];
        if (!f.place && r.location && !r.location->empty()) f.place = r.location;
        auto [sci, label] = collections::species_label_from(r.state, r.validated, r.parsed_candidates());
        if (!sci || sci->empty() || rank_level::is_rank_level(*sci)) continue;
        const auto ranks =
            collections::taxonomy_ranks_for_detection_from(r.state, r.validated, r.parsed_candidates(),
                                                           r.validated_taxonomy);
        const std::string section = ranks && !taxonomy::trim_unicode(ranks->first).empty()
                                        ? bioclip::family_of_taxon(ranks->first, ranks->second)
                                        : section_of_label(r.animal_class);
        // The vote comes before the duplicate check, so three boxes of one species count three
        // times, and before `sci` is moved from below.
        vote.add_n(*sci, section, 1);
        if (std::none_of(f.species.begin(), f.species.end(), [&](const auto& s) { return s.first == *sci; }))
            f.species.emplace_back(std::move(*sci), std::move(label));
    }
    return std::pair{std::move(facts), std::move(vote).finish()};
}

}  // namespace quillo_core::browse
