// Current-name resolution: the accepted node a name stands for today.
#include <fmt/format.h>

#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

Result<std::map<std::string, CurrentNode>> TaxonomyDb::current_nodes(std::span<const std::string> names) {
    using M = std::map<std::string, CurrentNode>;
    // The key is the list of names joined by a separator character, so "ab", "c" and "a", "bc" get
    // different keys. It follows the order of the names: the same set in another order is another
    // key.
    return memoized<M>("current_nodes", join_with(names, '\x1f'), [&] { return current_nodes_uncached(names); });
}

// Each plain name is settled by the first rule that fits: its own accepted node from an authority
// other than "bioclip", then the accepted target of an undisputed certain synonym, then whatever
// node carries the name. A name that fits none has no entry in the result, so callers must expect
// gaps.
Result<std::map<std::string, CurrentNode>> TaxonomyDb::current_nodes_uncached(std::span<const std::string> names) {
    std::map<std::string, CurrentNode> out;
    std::vector<std::string> plain;
    for (const auto& n : names) {
        if (!rank_level::base_name(n)) {
            plain.push_back(n);
            continue;
        }
        auto node = TRY(rank_level_node(n));
        if (node) out[n] = CurrentNode{n, std::nullopt, node->id};
    }
    // Leaving here also keeps the query below from being built with an empty IN list.
    if (plain.empty()) return out;

    struct Exact {
        std::int64_t id;
        std::string status;
        std::string authority;
    };
    std::map<std::string, Exact> m;
    {
        db::Params p(plain.begin(), plain.end());
        auto res = TRY(conn_->query("SELECT scientific_name, id, taxon_status, coalesce(authority, '') FROM nodes "
                                    "WHERE scientific_name IN (" + sql_placeholders(plain.size()) + ")",
                                    p));
        for (const auto& r : TRY(res.rows())) {
            auto name = r.opt_str(0);
            auto id = r.opt_i64(1);
            if (!name || !id) return fail("node row with a NULL name or id");
            auto it = m.find(*name);
            // Several nodes may share a name. An accepted one, once read, is never overwritten;
            // among the others the last row read stays.
            if (it != m.end() && it->second.status == "accepted") continue;
            m[*name] = Exact{*id, r.str(2), r.str(3)};
        }
    }

    std::vector<std::pair<std::string, bool>> pending;  // name, classifier node
    for (const auto& n : plain) {
        auto it = m.find(n);
        if (it != m.end() && it->second.status == "accepted") {
            if (it->second.authority != "bioclip") {
                out[n] = CurrentNode{n, std::nullopt, it->second.id};
                continue;
            }
            // An accepted "bioclip" node is not final. The flag remembers where it came from, so
            // that the synonym step can still move the name to a node of another authority.
            pending.emplace_back(n, true);
        } else {
            pending.emplace_back(n, false);
        }
    }
    if (pending.empty()) return out;

    // Certain synonyms; a name whose synonyms disagree is never moved.
    std::map<std::string, std::optional<std::int64_t>> syn;
    {
        db::Params p;
        for (const auto& [n, _] : pending) p.emplace_back(n);
        auto res = TRY(conn_->query("SELECT synonym_name, node_id FROM taxon_synonyms WHERE confidence = 'certain' "
                                    "AND synonym_name IN (" + sql_placeholders(pending.size()) + ")",
                                    p));
        for (const auto& r : TRY(res.rows())) {
            auto name = r.opt_str(0);
            auto id = r.opt_i64(1);
            if (!name || !id) return fail("synonym row with a NULL name or node");
            auto it = syn.find(*name);
            if (it == syn.end()) syn.emplace(*name, *id);
            else if (it->second && *it->second != *id) it->second.reset();
        }
    }
    std::map<std::int64_t, std::pair<std::string, std::string>> targets;
    {
        db::Params p;
        // Disputed names supply no id here. If none is left the query is skipped, and every
        // pending name goes on to the fallback below.
        for (const auto& [_, v] : syn)
            if (v) p.emplace_back(*v);
        if (!p.empty()) {
            auto res = TRY(conn_->query("SELECT id, scientific_name, coalesce(authority, '') FROM nodes WHERE "
                                        "taxon_status = 'accepted' AND id IN (" + sql_placeholders(p.size()) + ")",
                                        p));
            for (const auto& r : TRY(res.rows())) {
                auto id = r.opt_i64(0);
                auto name = r.opt_str(1);
                if (!id || !name) return fail("node row with a NULL name or id");
                targets[*id] = {*name, r.str(2)};
            }
        }
    }
    for (const auto& [n, classifier] : pending) {
        auto s = syn.find(n);
        if (s != syn.end() && s->second) {
            auto t = targets.find(*s->second);
            // A target that is not accepted was never put into `targets`, so it fails the first
            // test. The second refuses a move from one "bioclip" node to another; a name without
            // an accepted node of its own may still move to one.
            if (t != targets.end() && !(classifier && t->second.second == "bioclip")) {
                // The middle field holds the name asked for only when the name has moved; in the
                // other entries it is empty.
                out[n] = CurrentNode{t->second.first, n, t->first};
                continue;
            }
        }
        // The fallback accepts a node of any status, so a name whose synonyms disagree still
        // resolves to its own row if it has one.
        auto it = m.find(n);
        if (it != m.end()) out[n] = CurrentNode{n, std::nullopt, it->second.id};
    }
    return out;
}

Result<std::map<std::string, std::int64_t>> TaxonomyDb::node_ids_for(std::span<const std::string> names) {
    std::map<std::string, std::int64_t> out;
    // Keys are the names as asked, while the ids may belong to a node with a different current
    // name.
    for (const auto& [n, c] : TRY(current_nodes(names))) out[n] = c.id;
    return out;
}

Result<std::optional<Taxon>> TaxonomyDb::by_name_current(const std::string& name) {
    std::string one[] = {name};
    auto m = TRY(current_nodes(one));
    auto it = m.find(name);
    // A name without an entry is passed on as given, so `by_name` has the last word on whether it
    // exists.
    return by_name(it != m.end() ? it->second.scientific_name : name);
}

// Only a failure to prepare the statement reaches the caller as an error. A failed bind, run or
// read gives the same empty value as a catalogue id without a species node.
Result<std::optional<std::int64_t>> TaxonomyDb::node_id_for_catalog(std::int64_t catalog_id) {
    auto st = TRY(conn_->prepare("SELECT id FROM nodes WHERE bioclip_catalog_id = ? AND rank = 'species'"));
    if (!st.bind_all(db::params(catalog_id))) return std::optional<std::int64_t>{};
    auto res = st.execute();
    if (!res) return std::optional<std::int64_t>{};
    auto rows = res->rows();
    if (!rows || rows->empty()) return std::optional<std::int64_t>{};
    return rows->front().opt_i64(0);
}

}  // namespace quillo_core::taxonomy
