/*
 * Computes the statistics cards by reading the boxes once and tallying them in memory. For each
 * box the scan works out a group, a display name, a species key and a taxonomy chain, and adds it
 * to the matching tallies. Figures that depend on a whole photo or on all the boxes of a species
 * key are settled after the last row. Both cards join this scan with separately queried core
 * counters, and the whole-library card adds the top species and the countries. Failures do not
 * stop a card; they set its `failed` flag.
 */
#include "app/home_index/stats_sql.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/review/photo_ids.h"
#include "core/review/collections/animal_group.h"
#include "core/review/collections/detection_taxonomy.h"
#include "core/review/collections/species_key.h"
#include "core/taxonomy/species_current.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace coll = quillo_core::collections;
namespace db = quillo_core::db;
using quillo_core::home_index_agg::section_for_group;
using quillo_core::home_index_agg::section_json;

namespace {

// Reads one member of the first candidate. `candidates_geo` is preferred unless it is NULL or
// '[]', in which case `candidates` is used; "label" becomes the path '$[0].label'.
std::string top_path(std::string_view member) {
    // One malformed candidates text would fail the whole scan: TRY reads it
    // as missing instead.
    return fmt::format("TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates),'$[0].{}'))",
                       member);
}

// The scan reads these columns by position: 0 to 4 are the plain ones, 5 to 12 the eight members
// in the order of the loop, and 13 the validated taxonomy. Adding or moving a column means
// changing those indexes as well.
std::string scan_columns() {
    std::string cols = "d.state, d.validated_species, d.animal_class, d.image_id, COALESCE(d.candidates, '[]')";
    for (const char* m : {"taxonomy.kingdom", "taxonomy.phylum", "taxonomy.class", "taxonomy.order",
                          "taxonomy.family", "taxonomy.genus", "taxonomy.species", "label"})
        cols += ", " + top_path(m);
    cols += ", d.validated_taxonomy";
    return cols;
}

// The trimmed text of a string member of a JSON object text; empty
// otherwise.
std::string member(const nlohmann::json& obj, const char* name) {
    if (!obj.is_object()) return {};
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return {};
    return std::string(quillo_core::taxonomy::trim_unicode(it->get_ref<const std::string&>()));
}

// What is gathered for one species key. Its section is not known until the votes of all its boxes
// are in, so photos and boxes are held here until then.
struct KeyTally {
    std::map<std::string, std::uint64_t> votes;  // section → votes
    std::optional<std::string> family;
    std::set<std::int64_t> photos;
    std::int64_t detections = 0;
};

}  // namespace

