// Candidate resolution: classifier labels to current species nodes, merged,
// with their facts, and re-ranked by the photo's place.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

using geo_prior::GeoStatus;
using geo_prior::StatusKm;

namespace {

bool is_split(const CandidateOrigin& o) { return std::holds_alternative<OriginSplitMember>(o); }

// A score that is not a number loses against a number.
float larger(float a, float b) {
    // std::max alone would give a result that depends on argument order when one side is NaN. Two
    // NaN scores still give NaN.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

}  // namespace

Result<std::vector<ResolvedCandidate>> TaxonomyDb::resolve_candidates(
    std::span<const std::pair<std::int64_t, float>> candidates) {
    return resolve_candidates_for(candidates, std::nullopt, std::nullopt);
}

// Each label becomes one or more species nodes, with splits tried before synonyms, and candidates
// that land on the same node are merged. Scores are then scaled up for what merging removed, and
// facts are attached. Without a place the list is sorted by score and returned. With one, scores
// are reweighted by range status and the order comes from the prior, the posterior and the shared
// split statuses together.
Result<std::vector<ResolvedCandidate>> TaxonomyDb::resolve_candidates_for(
    std::span<const std::pair<std::int64_t, float>> candidates, const std::optional<geo_prior::Place>& place,
    const std::optional<std::string>& breed) {
    std::vector<ResolvedCandidate> list;
    if (candidates.empty()) return list;

    // 2. Catalog ids to their species nodes.
    std::map<std::int64_t, std::pair<std::int64_t, std::string>> catalog;
    {
        db::Params p;
        for (const auto& [cid, _] : candidates) p.emplace_back(cid);
        auto res = TRY(conn_->query("SELECT bioclip_catalog_id, id, scientific_name FROM nodes WHERE rank = 'species' "
                                    "AND bioclip_catalog_id IN (" + sql_placeholders(candidates.size()) + ")",
                                    p));
        for (const auto& r : TRY(res.rows())) {
            auto cid = r.opt_i64(0);
            auto id = r.opt_i64(1);
            auto name = r.opt_str(2);
            if (!cid || !id || !name) return fail("catalog node row with a NULL column");
            catalog[*cid] = {*id, *name};
        }
    }

    // Maps a node id to its position in list. Positions stay valid because list is only appended
    // to until the final sort or reorder.
    std::map<std::int64_t, std::size_t> index;
    std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> splits;
    float overlap = 0;
    auto add = [&](ResolvedCandidate c) {
        auto it = index.find(c.node_id);
        if (it == index.end()) {
            index[c.node_id] = list.size();
            list.push_back(std::move(c));
            return;
        }
        ResolvedCandidate& e = list[it->second];
        // When two labels with 0.5 and 0.3 meet on one node, the node keeps 0.5 and 0.3 is
        // recorded as overlap. Split members are left out because one label's score is copied to
        // each of them while total counts it once.
        if (!is_split(c.origin) && !is_split(e.origin)) {
            float smaller = std::min(c.score, e.score);
            if (!std::isnan(smaller)) overlap += smaller;
        }
        e.score = larger(e.score, c.score);
        // A direct match takes over the origin and catalog id whatever its score. Otherwise the
        // entry keeps the origin it was first added with.
        if (std::holds_alternative<OriginDirect>(c.origin)) {
            e.origin = OriginDirect{};
            e.catalog_id = c.catalog_id;
        }
    };
    auto make = [](std::optional<std::int64_t> cid, std::int64_t id, std::string name, float score,
                   CandidateOrigin o) {
        ResolvedCandidate c;
        c.catalog_id = cid;
        c.node_id = id;
        c.scientific_name = std::move(name);
        c.score = score;
        c.origin = std::move(o);
        return c;
    };

    float total = 0;
    for (const auto& [cid, conf] : candidates) {
        auto found = catalog.find(cid);
        // A label without a species node is dropped before total grows, so its score plays no part
        // in the later scaling.
        if (found == catalog.end()) continue;
        total += conf;
        const auto& [lid, lname] = found->second;
        // 3.1 Splits.
        // A member recorded by several sources is one member.
        auto sres = TRY(conn_->query("SELECT n.id, n.bioclip_catalog_id, n.scientific_name FROM taxon_splits s JOIN "
                                     "nodes n ON n.id = s.candidate_node_id WHERE s.legacy_node_id = ? GROUP BY n.id, "
                                     "n.bioclip_catalog_id, n.scientific_name ORDER BY bool_or(s.is_nominate) DESC, "
                                     "n.scientific_name",
                                     db::params(lid)));
        // The nominate member comes first, and this order matters later: the stable sort keeps it
        // for equal scores, and the split merge lets the earliest member win a tie.
        auto members = TRY(sres.rows());
        if (!members.empty()) {
            std::vector<std::int64_t> ids;
            for (const auto& m : members) ids.push_back(m.i64(0));
            splits.emplace_back(lid, ids);
            for (const auto& m : members) {
                auto mname = m.opt_str(2);
                if (!mname) return fail("split member without a name");
                // Every member receives the label's full score, not a share of it. The flag is
                // true only when the split has more than one member.
                add(make(m.opt_i64(1), m.i64(0), *mname, conf, OriginSplitMember{lname, members.size() != 1}));
            }
            // A split settles the label, so its synonyms are not looked at.
            continue;
        }
        // 3.2 Synonyms of the label's name.
        auto yres = TRY(conn_->query("SELECT s.change_type, s.confidence, s.node_id, n.scientific_name FROM "
                                     "taxon_synonyms s JOIN nodes n ON n.id = s.node_id WHERE lower(s.synonym_name) "
                                     "= lower(?) ORDER BY n.scientific_name, s.node_id, s.confidence = 'certain' DESC",
                                     db::params(lname)));
        auto syns = TRY(yres.rows());
        // Several sources may record the same name on the same species: the
        // name then still points at one species (a 'certain' record speaks
        // for it before the others), and only a name on two species, or one
        // recorded as a homonym, is ambiguous.
        bool homonym_record = false;
        // This has to run before the rows are folded, because folding may drop the very row that
        // carries the homonym mark.
        for (const auto& s : syns) homonym_record = homonym_record || s.str(0) == "homonym";
        // std::unique removes only neighbours, so it relies on the query sorting equal node ids
        // together. It keeps the first of each run, which is the 'certain' one if there is any:
        // rows (7, certain) and (7, other) leave (7, certain).
        syns.erase(std::unique(syns.begin(), syns.end(),
                               [](const auto& a, const auto& b) { return a.i64(2) == b.i64(2); }),
                   syns.end());
        if (syns.empty()) {
            add(make(cid, lid, lname, conf, OriginDirect{}));
        } else if (syns.size() >= 2 || homonym_record) {
            // An ambiguous name is not followed. The candidate stays on the label's own node and
            // merely lists the species the name could mean.
            OriginHomonym h;
            for (const auto& s : syns) h.targets.push_back(s.str(3));
            add(make(cid, lid, lname, conf, h));
        } else if (syns[0].str(1) == "certain") {
            std::int64_t target = syns[0].i64(2);
            std::string one[] = {lname};
            auto cur = TRY(current_nodes(one));
            auto it = cur.find(lname);
            // The rename is followed only when the general name lookup also reaches the same node
            // through a synonym. If it finds something else or nothing, the label keeps its own
            // node as a direct match.
            if (it != cur.end() && it->second.via_synonym && it->second.id == target) {
                std::optional<std::int64_t> tcid;
                // A failed lookup here leaves the catalog id empty and does not fail the whole
                // resolution.
                if (auto r = conn_->query_i64("SELECT bioclip_catalog_id FROM nodes WHERE id = ?", db::params(target)))
                    tcid = *r;
                add(make(tcid, target, syns[0].str(3), conf, OriginRenamed{lname}));
            } else {
                add(make(cid, lid, lname, conf, OriginDirect{}));
            }
        } else {
            // A synonym that is not 'certain' does not move the candidate; its name and confidence
            // are only carried along as information.
            add(make(cid, lid, lname, conf, OriginAlsoKnownAs{syns[0].str(3), syns[0].str(1)}));
        }
    }

    // 5. Give the overlap of merged candidates back to the list.
    if (overlap > 0 && total - overlap > 0) {
        // With labels 0.5 and 0.3 merged and a third at 0.2, total is 1.0 and overlap 0.3, so f is
        // about 1.43 and the scores become about 0.71 and 0.29, again adding up to 1. A NaN total
        // fails the condition and leaves the scores alone.
        float f = total / (total - overlap);
        for (auto& c : list) c.score *= f;
    }

    // 6. Facts.
    std::vector<std::int64_t> ids;
    for (const auto& c : list) ids.push_back(c.node_id);
    auto ranged = TRY(species_with_range(ids));
    auto lineages = TRY(taxonomy_of(ids));
    for (auto& c : list) {
        c.domestic = geo_prior::is_domestic(c.scientific_name,
                                            breed ? std::optional<std::string_view>(*breed) : std::nullopt);
        // A domestic candidate counts as having a range without any range row, but only while the
        // geographic data is attached.
        c.has_range = ranged.contains(c.node_id) || (c.domestic && geo_attached_);
        if (auto it = lineages.find(c.node_id); it != lineages.end()) c.taxonomy = it->second;
    }

    // NaN scores go last and are equal to each other. Without these tests NaN would compare as
    // equal to every number, which breaks the strict weak ordering std::stable_sort requires.
    auto by_score = [](const ResolvedCandidate& a, const ResolvedCandidate& b) {
        if (std::isnan(a.score)) return false;
        if (std::isnan(b.score)) return true;
        return a.score > b.score;
    };
    if (!place) {
        std::stable_sort(list.begin(), list.end(), by_score);
        return list;
    }

    // 8. Geographic prior.
    auto found = TRY(geo_status_of(ids, *place));
    // Runs parallel to list, one status per candidate. Domestic is tested first, so it overrides
    // any range found, and a species without a range row gets unbadged_damped. When no geographic
    // data is attached, that covers all candidates that are not domestic.
    std::vector<StatusKm> own;
    for (const auto& c : list) {
        if (c.domestic) own.emplace_back(GeoStatus::domestic, 0.0);
        else if (auto it = found.find(c.node_id); it != found.end()) own.push_back(it->second);
        else own.emplace_back(GeoStatus::unbadged_damped, 0.0);
    }
    auto shared = TRY(split_ranking_status(list, own, splits));
    std::vector<float> prior;
    std::vector<std::tuple<float, GeoStatus, double>> w;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The score is saved here because the loop after the reweighting overwrites it, and the
        // final ordering needs both values.
        prior.push_back(list[i].score);
        w.emplace_back(list[i].score, shared[i].first, shared[i].second);
    }
    // Changes the scores inside w, which are then read back by index, so w, list, own and shared
    // must all stay in the same order up to this point.
    geo_prior::reweight(w);
    std::vector<float> posterior;
    for (std::size_t i = 0; i < list.size(); ++i) {
        posterior.push_back(std::get<0>(w[i]));
        list[i].score = std::get<0>(w[i]);
        // Badges and distances are the candidate's own, before the split merge.
        list[i].geo_badge = geo_prior::status_badge(own[i].first);
        if (geo_prior::status_keeps_km(own[i].first)) list[i].geo_km = own[i].second;
    }
    auto order = geo_prior::constrained_order(prior, posterior, shared);
    std::vector<ResolvedCandidate> out;
    out.reserve(list.size());
    // Entries are moved out of list, so each index may appear only once in order.
    for (auto i : order) out.push_back(std::move(list[i]));
    return out;
}

