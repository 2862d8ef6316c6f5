/*
 * Builds ranked species proposals from three sources: range cells inside an area, GBIF species
 * counts and typed names. For GBIF the steps run in order: gbif_facet_url makes the request
 * address, parse_gbif_species_facet turns the answer into key and count pairs, and
 * species_list_proposals_for_gbif matches those pairs to local nodes. The request itself is not
 * made here. The three taxonomy reads turn rows into Proposal records through proposal_from and
 * finish in merge_proposals, so their results share one rule for duplicates and one sort order.
 */
#include "core/species_lists/proposals.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/migrations/settings.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::species_lists {

using nlohmann::json;

json to_json(const Proposal& p) {
    return json{{"nodeId", p.node_id},
                {"scientificName", p.scientific_name},
                {"class", p.class_ ? json(*p.class_) : json(nullptr)},
                {"records", p.records},
                {"identifiable", p.identifiable}};
}

std::vector<Proposal> merge_proposals(std::vector<Proposal> proposals) {
    // The map holds a node's index in out, not a pointer, because push_back may move the elements.
    // For (node 7, 3 records), (9, 4), (7, 2) the third entry finds index 0, and the result is 7
    // with 5 and then 9 with 4.
    std::vector<Proposal> out;
    std::unordered_map<std::int64_t, std::size_t> at;
    for (auto& p : proposals) {
        // The id and the next free index are read before the move below empties p. try_emplace
        // leaves an existing index untouched, so the first entry's name and class are the ones
        // kept.
        auto [it, fresh] = at.try_emplace(p.node_id, out.size());
        if (fresh)
            out.push_back(std::move(p));
        else
            out[it->second].records += p.records;
    }
    // Proposals equal in both records and name keep the order in which their nodes were first
    // seen.
    std::stable_sort(out.begin(), out.end(), [](const Proposal& a, const Proposal& b) {
        if (a.records != b.records) return a.records > b.records;
        return a.scientific_name < b.scientific_name;
    });
    return out;
}