StatsScan stats_scan_scoped(db::Connection& conn, const std::optional<std::string>& catalog, float floor) {
    StatsScan out;
    std::string sql = "SELECT " + scan_columns();
    db::Params params;
    // The catalog placeholder comes before the confidence one in the text, so the binds follow
    // that order. The join also leaves out boxes without a photo row, which the other branch
    // keeps.
    if (catalog) {
        sql += " FROM detections d JOIN images i ON d.image_id = i.id WHERE i.catalog = ? AND ";
        params = db::params(*catalog, floor);
    } else {
        sql += " FROM detections d WHERE ";
        params = db::params(floor);
    }
    sql += "(d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND COALESCE(d.state, '') <> 'rejected'";

    // Photo ids with at least one box waiting for review, and with at least one box not validated.
    // Both are complete only after the last row.
    std::set<std::int64_t> to_review, unvalidated;
    std::unordered_map<std::int64_t, std::set<std::string>> photo_groups;
    std::map<std::string, KeyTally> keys;
    std::map<std::array<std::string, 7>, std::pair<std::int64_t, std::int64_t>> chains;

    auto rows = conn.query(sql, params);
    if (!rows) {
        out.failed = true;
        return out;
    }
    auto read = rows->for_each([&](const db::Row& r) {
        auto state = r.opt_str(0);
        auto animal_class = r.opt_str(2);
        auto photo = r.opt_i64(3);
        auto candidates = r.opt_str(4);
        // A row lacking one of these four values enters no tally, even if it passed the WHERE
        // clause.
        if (!state || !animal_class || !photo || !candidates) return true;
        const std::optional<std::string> vsp = r.opt_str(1);
        std::array<std::string, 8> top;  // kingdom … species, label
        for (std::size_t k = 0; k < top.size(); ++k) top[k] = r.opt_str(5 + k).value_or("");
        const std::optional<std::string> vt = r.opt_str(13);
        const std::string& label = top[7];
        const bool validated = *state == "validated" || *state == "overridden";

        std::string group;
        // The group of a validated box follows its validation. Otherwise the class and family of
        // the first candidate decide, and the detector's class is used when those give no group.
        if (validated) {
            group = coll::group_for_detection(*state, vsp, *candidates, *animal_class, vt);
        } else if (auto g = coll::group_for_taxon(top[2], top[4])) {
            group = *g;
        } else {
            group = *animal_class;
        }
        // A box with neither a validation, a species nor a label stays out of the class counters.
        // It is still recorded below as an unvalidated box of its photo, so it can keep that photo
        // from counting as validated.
        if (validated || (vsp && !vsp->empty()) || !label.empty()) {
            ++out.class_counts[group];
            if (validated) ++out.class_validated[group];
            out.class_images[group].insert(*photo);
            if (*state == "to_review") to_review.insert(*photo);
        }
        photo_groups[*photo].insert(group);
        if (!validated) unvalidated.insert(*photo);

        // Only the text before a parenthesis is the name: "Vulpes vulpes (Red fox)" is cut at
        // index 14 and trimmed to "Vulpes vulpes". Without a parenthesis `find` gives npos and the
        // whole text is kept. Names are made current before they enter the set, so an old and a
        // new name of one species count once.
        const std::string& name_source = validated && vsp && !vsp->empty() ? *vsp : label;
        if (!name_source.empty()) {
            std::string name(quillo_core::taxonomy::trim_unicode(
                std::string_view(name_source).substr(0, name_source.find('('))));
            if (!name.empty()) {
                name = quillo_core::species_current::current_name(std::move(name));
                if (!name.empty()) out.class_species[group].insert(std::move(name));
            }
        }

        if (auto key = coll::species_key(validated, vsp, top[5], top[6], label)) {
            std::string cls, fam;
            if (validated && vt) {
                // Parsing without exceptions turns malformed text into a value that is not an
                // object; `member` then returns empty texts and the candidate's ranks are used.
                const auto parsed = nlohmann::json::parse(*vt, nullptr, false);
                cls = member(parsed, "class");
                fam = member(parsed, "family");
            }
            // Class and family are replaced together, so a class from one source is never paired
            // with a family from the other.
            if (cls.empty()) {
                cls = top[2];
                fam = top[4];
            }
            const std::string vote_group = coll::group_for_taxon(cls, fam).value_or(*animal_class);
            KeyTally& t = keys[*key];
            if (auto section = section_for_group(vote_group)) ++t.votes[std::string(*section)];
            // The rows come in no set order: of the families a key is met
            // with, the smallest text is kept, so that the count does not
            // change between identical requests.
            if (!fam.empty() && (!t.family || fam < *t.family)) t.family = fam;
            t.photos.insert(*photo);
            ++t.detections;
        }

        // With genus "Vulpes" and species "vulpes" the entry is "Vulpes vulpes"; without a genus
        // the species text stands alone.
        const std::string species_entry = !top[5].empty() && !top[6].empty() ? top[5] + " " + top[6] : top[6];
        const coll::TaxonomyChain chain = coll::taxonomy_chain_for_detection(
            *state, vsp, {top[0], top[1], top[2], top[3], top[4], top[5], species_entry}, vt);
        // A chain with neither its first rank nor a species is not tallied. In the pair, `first`
        // counts validated boxes and `second` the others.
        if (!chain[0].empty() || !chain[6].empty()) {
            auto& c = chains[chain];
            (validated ? c.first : c.second) += 1;
        }
        return true;
    });
    // The rows read before the failure stay counted, and the steps below still run on them.
    if (!read) out.failed = true;

    // A photo counts as validated in each of its groups, or in none: one open box in any group
    // excludes it everywhere.
    for (const auto& [photo, groups] : photo_groups)
        if (!unvalidated.contains(photo))
            for (const auto& g : groups) ++out.class_images_validated[g];
    // The review mark belongs to the photo, not to the box. If a photo has boxes in two counted
    // groups and just one box is to review, it is listed under both.
    for (const auto& [g, photos] : out.class_images)
        for (auto p : photos)
            if (to_review.contains(p)) out.class_images_to_review[g].insert(p);

    auto& s = out.sections;
    // Each key goes to a single section with all its photos and boxes, including those that voted
    // for another one. With two sections at 2 votes each, the first by name wins; a key without
    // votes falls to "aquatic".
    for (auto& [key, t] : keys) {
        // Votes in ascending section order; a strictly larger count wins.
        std::string section = "aquatic";
        std::uint64_t best = 0;
        for (const auto& [name, n] : t.votes)
            if (n > best) {
                best = n;
                section = name;
            }
        // A rank-level key is not a species found, yet its family, photos and boxes still count
        // for the section.
        if (!quillo_core::rank_level::is_rank_level(key)) s.species[section].insert(key);
        if (t.family) s.families[section].insert(*t.family);
        s.images[section].insert(t.photos.begin(), t.photos.end());
        s.detections[section] += t.detections;
    }
    // The queue figures follow the group of each box rather than the section its species key won,
    // so they can differ from `images`. Groups without a section are skipped.
    for (const auto& [g, photos] : out.class_images)
        if (auto section = section_for_group(g)) s.queue_images[std::string(*section)].insert(photos.begin(), photos.end());
    for (const auto& [g, photos] : out.class_images_to_review)
        if (auto section = section_for_group(g))
            s.queue_to_review[std::string(*section)].insert(photos.begin(), photos.end());
    for (const auto& [photo, groups] : photo_groups)
        if (!unvalidated.contains(photo))
            for (const auto& g : groups)
                if (auto section = section_for_group(g)) s.queue_validated[std::string(*section)].insert(photo);

    // The map is ordered by the rank texts, which gives `chains` its sorted order.
    for (auto& [ranks, counts] : chains) out.chains.push_back({ranks, counts.first, counts.second});
    return out;
}