// Finds, per species, whether a range cell lies near the place and how far the closest cell centre
// is. Species without a usable cell get no entry, and the result is empty when no geographic data
// is attached, so callers need a default for absent ids.
Result<std::map<std::int64_t, StatusKm>> TaxonomyDb::geo_status_of(std::span<const std::int64_t> ids,
                                                                   const geo_prior::Place& place) {
    std::map<std::int64_t, StatusKm> out;
    if (ids.empty() || !geo_attached_) return out;
    std::int64_t ring = place.ring();
    // Rounds down instead of toward zero, to match cells named by their lower edge: latitude -33.4
    // gives -34, the cell whose centre is -33.5.
    auto lat0 = static_cast<std::int64_t>(std::floor(place.lat));
    auto lon0 = static_cast<std::int64_t>(std::floor(place.lon));
    // The order follows the question marks in the SQL: latitude window, longitude window, then the
    // distance formula, with the ids last. Moving a term in the query means moving its value here.
    db::Params p{lat0, ring, lon0, lon0, ring, place.lat, place.lat, place.lon};
    for (auto id : ids) p.emplace_back(id);
    // The longitude difference wraps at the date line: cells 179 and -180 differ by 359, and 360 -
    // 359 gives 1. The cosine is clamped to [-1, 1] because rounding can push it just outside,
    // where acos is undefined.
    std::string sql = fmt::format(
        "SELECT node_id, max(CASE WHEN abs(geo.geo_cell_lat(cell_key) - ?) <= ? AND "
        "least(abs(geo.geo_cell_lon(cell_key) - ?), 360 - abs(geo.geo_cell_lon(cell_key) - ?)) <= ? THEN 1 ELSE 0 END) "
        "AS in_hood, min(6371.0 * acos(greatest(-1.0, least(1.0, sin(radians(?)) * "
        "sin(radians(geo.geo_cell_lat(cell_key) + 0.5)) + cos(radians(?)) * cos(radians(geo.geo_cell_lat(cell_key) + "
        "0.5)) * cos(radians(geo.geo_cell_lon(cell_key) + 0.5 - ?)))))) AS km FROM (SELECT node_id, cell_key, n FROM "
        "geo.geo_cells WHERE cell_key <> 32670) WHERE node_id IN ({}) GROUP BY node_id",
        sql_placeholders(ids.size()));
    auto res = TRY(conn_->query(sql, p));
    for (const auto& r : TRY(res.rows())) {
        auto id = r.opt_i64(0);
        if (!id) return fail("range row without a node");
        double km = r.f64(2, std::numeric_limits<double>::quiet_NaN());
        // A nearby cell gives present whatever the distance. Otherwise 1200 km is unlikely and
        // exactly 1000 km is still distant; an unknown distance is NaN, fails the comparison and
        // also ends as distant.
        GeoStatus s = r.i64(1) != 0 ? GeoStatus::present : (km > 1000.0 ? GeoStatus::unlikely : GeoStatus::distant);
        out[*id] = {s, km};
    }
    return out;
}

