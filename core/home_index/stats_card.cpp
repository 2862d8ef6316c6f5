/*
 * Turns the columns of boxes into one JSON card in two passes over the rows. Both passes step
 * photo by photo, so they need the rows of a photo to stand next to each other. The first pass
 * counts boxes and photos and tallies by group, species key, lineage and country; each key then
 * gets one section by vote, and only after that can the second pass count the photos of a section.
 * The whole library's card is kept in a memo under a lock, while a catalog's card is computed on
 * each call.
 */
#include "core/home_index/stats_card.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/home_index/groups.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::home_index_agg {

using home_index::kNone;
namespace sf = home_index::stats_flag;

namespace {

// Section codes 1 bird, 2 mammal, 3 reptile, 4 insect, 5 aquatic.
constexpr std::array<const char*, 6> kSectionNames = {"", "bird", "mammal", "reptile", "insect", "aquatic"};
// The codes in ascending order of their names.
constexpr std::array<std::uint8_t, 5> kByName = {5, 1, 4, 2, 3};

// Gives 0 for a group without a section. The passes keep such a group in the per-group counts but
// leave it out of the per-section ones. The search starts at 1 because entry 0 is the empty name
// that stands for no section.
std::uint8_t code_of_group(std::string_view group) {
    auto s = section_for_group(group);
    if (!s) return 0;
    for (std::uint8_t k = 1; k < kSectionNames.size(); ++k)
        if (*s == kSectionNames[k]) return k;
    return 0;
}

// A linear search is enough here, since a list holds only the distinct groups of a single photo.
void add_once(std::vector<std::uint32_t>& list, std::uint32_t v) {
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// The fields do not share one base: `detections`, `photos` and `to_review` come from boxes that
// name a species, while `validated`, `fully_validated` and `names` come from every box that
// reaches the tallies. A group can therefore have validated boxes and no detections.
struct GroupTally {
    std::uint64_t detections = 0, validated = 0, photos = 0, to_review = 0, fully_validated = 0, names = 0;
};

// `votes` is indexed by section code. `section` holds its final value only after the loop between
// the two passes, so nothing may read it earlier.
struct KeyTally {
    std::array<std::uint64_t, 6> votes{};
    std::uint32_t family = kNone;
    std::uint64_t detections = 0;
    std::uint8_t section = 5;
    bool used = false;
};

// Counters per interned text, in a vector as long as the interner: the card
// adds to them for nearly every box, and a hash lookup each time costs more
// than the rest of the pass. `used` lists the ids touched, in first-touch
// order. kNone has the last slot.
template <class T>
struct Dense {
    std::vector<T> at;
    std::vector<std::uint32_t> used;
    // With 10 texts there are 11 slots: ids 0 to 9 use their own and kNone uses slot 10. Indexing
    // does not record the id in `used`; the caller must push it on the first touch, or later loops
    // over `used` miss it.
    explicit Dense(std::size_t texts) : at(texts + 1) {}
    std::size_t slot(std::uint32_t id) const { return id == kNone ? at.size() - 1 : id; }
    T& operator[](std::uint32_t id) { return at[slot(id)]; }
};

}  // namespace

nlohmann::json stats_parts(const StatsFacts& f, const std::optional<std::string>& catalog, float floor) {
    std::optional<std::uint32_t> cat;
    // A catalog name that no box carries becomes kNone instead of staying unset. That keeps
    // "unknown catalog", which matches no box, apart from "no catalog given", which matches every
    // box with a photo row.
    if (catalog) cat = f.strs.id(*catalog).value_or(kNone);
    // A box without a confidence (NaN) passes whatever the floor, and a confidence equal to the
    // floor passes too.
    auto passes = [&](std::size_t d) { return std::isnan(f.confidence[d]) || !(f.confidence[d] < floor); };
    auto in_scope = [&](std::size_t d) {
        return (f.flags[d] & sf::kPhotoExists) && (!cat || (*cat != kNone && f.catalog[d] == *cat));
    };

    const std::size_t texts = f.strs.strs.size();
    // Each group id's small index, its section code and its tallies.
    Dense<std::int32_t> group_slot(texts);
    // 0 is a valid slot, so the untouched state has to be negative.
    std::fill(group_slot.at.begin(), group_slot.at.end(), -1);
    std::vector<std::uint32_t> group_ids;
    std::vector<std::uint8_t> group_codes;
    // The section lookup compares texts, so it is done once per distinct group here and the passes
    // only read `group_codes`.
    for (auto g : f.group)
        if (group_slot[g] < 0) {
            group_slot[g] = static_cast<std::int32_t>(group_ids.size());
            group_ids.push_back(g);
            group_codes.push_back(code_of_group(f.strs.text(g)));
        }
    std::vector<GroupTally> groups(group_ids.size());
    // The group slot a current name was first counted for; a name met in
    // several groups keeps its other pairs in `name_pairs`.
    constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
    std::vector<std::uint32_t> name_group(texts + 1, kUnset);
    std::unordered_set<std::uint64_t> name_pairs;

    std::uint64_t images = 0, images_to_review = 0, detections = 0, validated = 0, open_photos = 0;
    Dense<KeyTally> keys(texts);
    Dense<std::int64_t> chains(texts);  // lineage → validated count
    Dense<std::uint32_t> chain_species(texts);
    Dense<std::uint64_t> countries(texts);
    std::array<std::uint64_t, 6> queue_images{}, queue_to_review{}, queue_validated{}, section_images{};

    std::vector<std::uint32_t> tally_groups, scanned_groups;
    const std::size_t n = f.size();
    for (std::size_t start = 0; start < n;) {
        std::size_t end = start;
        while (end < n && f.photo[end] == f.photo[start]) ++end;
        // These flags gather what the boxes of one photo say, so that the photo is counted at most
        // once after its boxes are read.
        bool classified = false, classified_review = false, classified_open = false, tally_review = false,
             scanned_open = false;
        tally_groups.clear();
        scanned_groups.clear();
        for (std::size_t d = start; d < end; ++d) {
            if (!passes(d)) continue;
            const std::uint8_t fl = f.flags[d];
            if (in_scope(d)) {
                if (fl & sf::kIdentified) {
                    ++detections;
                    classified = true;
                    if (fl & sf::kToReview) classified_review = true;
                    if (!(fl & sf::kConfirmed)) classified_open = true;
                }
                // This counts before the tests for missing values below, so the card's total can
                // exceed the sum of the groups' validated counts.
                if (fl & sf::kConfirmed) ++validated;
                if (fl & sf::kRejected) continue;
                // Countries count boxes, not photos, and only for the whole library.
                if (!cat && f.country[d] != kNone) {
                    if (countries[f.country[d]]++ == 0) countries.used.push_back(f.country[d]);
                }
            } else {
                if (fl & sf::kRejected) continue;
                // A box whose photo row is missing still feeds the group and key tallies of the
                // whole library, though not the counters above. For a catalog it is dropped
                // altogether.
                if (cat) continue;
            }
            if (fl & sf::kSomethingNull) continue;
            const auto g = static_cast<std::uint32_t>(group_slot[f.group[d]]);
            GroupTally& gt = groups[g];
            if (fl & sf::kNamesSpecies) {
                ++gt.detections;
                add_once(tally_groups, g);
                // The mark belongs to the photo, not to the group. A photo with a bird box to
                // review and a settled mammal box raises `to_review` for both groups.
                if (fl & sf::kToReview) tally_review = true;
            }
            if (fl & sf::kConfirmed) ++gt.validated;
            add_once(scanned_groups, g);
            if (const std::uint32_t name = f.current_name[d]; name != kNone) {
                // Most of the work is done by one array read. A name met in groups 0, 2, 2, 0 is
                // counted once for group 0 through `first` and once for group 2 through
                // `name_pairs`; the second 2 is already in the set and the last 0 equals `first`.
                std::uint32_t& first = name_group[name];
                if (first == kUnset) {
                    first = g;
                    ++gt.names;
                } else if (first != g && name_pairs.insert(std::uint64_t{g} << 32 | name).second) {
                    ++gt.names;
                }
            }
            if (f.species_key[d] != kNone) {
                KeyTally& k = keys[f.species_key[d]];
                if (!k.used) {
                    k.used = true;
                    keys.used.push_back(f.species_key[d]);
                }
                // Section 0 means unknown and casts no vote, but the box still counts in the key's
                // detections.
                if (f.section[d] != 0 && f.section[d] < k.votes.size()) ++k.votes[f.section[d]];
                // Of the families a key is met with, the smallest text, so
                // that the count does not depend on the order of the rows.
                if (f.family[d] != kNone &&
                    (k.family == kNone || f.strs.text(f.family[d]) < f.strs.text(k.family)))
                    k.family = f.family[d];
                ++k.detections;
            }
            if (f.lineage[d] != kNone) {
                if (fl & sf::kConfirmed) {
                    // The old count is 0 only on the first touch, which is when the lineage is
                    // listed and its species id is stored.
                    if (chains[f.lineage[d]]++ == 0) {
                        chains.used.push_back(f.lineage[d]);
                        chain_species[f.lineage[d]] = f.lineage_species[d];
                    }
                }
            }
            // Boxes skipped above (under the floor, rejected, out of the catalog or with a missing
            // value) do not keep a photo open.
            if (!(fl & sf::kConfirmed)) scanned_open = true;
        }
        if (classified) {
            ++images;
            if (classified_review) ++images_to_review;
            if (classified_open) ++open_photos;
        }
        // The groups of a photo are distinct, but two of them may map to one section, and the
        // photo must count once for it.
        std::array<bool, 6> seen{};
        for (auto g : tally_groups) {
            GroupTally& gt = groups[g];
            ++gt.photos;
            if (tally_review) ++gt.to_review;
            const auto code = group_codes[g];
            if (code && !seen[code]) {
                seen[code] = true;
                ++queue_images[code];
                if (tally_review) ++queue_to_review[code];
            }
        }
        // A photo with no scanned box also gets here, but its `scanned_groups` is empty and
        // nothing is counted.
        if (!scanned_open) {
            std::array<bool, 6> seen_v{};
            for (auto g : scanned_groups) {
                ++groups[g].fully_validated;
                const auto code = group_codes[g];
                if (code && !seen_v[code]) {
                    seen_v[code] = true;
                    ++queue_validated[code];
                }
            }
        }
        start = end;
    }

    std::array<std::uint64_t, 6> section_species{}, section_detections{};
    std::array<std::unordered_set<std::uint32_t>, 6> section_families;
    // Only a strictly larger vote replaces the best, so a tie goes to the section whose name sorts
    // first: with 2 votes for bird and 2 for mammal, bird is met first and stays. A key without
    // votes ends in section 5.
    for (const std::uint32_t key : keys.used) {
        KeyTally& k = keys[key];
        std::uint8_t best_code = 5;
        std::uint64_t best = 0;
        for (auto code : kByName)
            if (k.votes[code] > best) {
                best = k.votes[code];
                best_code = code;
            }
        k.section = best_code;
        // A key that only names a rank level is no species of its own, yet its family, boxes and
        // photos still count for the section.
        if (!rank_level::is_rank_level(f.strs.text(key))) ++section_species[best_code];
        if (k.family != kNone) section_families[best_code].insert(k.family);
        section_detections[best_code] += k.detections;
    }

    // Second pass: the photos of each section's keys.
    for (std::size_t start = 0; start < n;) {
        std::size_t end = start;
        while (end < n && f.photo[end] == f.photo[start]) ++end;
        std::array<bool, 6> seen{};
        for (std::size_t d = start; d < end; ++d) {
            const std::uint8_t fl = f.flags[d];
            // These tests must let through the same boxes as the first pass. A key let in only
            // here would have no voted section.
            if (!passes(d) || (fl & (sf::kRejected | sf::kSomethingNull)) || f.species_key[d] == kNone) continue;
            if (cat && !in_scope(d)) continue;
            seen[keys[f.species_key[d]].section] = true;
        }
        // `section` is 1 to 5 for each key by now, so slot 0 stays empty.
        for (std::size_t code = 1; code < seen.size(); ++code)
            if (seen[code]) ++section_images[code];
        start = end;
    }

    nlohmann::json card = nlohmann::json::object();
    const std::int64_t analyzed =
        cat ? (catalog && f.catalog_photos.contains(*catalog) ? f.catalog_photos.at(*catalog) : 0)
            : static_cast<std::int64_t>(f.photo_total);
    card["images"] = images;
    card["imagesToReview"] = images_to_review;
    card["analyzed"] = analyzed;
    // The subtraction is signed and cut at 0: 3 analyzed photos against 5 with animals give 0,
    // where an unsigned result would wrap to a huge number.
    card["withoutAnimals"] = std::max<std::int64_t>(0, analyzed - static_cast<std::int64_t>(images));
    card["detections"] = detections;
    card["validated"] = validated;
    // A photo is validated when it has identified boxes and each of them that was counted is
    // confirmed.
    card["validatedPhotos"] = images > open_photos ? images - open_photos : 0;

    nlohmann::json cc = nlohmann::json::object(), cs = cc, ci = cc, cv = cc, civ = cc, cir = cc;
    // Zero counts are left out, so a reader must take a missing name as 0.
    auto put = [](nlohmann::json& o, std::string_view k, std::uint64_t v) {
        if (v > 0) o[std::string(k)] = v;
    };
    for (std::size_t slot = 0; slot < groups.size(); ++slot) {
        const GroupTally& t = groups[slot];
        const std::string_view name = f.strs.text(group_ids[slot]);
        put(cc, name, t.detections);
        put(cs, name, t.names);
        put(ci, name, t.photos);
        put(cv, name, t.validated);
        put(civ, name, t.fully_validated);
        put(cir, name, t.to_review);
    }
    card["classCounts"] = std::move(cc);
    card["classSpecies"] = std::move(cs);
    card["classImages"] = std::move(ci);
    card["classValidated"] = std::move(cv);
    card["classImagesValidated"] = std::move(civ);
    card["classImagesToReview"] = std::move(cir);

    std::uint64_t found = 0;
    nlohmann::json ss = nlohmann::json::object(), sfam = ss, si = ss, sd = ss, sqi = ss, sqr = ss, sqv = ss;
    for (std::size_t code = 1; code < kSectionNames.size(); ++code) {
        const char* name = kSectionNames[code];
        // Each key has exactly one section, so the sum counts no species twice.
        found += section_species[code];
        put(ss, name, section_species[code]);
        put(sfam, name, section_families[code].size());
        put(si, name, section_images[code]);
        put(sd, name, section_detections[code]);
        put(sqi, name, queue_images[code]);
        put(sqr, name, queue_to_review[code]);
        put(sqv, name, queue_validated[code]);
    }
    card["speciesFound"] = found;
    card["sectionSpecies"] = std::move(ss);
    card["sectionFamilies"] = std::move(sfam);
    card["sectionImages"] = std::move(si);
    card["sectionDetections"] = std::move(sd);
    card["sectionQueueImages"] = std::move(sqi);
    card["sectionQueueToReview"] = std::move(sqr);
    card["sectionQueueValidated"] = std::move(sqv);

    if (!cat) {
        std::vector<std::pair<std::string_view, std::int64_t>> top;
        for (const std::uint32_t lineage : chains.used) {
            const std::int64_t count = chains[lineage];
            // A lineage may have ranks but no species text; it is not listed.
            const std::string_view species = f.strs.text(chain_species[lineage]);
            if (count > 0 && !species.empty()) top.emplace_back(species, count);
        }
        // Equal counts are ordered by text, which keeps the five chosen entries independent of the
        // order in which lineages were met.
        std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        nlohmann::json species = nlohmann::json::array();
        for (std::size_t k = 0; k < top.size() && k < 5; ++k)
            species.push_back({{"species", std::string(top[k].first)}, {"count", top[k].second}});
        card["topSpecies"] = std::move(species);
        nlohmann::json cn = nlohmann::json::object();
        for (const std::uint32_t country : countries.used) cn[std::string(f.strs.text(country))] = countries[country];
        card["countryCounts"] = std::move(cn);
    }
    return card;
}

// The memo key is the bit pattern of the floor, so a lookup involves no float comparison. The card
// is computed outside the lock: two callers may both compute the same floor, but neither blocks
// the other during the passes, and both store equal cards.
nlohmann::json stats_value(const StatsFacts& facts, float floor) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(floor);
    {
        std::lock_guard lock(facts.memo.mu);
        if (auto it = facts.memo.map.find(bits); it != facts.memo.map.end()) return it->second;
    }
    nlohmann::json card = stats_parts(facts, std::nullopt, floor);
    std::lock_guard lock(facts.memo.mu);
    // A full memo is emptied as a whole rather than entry by entry, which bounds its size without
    // tracking use.
    if (facts.memo.map.size() >= home_index::kMemoLimit) facts.memo.map.clear();
    facts.memo.map[bits] = card;
    return card;
}

nlohmann::json catalog_stats_value(const StatsFacts& facts, const std::string& catalog, float floor) {
    nlohmann::json card = stats_parts(facts, catalog, floor);
    card["catalog"] = catalog;
    return card;
}

}  // namespace quillo_core::home_index_agg
