// Taxon lookups, lineage, scientific-name text rules and rank-level labels.
#include <fmt/format.h>

#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

// Reads columns by position, so each query that feeds it must select id, rank, scientific name,
// common name and parent id in this order. The last two may be NULL; a NULL in the first three is
// an error, which makes the callers fail instead of skipping the row.
Result<Taxon> row_to_taxon(const db::Row& row) {
    auto id = row.opt_i64(0);
    auto rank = row.opt_str(1);
    auto name = row.opt_str(2);
    if (!id || !rank || !name) return fail("taxon row with a NULL id, rank or name");
    return Taxon{*id, *rank, *name, row.opt_str(3), row.opt_i64(4)};
}

Result<std::optional<Taxon>> TaxonomyDb::by_name(const std::string& name) {
    return memoized<std::optional<Taxon>>("by_name", name, [&]() -> Result<std::optional<Taxon>> {
        auto row = TRY(conn_->query_row("SELECT n.id, n.rank, n.scientific_name, " + best_en("n") +
                                            " AS common, n.parent_id FROM nodes n WHERE n.scientific_name = ? "
                                            "AND n.rank = 'species'",
                                        db::params(name)));
        // No match is a successful empty answer, distinct from a failed query. A genus or family
        // name also ends here, since the query accepts species alone.
        if (!row) return std::optional<Taxon>{};
        return std::optional<Taxon>(TRY(row_to_taxon(*row)));
    });
}

// Returns direct children only, by scientific name; a node without children gives an empty list.
Result<std::vector<Taxon>> TaxonomyDb::children(std::int64_t id) {
    auto res = TRY(conn_->query("SELECT n.id, n.rank, n.scientific_name, " + best_en("n") +
                                    " AS common, n.parent_id FROM nodes n WHERE n.parent_id = ? "
                                    "ORDER BY n.scientific_name ASC",
                                db::params(id)));
    std::vector<Taxon> out;
    for (const auto& r : TRY(res.rows())) out.push_back(TRY(row_to_taxon(r)));
    return out;
}

Result<std::vector<Taxon>> TaxonomyDb::ancestors(std::int64_t id) {
    return memoized<std::vector<Taxon>>("ancestors", std::to_string(id), [&]() -> Result<std::vector<Taxon>> {
        // The chain starts at the node itself with depth 0 and adds 1 for each parent. Sorting by
        // descending depth puts the root first: a species under a genus under a family comes back
        // as family, genus, species. UNION ALL does not remember visited nodes, so the parent
        // links must not form a cycle.
        auto res = TRY(conn_->query(
            "WITH RECURSIVE chain AS (SELECT id, rank, scientific_name, parent_id, 0 AS depth FROM nodes "
            "WHERE id = ? UNION ALL SELECT n.id, n.rank, n.scientific_name, n.parent_id, c.depth + 1 FROM "
            "nodes n JOIN chain c ON n.id = c.parent_id) SELECT c.id, c.rank, c.scientific_name, " +
                best_en("c") + " AS common, c.parent_id FROM chain c ORDER BY c.depth DESC",
            db::params(id)));
        std::vector<Taxon> out;
        for (const auto& r : TRY(res.rows())) out.push_back(TRY(row_to_taxon(r)));
        return out;
    });
}

Result<std::map<std::int64_t, Taxonomy>> TaxonomyDb::taxonomy_of(std::span<const std::int64_t> ids) {
    std::map<std::int64_t, Taxonomy> out;
    // An empty id list would produce "IN ()", which is not valid SQL.
    if (ids.empty()) return out;
    db::Params p(ids.begin(), ids.end());
    // "order" is an SQL keyword and has to be quoted. The placeholders and the parameters are both
    // sized by ids, so they agree.
    auto res = TRY(conn_->query("SELECT id, kingdom, phylum, \"class\", \"order\", family, genus, species_epithet "
                                "FROM nodes WHERE id IN (" + sql_placeholders(ids.size()) + ")",
                                p));
    for (const auto& r : TRY(res.rows())) {
        auto id = r.opt_i64(0);
        if (!id) return fail("lineage row without an id");
        // The fields are filled by position in the order of the SELECT, and a NULL rank stays
        // empty. An id without a node gets no entry in the map, so a caller has to check for it.
        out[*id] = Taxonomy{r.opt_str(1), r.opt_str(2), r.opt_str(3), r.opt_str(4),
                            r.opt_str(5), r.opt_str(6), r.opt_str(7)};
    }
    return out;
}