namespace {

// Takes maps of numbers and maps of sets alike: a set is written as its size. Zero counts and
// empty sets are left out, so a missing name means none.
template <class Map>
nlohmann::json counts_json(const Map& m) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : m)
        if constexpr (requires { v.size(); }) {
            if (!v.empty()) o[k] = v.size();
        } else if (v > 0) {
            o[k] = v;
        }
    return o;
}

// The counters, the class objects and the section objects shared by both
// cards.
nlohmann::json card_body(const detections::CoreCounts& core, const StatsScan& scan) {
    nlohmann::json card = section_json(scan.sections);
    card["images"] = core.images;
    card["imagesToReview"] = core.images_to_review;
    card["analyzed"] = core.analyzed;
    card["withoutAnimals"] = core.without_animals;
    card["detections"] = core.detections;
    card["validated"] = core.validated;
    card["validatedPhotos"] = core.validated_photos;
    // Each key was put in one section, so adding up the sizes counts no species twice.
    std::uint64_t found = 0;
    for (const auto& [section, keys] : scan.sections.species) found += keys.size();
    card["speciesFound"] = found;
    card["classCounts"] = counts_json(scan.class_counts);
    card["classSpecies"] = counts_json(scan.class_species);
    card["classImages"] = counts_json(scan.class_images);
    card["classValidated"] = counts_json(scan.class_validated);
    card["classImagesValidated"] = counts_json(scan.class_images_validated);
    card["classImagesToReview"] = counts_json(scan.class_images_to_review);
    return card;
}

}  // namespace

StatsCard stats_value(db::Connection& conn, float floor) {
    const auto core = detections::core_counts(conn, std::nullopt, floor);
    const StatsScan scan = stats_scan_scoped(conn, std::nullopt, floor);
    StatsCard out{card_body(core, scan), scan.failed || core.failed};

    std::vector<std::pair<std::string, std::int64_t>> top;
    for (const auto& c : scan.chains)
        if (!c.ranks[6].empty() && c.validated > 0) top.emplace_back(c.ranks[6], c.validated);
    // Highest count first, then by name, so equal counts do not change places between requests.
    std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    nlohmann::json species = nlohmann::json::array();
    for (std::size_t k = 0; k < top.size() && k < 5; ++k)
        species.push_back({{"species", top[k].first}, {"count", top[k].second}});
    out.value["topSpecies"] = std::move(species);

    nlohmann::json countries = nlohmann::json::object();
    // A box is counted under its photo's country, so boxes without a photo row or a country are
    // absent. If reading fails midway, the countries already read remain on the card.
    auto rows = conn.query(
        "SELECT i.country, COUNT(DISTINCT d.id) FROM detections d JOIN images i ON d.image_id = i.id "
        "WHERE i.country IS NOT NULL AND (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND "
        "COALESCE(d.state, '') <> 'rejected' GROUP BY i.country ORDER BY COUNT(DISTINCT d.id) DESC",
        db::params(floor));
    if (!rows) {
        out.failed = true;
    } else {
        auto read = rows->for_each([&](const db::Row& r) {
            auto country = r.opt_str(0);
            auto n = r.opt_i64(1);
            if (country && n) countries[*country] = *n;
            return true;
        });
        if (!read) out.failed = true;
    }
    out.value["countryCounts"] = std::move(countries);
    return out;
}

StatsCard catalog_stats_value(db::Connection& conn, const std::string& catalog, float floor) {
    const auto core = detections::core_counts(conn, catalog, floor);
    const StatsScan scan = stats_scan_scoped(conn, catalog, floor);
    // The counters and the scan are given the same catalog and floor, and a failure of either
    // marks the card.
    StatsCard out{card_body(core, scan), scan.failed || core.failed};
    out.value["catalog"] = catalog;
    return out;
}

}  // namespace quillo_tauri::server
