/*
 * Computes the families summary from one statement over the detections and their images. While the
 * rows are read, each one with a species key adds its photo and box to that key and casts one vote
 * for the group its class and family lead to. The winning groups are known after the last row, so
 * a second pass then gives a key's whole tally to its winner. Photos are kept as sets of ids,
 * because several boxes can lie on one photo.
 */
#include "app/home_index/families_sql.h"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/review/collections/species_key.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace coll = quillo_core::collections;
namespace db = quillo_core::db;
using nlohmann::json;

namespace {

// The candidates are read through TRY: one text that is not JSON must not
// fail the whole summary.
constexpr std::string_view kStatement =
    "SELECT iid, acls, tcls, tfam, vsp, genus, epithet, toplabel FROM (SELECT d.image_id AS iid, "
    "coalesce(d.animal_class, '') AS acls, "
    "TRY(json_extract_string(COALESCE(NULLIF(d.candidates_geo,'[]'), d.candidates), "
    "['$[0].taxonomy.genus','$[0].taxonomy.species','$[0].label','$[0].taxonomy.class','$[0].taxonomy.family',"
    "'$[0].commonName','$[0].confidence'])) AS top_j_, "
    "TRY(json_extract_string(d.validated_taxonomy, ['$.class','$.family'])) AS vt_j_, "
    "coalesce(coalesce(nullif(trim(vt_j_[1]), ''), nullif(trim(top_j_[4]), '')), '') AS tcls, "
    "coalesce(coalesce(nullif(trim(vt_j_[2]), ''), nullif(trim(top_j_[5]), '')), '') AS tfam, "
    "coalesce(d.validated_species, '') AS vsp, coalesce(top_j_[1], '') AS genus, "
    "coalesce(top_j_[2], '') AS epithet, coalesce(top_j_[3], '') AS toplabel "
    "FROM detections d JOIN images i ON i.id = d.image_id "
    "WHERE (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND COALESCE(d.state, '') <> 'rejected'";

// The totals are left out, so a reply without "totalSpecies" is that of a failed read.
DashValue failed_reply(const quillo_core::Error& e) {
    return {{{"species", json::object()}, {"photos", json::object()}, {"detections", json::object()},
             {"error", e.message()}},
            true};
}

}  // namespace

DashValue families_summary_value_with(db::Connection& conn, const CardScope& scope, const coll::GearGroupMap& groups,
                                      const TotalGroups& totals, float threshold) {
    // The binds fill the placeholders by position: the threshold's stands in kStatement, ahead of
    // those that the scope's clause appends.
    ScopeBinds binds = scope.binds(threshold);
    append_binds(binds, scope.det_binds());
    struct Key {
        std::unordered_set<std::int64_t> photos;
        std::uint64_t detections = 0;
    };
    std::unordered_map<std::string, Key> keys;
    coll::SectionVote votes;
    // kStatement stops inside the WHERE of its subquery, so the scope's clause joins on as further
    // conditions and the parenthesis closes the subquery.
    auto rows = conn.query(std::string(kStatement) + scope.full_clause() + ")", to_params(binds));
    if (!rows) return failed_reply(rows.error());
    std::optional<quillo_core::Error> bad;
    auto read = rows->for_each([&](const db::Row& r) {
        auto iid = r.opt_i64(0);
        std::optional<std::string> t[7];
        // Columns 1 to 7 land in t[0] to t[6]: t[1] is the class, t[2] the family and t[3] the
        // validated species.
        for (int c = 0; c < 7; ++c) t[c] = r.opt_str(static_cast<std::size_t>(c + 1));
        // The statement turns NULL texts into empty ones, so a missing value here is an unreadable
        // row and not absent data.
        if (!iid || !t[0] || !t[1] || !t[2] || !t[3] || !t[4] || !t[5] || !t[6]) {
            bad = quillo_core::Error("a summary row could not be read");
            return false;
        }
        const auto& vsp = *t[3];
        auto key = coll::species_key(!vsp.empty(), vsp, *t[4], *t[5], *t[6]);
        // A box without a species key is passed over: it neither votes nor counts as a photo or a
        // box.
        if (!key) return true;
        votes.add_n(*key, groups.group_of(*t[1], *t[2], *t[0]), 1);
        Key& k = keys[*key];
        k.photos.insert(*iid);
        ++k.detections;
        return true;
    });
    if (!read) return failed_reply(read.error());
    if (bad) return failed_reply(*bad);

    struct Group {
        std::uint64_t species = 0, detections = 0;
        std::unordered_set<std::int64_t> photos;
    };
    std::map<std::string, Group> by_group;
    // A key with five boxes, three voting for one group and two for another, brings all five boxes
    // and their photos to the first.
    for (const auto& [key, group] : std::move(votes).finish()) {
        Group& g = by_group[group];
        // The row that cast a vote also entered its key in keys, so this finds an existing entry.
        const Key& k = keys[key];
        // A rank-level key adds its photos and boxes to the group but is not counted as a species.
        if (!quillo_core::rank_level::is_rank_level(key)) ++g.species;
        g.photos.insert(k.photos.begin(), k.photos.end());
        g.detections += k.detections;
    }
    json species = json::object(), photos = json::object(), detections = json::object();
    std::uint64_t total_species = 0;
    std::unordered_set<std::int64_t> total_photos;
    for (const auto& [name, g] : by_group) {
        species[name] = g.species;
        photos[name] = g.photos.size();
        detections[name] = g.detections;
        if (totals && !totals->contains(name)) continue;
        total_species += g.species;
        // A union, not a sum: a photo with animals of two groups counts once in each group and
        // once in the total.
        total_photos.insert(g.photos.begin(), g.photos.end());
    }
    return {{{"species", std::move(species)},
             {"photos", std::move(photos)},
             {"detections", std::move(detections)},
             {"totalSpecies", total_species},
             {"totalPhotos", total_photos.size()}},
            false};
}

}  // namespace quillo_tauri::server