Result<std::optional<Taxon>> TaxonomyDb::rank_level_node(std::string_view label) {
    auto stem = rank_level::base_name(label);
    if (!stem) return std::optional<Taxon>{};
    // The stem is both the memo key and the query parameter, so "Turdus sp." and "Turdus sp.
    // (thrush)" share one entry.
    std::string s(*stem);
    return memoized<std::optional<Taxon>>("rank_level_node", s, [&]() -> Result<std::optional<Taxon>> {
        // When a name exists more than once, a genus wins over a family, then an accepted node
        // over others, then the lowest id. A NULL status counts as accepted.
        auto row = TRY(conn_->query_row(
            "SELECT n.id, n.rank, n.scientific_name, " + best_en("n") +
                " AS common, n.parent_id FROM nodes n WHERE n.scientific_name = ? AND n.rank IN ('genus', "
                "'family') ORDER BY (n.rank = 'genus') DESC, (coalesce(n.taxon_status, 'accepted') = "
                "'accepted') DESC, n.id LIMIT 1",
            db::params(s)));
        if (!row) return std::optional<Taxon>{};
        return std::optional<Taxon>(TRY(row_to_taxon(*row)));
    });
}

// Changes the first character, not the first byte, and leaves the rest alone: "turdus" becomes
// "Turdus", but "TURDUS" stays as it is.
std::string capitalize_genus(std::string_view s) {
    if (s.empty()) return {};
    std::string_view first = first_char(s);
    return unicode_upper(first) + std::string(s.substr(first.size()));
}

std::string scientific_name(std::string_view genus, std::string_view species_part,
                            std::optional<std::string_view> infraspecific) {
    std::string_view g = trim_unicode(genus);
    auto words = split_unicode_ws(species_part);
    // Drops a genus repeated at the start of the species part, so "Parus" with "Parus major" gives
    // "Parus major". A single word is kept even when it equals the genus, or "Pica" with "pica"
    // would lose its epithet.
    if (words.size() >= 2) {
        std::string_view w = words.front();
        if (iequals_ascii(w, g)) words.erase(words.begin());
    }
    std::vector<std::string> out;
    if (!g.empty()) out.push_back(capitalize_genus(g));
    for (auto w : words) out.push_back(unicode_lower(w));
    if (infraspecific)
        for (auto w : split_unicode_ws(*infraspecific)) out.push_back(unicode_lower(w));
    return fmt::format("{}", fmt::join(out, " "));
}

std::string normalize_scientific(std::string_view s) {
    auto paren = s.find('(');
    // Without a parenthesis the whole text is taken. "turdus  MERULA (Blackbird)" becomes "Turdus
    // merula", with runs of white space reduced to one space.
    auto words = split_unicode_ws(trim_unicode(s.substr(0, paren)));
    if (words.empty()) return {};
    std::string out = capitalize_genus(words.front());
    for (std::size_t i = 1; i < words.size(); ++i) {
        out += ' ';
        out += unicode_lower(words[i]);
    }
    return out;
}

// Cuts at the first parenthesis and trims, but keeps case and inner spacing, unlike
// normalize_scientific.
std::string binomial_of_label(std::string_view label) {
    return std::string(trim_unicode(label.substr(0, label.find('('))));
}

}  // namespace quillo_core::taxonomy

namespace quillo_core::rank_level {

std::optional<std::string_view> base_name(std::string_view label) {
    using namespace quillo_core::taxonomy;
    // Dropping the parenthesis first lets "Turdus sp. (thrush)" end in "sp." and yield "Turdus".
    // The result is a view into label and is valid only as long as that text.
    std::string_view t = trim_unicode(label.substr(0, label.find('(')));
    if (!t.ends_with("sp.")) return std::nullopt;
    t.remove_suffix(3);
    // Trim the end only.
    std::string_view stem = trim_unicode(t);
    stem = t.substr(0, (stem.data() - t.data()) + stem.size());
    // Accepts one capitalised word: "sp." alone, "turdus sp." and "Parus major sp." give none.
    if (stem.empty() || has_unicode_ws(stem) || !first_is_upper(stem)) return std::nullopt;
    return stem;
}

}  // namespace quillo_core::rank_level