std::string gbif_api_base() {
    std::string base(kDefaultGbifApi);
    if (const char* v = std::getenv("QUILLO_GBIF_API")) {
        // The view points into the environment's own text, so it is copied into base at once.
        std::string_view t = taxonomy::trim_ascii(v);
        if (!t.empty()) base = std::string(t);
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string gbif_facet_url(std::string_view api_base, const Area& area, std::uint64_t limit) {
    // The fixed four decimals round the edges, so 12.34567 is sent as 12.3457. limit=0 asks for no
    // occurrence records, while facetLimit bounds how many species keys come back.
    return fmt::format(
        "{}/v1/occurrence/search?decimalLatitude={:.4f},{:.4f}&decimalLongitude={:.4f},{:.4f}"
        "&kingdomKey=1&occurrenceStatus=PRESENT&hasGeospatialIssue=false&facet=speciesKey&facetLimit={}&limit=0",
        api_base, area.south, area.north, area.west, area.east, limit);
}

Result<std::vector<FacetPair>> parse_gbif_species_facet(const json& answer) {
    const auto facets = answer.is_object() ? answer.find("facets") : answer.end();
    // The object test comes first, so the iterator is read only when it belongs to an object that
    // has the key.
    if (!answer.is_object() || facets == answer.end() || !facets->is_array()) return fail("no facets in GBIF answer");
    std::vector<FacetPair> out;
    for (const auto& f : *facets) {
        if (!f.is_object()) continue;
        auto field = f.find("field");
        if (field == f.end() || !field->is_string()) continue;
        const auto& name = field->get_ref<const std::string&>();
        // Both spellings are accepted in any ASCII case; facets on other fields are passed over
        // without an error.
        if (!taxonomy::iequals_ascii(name, "speciesKey") && !taxonomy::iequals_ascii(name, "species_key")) continue;
        auto counts = f.find("counts");
        if (counts == f.end() || !counts->is_array()) continue;
        for (const auto& e : *counts) {
            if (!e.is_object()) continue;
            auto key = e.find("name");
            auto count = e.find("count");
            if (key == e.end() || !key->is_string() || count == e.end()) continue;
            // GBIF names the facet value in a string, so the key is parsed from text, and an entry
            // that does not parse is skipped. A key listed twice stays as two pairs here.
            auto parsed = database_migrations::parse_setting_i64(key->get_ref<const std::string&>());
            if (!parsed) continue;
            // A non-negative JSON integer: 12.5 and -3 are not counts.
            if (count->is_number_unsigned())
                out.emplace_back(*parsed, count->get<std::uint64_t>());
            else if (count->is_number_integer() && count->get<std::int64_t>() >= 0)
                out.emplace_back(*parsed, static_cast<std::uint64_t>(count->get<std::int64_t>()));
        }
    }
    // Ties on the count fall back to the smaller key, which makes the order independent of the
    // order in the answer.
    std::stable_sort(out.begin(), out.end(), [](const FacetPair& a, const FacetPair& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    return out;
}

namespace {

// (id, scientific name, class, identifiable) from the first four columns.
Proposal proposal_from(const db::Row& r, std::size_t first, std::uint64_t records) {
    // The offset lets queries put a column of their own in front: the GBIF read passes 1 because
    // its column 0 is the GBIF key, and the other two pass 0. The select order id, name, class,
    // identifiable must stay the same in all three queries.
    return Proposal{r.i64(first), r.str(first + 1), r.opt_str(first + 2), records, r.boolean(first + 3)};
}

}  // namespace

}  // namespace quillo_core::species_lists

namespace quillo_core::taxonomy {

using species_lists::FacetPair;
using species_lists::Proposal;

Result<std::vector<Proposal>> TaxonomyDb::species_list_proposals_in_area(const species_lists::Area& area) {
    // Without attached range data the result is an empty list, not an error.
    if (!geo_attached_) return std::vector<Proposal>{};
    const auto keys = species_lists::Area::cells(area);
    // An area that lies off the grid or holds a value that is not finite has no cells, so no query
    // is run.
    if (keys.empty()) return std::vector<Proposal>{};
    // The keys go in as one bound list: a whole-globe area is 64,800 of them.
    db::Params p(1);
    auto& list = p[0].emplace<db::IntList>();
    list.items.assign(keys.begin(), keys.end());
    // Records are summed per node over the chosen cells. The cast brings the sum back to 64 bits,
    // the width that i64(4) reads below.
    auto res = TRY(conn_->query(
        "SELECT n.id, n.scientific_name, n.\"class\", n.bioclip_catalog_id IS NOT NULL, sum(c.n)::BIGINT "
        "FROM (SELECT node_id, cell_key, n FROM geo.geo_cells WHERE cell_key <> 32670) c "
        "JOIN nodes n ON n.id = c.node_id "
        "WHERE c.cell_key IN (SELECT unnest(?)) AND n.rank = 'species' AND n.kingdom = 'Animalia' "
        "GROUP BY 1, 2, 3, 4",
        p));
    std::vector<Proposal> out;
    for (const auto& r : TRY(res.rows())) {
        const std::int64_t sum = r.i64(4);
        // A negative sum becomes 0, since a plain cast to unsigned would turn -1 into the largest
        // count and put it at the top.
        out.push_back(species_lists::proposal_from(r, 0, sum < 0 ? 0 : static_cast<std::uint64_t>(sum)));
    }
    return species_lists::merge_proposals(std::move(out));
}

Result<std::pair<std::vector<Proposal>, std::vector<FacetPair>>> TaxonomyDb::species_list_proposals_for_gbif(
    std::span<const FacetPair> pairs) {
    // Rows are collected by key first and the pairs walked afterwards, so the unmatched pairs keep
    // their input order whatever order the database returns.
    std::unordered_map<std::int64_t, db::Row> by_key;
    for (std::size_t at = 0; at < pairs.size(); at += species_lists::kGbifChunk) {
        // The minimum keeps the last chunk within the span: 2500 pairs are read as 1000, 1000 and
        // 500.
        const auto chunk = pairs.subspan(at, std::min(species_lists::kGbifChunk, pairs.size() - at));
        db::Params p(1);
        auto& list = p[0].emplace<db::IntList>();
        for (const auto& [key, count] : chunk) list.items.push_back(key);
        auto res = TRY(conn_->query(
            "SELECT g.gbif_key, n.id, n.scientific_name, n.\"class\", n.bioclip_catalog_id IS NOT NULL "
            "FROM gbif_xref g JOIN nodes n ON n.id = g.node_id "
            "WHERE n.rank = 'species' AND g.gbif_key IN (SELECT unnest(?))",
            p));
        for (auto& r : TRY(res.rows())) {
            // The key is copied out before the row is moved into the map.
            const std::int64_t key = r.i64(0);
            by_key.try_emplace(key, std::move(r));  // the first row of a key wins
        }
    }
    std::vector<Proposal> found;
    std::vector<FacetPair> unmatched;
    for (const auto& [key, count] : pairs) {
        // Several GBIF keys may lead to one node; each adds a proposal here and the merge below
        // sums their counts.
        if (auto it = by_key.find(key); it != by_key.end())
            found.push_back(species_lists::proposal_from(it->second, 1, count));
        else
            unmatched.emplace_back(key, count);
    }
    return std::pair(species_lists::merge_proposals(std::move(found)), std::move(unmatched));
}

std::vector<Proposal> TaxonomyDb::species_list_proposals_by_names(
    std::span<const std::pair<std::string, std::uint64_t>> pairs) {
    std::vector<Proposal> out;
    for (const auto& [raw, count] : pairs) {
        std::string name;
        // White space is collapsed as in norm_name, but case is left to lower() in the query, so
        // both sides are folded by the same function.
        for (auto w : split_unicode_ws(raw)) {
            if (!name.empty()) name.push_back(' ');
            name.append(w);
        }
        if (name.empty()) continue;
        // The node's own name wins over a synonym; then the lowest id.
        auto row = conn_->query_row(
            "SELECT n.id, n.scientific_name, n.\"class\", n.bioclip_catalog_id IS NOT NULL FROM nodes n "
            "WHERE n.rank = 'species' AND (lower(n.scientific_name) = lower(?) OR n.id IN "
            "(SELECT s.node_id FROM taxon_synonyms s WHERE lower(s.synonym_name) = lower(?) "
            "AND s.change_type <> 'homonym')) "
            "ORDER BY (lower(n.scientific_name) = lower(?)) DESC, n.id LIMIT 1",
            db::params(name, name, name));
        // The first test is for the query, the second for a row. A name failing either adds
        // nothing to the result and is not reported.
        if (row && *row) out.push_back(species_lists::proposal_from(**row, 0, count));
    }
    // A species given once by its own name and once by a synonym resolves to one node, so the two
    // counts are added together.
    return species_lists::merge_proposals(std::move(out));
}

}  // namespace quillo_core::taxonomy