Result<std::vector<StatusKm>> TaxonomyDb::split_ranking_status(
    const std::vector<ResolvedCandidate>& list, const std::vector<StatusKm>& statuses,
    const std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>& splits) {
    // Works on a copy, so the caller's own statuses remain available for badges. Splits are
    // handled in turn, and a node belonging to two of them enters the second with what the first
    // gave it.
    std::vector<StatusKm> out = statuses;
    for (const auto& [split_id, members] : splits) {
        auto decide = TRY(split_can_decide(split_id));
        // Only a definite yes lets members keep separate statuses. A no, or an absent table, makes
        // them share the best one, so the place cannot rank one member above another.
        if (decide && *decide) continue;
        std::vector<std::size_t> pos;
        for (std::size_t i = 0; i < list.size(); ++i)
            if (std::find(members.begin(), members.end(), list[i].node_id) != members.end()) pos.push_back(i);
        if (pos.empty()) continue;
        // A status without a distance counts as 0 km; the earliest member
        // wins a full tie.
        auto dist = [&](std::size_t i) { return geo_prior::status_keeps_km(out[i].first) ? out[i].second : 0.0; };
        std::size_t best = pos.front();
        for (auto i : pos) {
            int ri = geo_prior::status_rank(out[i].first), rb = geo_prior::status_rank(out[best].first);
            if (ri < rb || (ri == rb && dist(i) < dist(best))) best = i;
        }
        StatusKm b = out[best];
        for (auto i : pos) out[i] = b;
    }
    return out;
}

