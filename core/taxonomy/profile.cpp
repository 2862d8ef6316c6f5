// The taxon profile: one node's facts and the history of its names.
#include "core/taxonomy/profile.h"

#include <fmt/format.h>

#include "core/places/geo_prior.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::taxonomy {

namespace {

// Null gives an empty list, which the caller reads as "no other taxa". Otherwise there is one
// piece more than there are bars, so "A b|C d" gives two names and a text without a bar gives
// itself.
std::vector<std::string> split_bar(const std::optional<std::string>& s) {
    std::vector<std::string> out;
    if (!s) return out;
    std::size_t from = 0;
    while (true) {
        std::size_t at = s->find('|', from);
        // substr takes a length, not an end, hence at - from. In "ab|cd" the first pass takes 2
        // characters from 0, and the second starts at 3, finds no bar and takes the rest.
        out.push_back(s->substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return out;
}

// Turns a NULL column into an error that names it. Callers wrap it in TRY, so a single NULL in a
// required column fails the whole profile instead of dropping one event.
Result<std::string> required(const db::Row& r, std::size_t col, const char* what) {
    auto v = r.opt_str(col);
    if (!v) return fail("{} is NULL", what);
    return *v;
}

nlohmann::json members_json(const std::vector<SplitMemberInfo>& m) {
    // Starts as an explicit array because a default json value is null; with no members the reply
    // then still holds [].
    nlohmann::json a = nlohmann::json::array();
    for (const auto& s : m) a.push_back(to_json(s));
    return a;
}

}  // namespace

nlohmann::json to_json(const TaxonEvent& e) {
    using nlohmann::json;
    // One overload per event type and no catch-all, so an alternative added to TaxonEvent does not
    // compile until it is given its JSON here. Readers tell the shapes apart by "kind".
    struct V {
        json operator()(const EventRenamedFrom& r) const {
            return json{{"kind", "renamed_from"}, {"name", r.name}, {"change_type", r.change_type},
                        {"confidence", r.confidence}, {"source", to_json(r.source)}};
        }
        json operator()(const EventHomonym& r) const {
            return json{{"kind", "homonym"}, {"name", r.name}, {"others", r.others}, {"source", to_json(r.source)}};
        }
        json operator()(const EventNowKnownAs& r) const {
            return json{{"kind", "now_known_as"}, {"node_id", r.node_id},          {"name", r.name},
                        {"change_type", r.change_type}, {"confidence", r.confidence}, {"source", to_json(r.source)}};
        }
        json operator()(const EventSplitFrom& r) const {
            return json{{"kind", "split_from"},           {"legacy_node_id", r.legacy_node_id},
                        {"legacy", r.legacy},             {"nominate", r.nominate},
                        {"siblings", members_json(r.siblings)}, {"source", to_json(r.source)}};
        }
        json operator()(const EventSplitInto& r) const {
            return json{{"kind", "split_into"}, {"members", members_json(r.members)}, {"source", to_json(r.source)}};
        }
    };
    return std::visit(V{}, e);
}

nlohmann::json to_json(const TaxonProfile& p) {
    using nlohmann::json;
    // An absent value is written as null, so the key is present in every reply.
    auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    json events = json::array();
    for (const auto& e : p.events) events.push_back(to_json(e));
    return json{{"id", p.id},
                {"rank", p.rank},
                {"name", p.name},
                {"common", opt(p.common)},
                {"authority", opt(p.authority)},
                {"status", opt(p.status)},
                {"extinction", opt(p.extinction)},
                {"iucn", opt(p.iucn)},
                {"marine", p.marine},
                {"identification", to_json(p.identification)},
                {"has_range", p.has_range},
                {"domestic", p.domestic},
                {"taxonomy", to_json(p.taxonomy)},
                {"events", std::move(events)},
                {"subspecies", p.subspecies}};
}

// Three outcomes: an error when a query or a required column fails, an empty optional when no node
// has this id, and otherwise the profile. The node's row is read first because later steps need
// p.name. Events are appended in a fixed order: the node's synonyms, then nodes that list its name
// as a synonym, then splits.
Result<std::optional<TaxonProfile>> TaxonomyDb::taxon_profile(std::int64_t id) {
    TaxonProfile p;
    {
        // Files built before the extinction column read it as NULL.
        std::string extinction = has_extinction_ ? "n.extinction" : "CAST(NULL AS VARCHAR)";
        // Either form of the extinction expression fills one column, so the positions read below
        // hold for older files too.
        auto row = TRY(conn_->query_row(
            "SELECT n.id, n.rank, n.scientific_name, " + best_en("n") + " AS common, n.authority, n.taxon_status, " +
                extinction + ", n.iucn_status, coalesce(n.is_marine, false) FROM nodes n WHERE n.id = ?",
            db::params(id)));
        if (!row) return std::optional<TaxonProfile>{};
        auto rid = row->opt_i64(0);
        if (!rid) return fail("node row without an id");
        p.id = *rid;
        p.rank = TRY(required(*row, 1, "rank"));
        p.name = TRY(required(*row, 2, "scientific name"));
        p.common = row->opt_str(3);
        p.authority = row->opt_str(4);
        p.status = row->opt_str(5);
        p.extinction = row->opt_str(6);
        p.iucn = row->opt_str(7);
        p.marine = row->boolean(8);
    }

    // Without the attached geo data has_range stays false, so false can also mean that no range
    // data is at hand.
    if (geo_attached_) {
        auto r = TRY(conn_->query_row("SELECT EXISTS (SELECT 1 FROM (SELECT node_id, cell_key, n FROM geo.geo_cells "
                                      "WHERE cell_key <> 32670) WHERE node_id = ?)",
                                      db::params(id)));
        p.has_range = r && r->boolean(0);
    }

    {
        std::int64_t one[] = {id};
        // The lookup works on a list of ids and returns a map; an id missing from it leaves the
        // lineage at its default.
        auto lineages = TRY(taxonomy_of(one));
        if (auto it = lineages.find(id); it != lineages.end()) p.taxonomy = it->second;
    }

    // Synonyms of the node: a name other taxa carry too is a homonym,
    // whatever its recorded change type.
    {
        // The inner select gathers the names of other nodes that carry the same synonym, ignoring
        // case. With no such node string_agg yields NULL, not an empty list. The newest changes
        // come first, undated ones last, with ties ordered by name.
        auto res = TRY(conn_->query(
            "SELECT s.synonym_name, s.change_type, s.confidence, s.source, s.source_ref, "
            "CAST(s.committed_on AS VARCHAR), (SELECT string_agg(DISTINCT o.scientific_name, '|' ORDER BY "
            "o.scientific_name) FROM taxon_synonyms s2 JOIN nodes o ON o.id = s2.node_id WHERE lower(s2.synonym_name) "
            "= lower(s.synonym_name) AND s2.node_id <> s.node_id) FROM taxon_synonyms s WHERE s.node_id = ? ORDER BY "
            "s.committed_on DESC NULLS LAST, s.synonym_name",
            db::params(id)));
        for (const auto& r : TRY(res.rows())) {
            auto name = TRY(required(r, 0, "synonym name"));
            auto change = TRY(required(r, 1, "change type"));
            auto confidence = TRY(required(r, 2, "confidence"));
            auto src = event_source(TRY(required(r, 3, "synonym source")), r.opt_str(4), r.opt_str(5),
                                    site_hosts_.inat);
            auto others = split_bar(r.opt_str(6));
            // A row recorded as a homonym stays one even when no other taxon is found, and then
            // has an empty list. Change type and confidence are not kept for homonyms, yet a NULL
            // in either has already failed the profile above.
            if (change == "homonym" || !others.empty())
                p.events.emplace_back(EventHomonym{std::move(name), std::move(others), std::move(src)});
            else
                p.events.emplace_back(
                    EventRenamedFrom{std::move(name), std::move(change), std::move(confidence), std::move(src)});
        }
    }

    // The node's own name recorded as a synonym of other nodes.
    {
        // The reverse of the query above: it matches on the node's name instead of its id. The id
        // test leaves out a node that lists its own name as a synonym.
        auto res = TRY(conn_->query(
            "SELECT n.id, n.scientific_name, s.change_type, s.confidence, s.source, s.source_ref, "
            "CAST(s.committed_on AS VARCHAR) FROM taxon_synonyms s JOIN nodes n ON n.id = s.node_id WHERE "
            "lower(s.synonym_name) = lower(?) AND s.node_id <> ? ORDER BY n.scientific_name",
            db::params(p.name, id)));
        for (const auto& r : TRY(res.rows())) {
            EventNowKnownAs e;
            e.node_id = r.i64(0);
            e.name = TRY(required(r, 1, "scientific name"));
            e.change_type = TRY(required(r, 2, "change type"));
            e.confidence = TRY(required(r, 3, "confidence"));
            e.source = event_source(TRY(required(r, 4, "synonym source")), r.opt_str(5), r.opt_str(6),
                                    site_hosts_.inat);
            p.events.emplace_back(std::move(e));
        }
    }

    // Every split the node takes part in, as its legacy taxon or a member;
    // one split is one legacy node recorded by one source.
    {
        // The EXISTS picks whole splits, not just the node's own rows: if 10 was split into 20 and
        // 21, asking for 21 returns both rows, which supplies the sibling. The coalesce lets two
        // missing references match, since NULL = NULL is not true in SQL and would drop those
        // rows.
        auto res = TRY(conn_->query(
            "SELECT s.legacy_node_id, l.scientific_name, s.candidate_node_id, c.scientific_name, s.is_nominate, "
            "s.source, s.source_ref, CAST(s.committed_on AS VARCHAR) FROM taxon_splits s JOIN nodes l ON l.id = "
            "s.legacy_node_id JOIN nodes c ON c.id = s.candidate_node_id WHERE EXISTS (SELECT 1 FROM taxon_splits t "
            "WHERE (t.legacy_node_id = ? OR t.candidate_node_id = ?) AND t.legacy_node_id = s.legacy_node_id AND "
            "t.source = s.source AND coalesce(t.source_ref, '') = coalesce(s.source_ref, '')) ORDER BY "
            "s.committed_on DESC NULLS LAST, s.legacy_node_id, s.is_nominate DESC, c.scientific_name",
            db::params(id, id)));
        struct Split {
            std::int64_t legacy_id;
            std::string legacy;
            EventSource source;
            std::vector<SplitMemberInfo> members;
        };
        std::vector<Split> splits;
        for (const auto& r : TRY(res.rows())) {
            std::int64_t legacy_id = r.i64(0);
            auto legacy = TRY(required(r, 1, "legacy name"));
            SplitMemberInfo m{r.i64(2), TRY(required(r, 3, "member name")), r.boolean(4)};
            auto src = event_source(TRY(required(r, 5, "split source")), r.opt_str(6), r.opt_str(7),
                                    site_hosts_.inat);
            // A linear search over a vector keeps the splits in the order the query first returned
            // them, which a keyed map would lose.
            auto it = std::find_if(splits.begin(), splits.end(),
                                   [&](const Split& s) { return s.legacy_id == legacy_id && s.source == src; });
            if (it == splits.end()) {
                splits.push_back(Split{legacy_id, std::move(legacy), std::move(src), {}});
                // push_back may reallocate the vector and invalidate iterators, so the position is
                // taken anew.
                it = std::prev(splits.end());
            }
            it->members.push_back(std::move(m));
        }
        for (auto& s : splits) {
            // Tested before membership, so a node that is both the legacy taxon and one of its own
            // members gets only the split_into event. The continue is needed because the members
            // have been moved away.
            if (s.legacy_id == id) {
                p.events.emplace_back(EventSplitInto{std::move(s.members), std::move(s.source)});
                continue;
            }
            // The node's own entry is needed for its nominate flag; the siblings are everyone
            // else. With members 20, 21 and 22 and id 21, the siblings are 20 and 22.
            auto self = std::find_if(s.members.begin(), s.members.end(),
                                     [&](const SplitMemberInfo& m) { return m.node_id == id; });
            if (self == s.members.end()) continue;
            EventSplitFrom e{s.legacy_id, std::move(s.legacy), self->nominate, {}, std::move(s.source)};
            for (const auto& m : s.members)
                if (m.node_id != id) e.siblings.push_back(m);
            p.events.emplace_back(std::move(e));
        }
    }

    p.domestic = geo_prior::is_domestic(p.name, std::nullopt);
    // An error here fails the profile, even though all its other facts have been read.
    p.identification = TRY(identification_path(id));
    p.subspecies = subspecies_count(id);
    return std::optional<TaxonProfile>(std::move(p));
}

}  // namespace quillo_core::taxonomy
