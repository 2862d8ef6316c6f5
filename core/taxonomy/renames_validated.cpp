// Renamed species and the validated-taxonomy text.
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

namespace {

// Ranks compare without regard to ASCII case and the first match in chain order wins. An empty
// string stands for a rank the chain lacks, and validated_taxonomy_json tests for it with empty().
std::string rank_of(const std::vector<Taxon>& chain, std::string_view rank) {
    for (const auto& t : chain)
        if (iequals_ascii(t.rank, rank)) return t.name;
    return {};
}

}  // namespace

// Takes the synonyms marked certain, resolves them in batches through current_nodes, then climbs
// the parents of the resolved nodes to fill six lineage names per entry. A query that fails ends
// the call with its error, so a partial list is never returned.
Result<std::vector<RenamedSpecies>> TaxonomyDb::renamed_species() {
    std::vector<std::string> names;
    {
        auto res = TRY(conn_->query("SELECT DISTINCT synonym_name FROM taxon_synonyms WHERE confidence = 'certain' ORDER BY 1"));
        for (const auto& r : TRY(res.rows()))
            if (auto n = r.opt_str(0)) names.push_back(*n);
    }
    struct Kept {
        std::string old_name, current;
        std::int64_t id;
    };
    std::vector<Kept> kept;
    for (std::size_t at = 0; at < names.size(); at += 500) {
        std::span<const std::string> slice(names.data() + at, std::min<std::size_t>(500, names.size() - at));
        auto m = TRY(current_nodes(slice));
        for (const auto& n : slice) {
            auto it = m.find(n);
            // Three cases drop out: a name that resolves to nothing, one found without going
            // through a synonym, and one whose current name is spelled the same.
            if (it == m.end() || !it->second.via_synonym || it->second.scientific_name == n) continue;
            kept.push_back({n, it->second.scientific_name, it->second.id});
        }
    }
    std::vector<std::int64_t> ids;
    for (const auto& k : kept) ids.push_back(k.id);
    // Several old names can lead to one node, so ids 7, 3, 7 become 3, 7 and node 7 is climbed
    // once. The sort has to come first, since unique only drops equal neighbours.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::map<std::int64_t, std::array<std::string, 6>> lineage;
    for (std::size_t at = 0; at < ids.size(); at += 1000) {
        std::string list;
        for (std::size_t i = at; i < std::min(ids.size(), at + 1000); ++i) {
            if (i > at) list += ',';
            list += std::to_string(ids[i]);
        }
        // The ids are integers, so they are written into the text rather than bound, and the loop
        // condition guarantees at least one. start_id is carried unchanged through each step,
        // which credits every ancestor to the node the climb began at. The climb ends where
        // parent_id matches no node.
        auto res = TRY(conn_->query(
            "WITH RECURSIVE c AS (SELECT id AS start_id, id, rank, scientific_name, parent_id FROM nodes WHERE id IN (" +
            list + ") UNION ALL SELECT c.start_id, n.id, n.rank, n.scientific_name, n.parent_id FROM nodes n JOIN c ON "
                   "n.id = c.parent_id) SELECT start_id, rank, scientific_name FROM c WHERE rank IN ('kingdom','phylum',"
                   "'class','order','family','genus')"));
        for (const auto& r : TRY(res.rows())) {
            auto sid = r.opt_i64(0);
            auto rank = r.opt_str(1);
            auto name = r.opt_str(2);
            if (!sid || !rank || !name) return fail("lineage row with a NULL column");
            // The closing 5 means genus only because the query lets through just these six ranks;
            // a rank added to that list needs its own slot here.
            int slot = *rank == "kingdom" ? 0 : *rank == "phylum" ? 1 : *rank == "class" ? 2 : *rank == "order" ? 3
                     : *rank == "family" ? 4 : 5;
            lineage[*sid][static_cast<std::size_t>(slot)] = *name;
        }
    }
    std::vector<RenamedSpecies> out;
    for (const auto& k : kept) {
        // A node without a ranked ancestor gets six empty strings from operator[], so its rename
        // is still listed. The slots are passed by position in the order numbered above.
        auto l = lineage[k.id];
        out.push_back(RenamedSpecies{k.old_name, k.current, l[0], l[1], l[2], l[3], l[4], l[5]});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const RenamedSpecies& a, const RenamedSpecies& b) { return a.old_name < b.old_name; });
    return out;
}

// Looks the name up as a rank-level node first and as a species second. The text exists only when
// the lineage has a class.
std::optional<std::string> TaxonomyDb::validated_taxonomy_json(const std::string& name) {
    // A failed read is returned as an error so that it is not memoised as
    // "no lineage"; the caller still sees an absent text.
    auto r = memoized<std::optional<std::string>>(
        "validated_taxonomy_json", name, [&]() -> Result<std::optional<std::string>> {
            // "Parus major (Great Tit)" is cut to "Parus major"; without a bracket, find gives
            // npos and the whole name stays. The memo key is the uncut name, so both spellings
            // have their own entry.
            std::string cleaned(trim_unicode(std::string_view(name).substr(0, name.find('('))));
            if (cleaned.empty()) return std::optional<std::string>{};
            auto rl = rank_level_node(cleaned);
            std::vector<Taxon> chain;
            std::optional<std::string> rank;
            if (rl && *rl) {
                chain = TRY(ancestors((*rl)->id));
                rank = (*rl)->rank;
            } else {
                auto t = by_name(cleaned);
                if (!t) return std::unexpected(std::move(t).error());
                if (!rl) {
                    // The rank-level read failed: a species answer is still
                    // right when the name is one, but an absent one may not be.
                    if (!*t) return std::unexpected(std::move(rl).error());
                }
                if (!*t) return std::optional<std::string>{};
                chain = TRY(ancestors((*t)->id));
            }
            std::string cls = rank_of(chain, "class");
            if (cls.empty()) return std::optional<std::string>{};
            std::string genus = rank_of(chain, "genus");
            // Only a name found as a species takes its first word as genus, "Parus" for "Parus
            // major". For a rank-level name that word could be a family or an order, so its genus
            // stays empty.
            if (!rank && genus.empty()) {
                auto words = split_unicode_ws(cleaned);
                if (!words.empty()) genus = std::string(words.front());
            }
            nlohmann::json j;
            j["class"] = cls;
            j["family"] = rank_of(chain, "family");
            j["genus"] = genus;
            j["kingdom"] = rank_of(chain, "kingdom");
            j["order"] = rank_of(chain, "order");
            j["phylum"] = rank_of(chain, "phylum");
            if (rank) j["rank"] = *rank;
            j["species"] = cleaned;
            return std::optional<std::string>(j.dump());
        });
    return r ? *r : std::nullopt;
}

std::optional<std::string> TaxonomyDb::rank_name_exact(std::string_view name, const std::string& language) {
    std::string t(trim_unicode(name));
    if (t.empty()) return std::nullopt;
    auto r = memoized<std::optional<std::string>>(
        "rank_name_exact", t + '\x1f' + language, [&]() -> Result<std::optional<std::string>> {
            std::string one[] = {t};
            auto m = TRY(common_names_exact(one, language));
            auto it = m.find(t);
            return it == m.end() ? std::optional<std::string>{} : std::optional<std::string>(it->second);
        });
    if (!r || !*r) return std::nullopt;
    // The memo holds the name as stored; trimming happens on each call, and a name of blanks alone
    // counts as none.
    std::string v(trim_unicode(**r));
    if (v.empty()) return std::nullopt;
    return v;
}

}  // namespace quillo_core::taxonomy