// Has three outcomes: empty when the table does not exist, false when the split has no row or the
// query fails, and otherwise the stored flag.
Result<std::optional<bool>> TaxonomyDb::split_can_decide(std::int64_t split_id) {
    if (!TRY(has_geo_table("split_range_groups"))) return std::optional<bool>{};
    auto r = conn_->query_row("SELECT coalesce(location_can_decide, false) FROM geo.split_range_groups WHERE "
                              "legacy_node_id = ?",
                              db::params(split_id));
    if (!r || !*r) return std::optional<bool>(false);
    return std::optional<bool>((*r)->boolean(0));
}

Result<bool> TaxonomyDb::location_can_decide(std::int64_t split_id, std::int64_t member_id) {
    if (!geo_attached_) return false;
    auto d = TRY(split_can_decide(split_id));
    // Without the table the answer depends on whether this one member has a range of its own.
    if (d) return *d;
    std::int64_t one[] = {member_id};
    auto r = TRY(species_with_range(one));
    return r.contains(member_id);
}

// Ranks the stored candidates with and without the place and returns JSON only if the first
// species differs. An empty optional means there is no verdict: the stored text gives no pairs,
// nothing resolves, or the leader stays the same. With no place both runs are the same, so the
// result is empty too.
Result<std::optional<std::string>> TaxonomyDb::geo_ranked_candidates_json(
    std::string_view stored, const std::optional<geo_prior::Place>& place, const std::optional<std::string>& breed) {
    using nlohmann::json;
    auto read = geo_prior::candidate_pairs(stored);
    if (!read || read->pairs.empty()) return std::optional<std::string>{};
    auto with = TRY(resolve_candidates_for(read->pairs, place, breed));
    if (with.empty()) return std::optional<std::string>{};
    auto without = TRY(resolve_candidates_for(read->pairs, std::nullopt, breed));
    // The prior only speaks when it changes the leader; lower reorderings
    // alone are not worth a verdict.
    if (!without.empty() && without.front().node_id == with.front().node_id) return std::optional<std::string>{};
    json out = json::array();
    for (const auto& c : with) {
        std::optional<std::string> cn;
        // Stored common names are keyed by catalog id, so a candidate without one, or one resolved
        // to an id that was not stored, gets a null name.
        if (c.catalog_id)
            if (auto it = read->common_names.find(*c.catalog_id); it != read->common_names.end()) cn = it->second;
        json o = verdict_entry(c, c.score, cn);
        o["domestic"] = c.domestic;
        o["geoBadge"] = c.geo_badge ? json(*c.geo_badge) : json(nullptr);
        // JSON has no NaN or infinity, so an unknown distance is written as null.
        o["geoKm"] = c.geo_km && std::isfinite(*c.geo_km) ? json(*c.geo_km) : json(nullptr);
        out.push_back(std::move(o));
    }
    try {
        // dump throws when a string is not valid UTF-8, and the handler turns that into an
        // ordinary failure.
        return std::optional<std::string>(out.dump());
    } catch (const json::exception& e) {
        return fail("write a geographic verdict: {}", e.what());
    }
}

// Absent values become explicit nulls, so the keys are the same for each entry. The label is
// "Parus major (Great Tit)" with a common name and "Parus major" without.
nlohmann::json verdict_entry(const ResolvedCandidate& c, float confidence,
                             const std::optional<std::string>& common_name) {
    using nlohmann::json;
    // A json object keeps its keys sorted, which is the stored form.
    return json{{"catalogId", c.catalog_id ? json(*c.catalog_id) : json(nullptr)},
                {"commonName", common_name ? json(*common_name) : json(nullptr)},
                {"confidence", std::isfinite(confidence) ? json(static_cast<double>(confidence)) : json(nullptr)},
                {"label", common_name ? c.scientific_name + " (" + *common_name + ")" : c.scientific_name},
                {"taxonomy", to_json(c.taxonomy)}};
}

}  // namespace quillo_core::taxonomy
