// The common-name picker of one species, and the alias search that tells
// which common name of each found species matched the typed words.
#include <fmt/format.h>

#include "core/taxonomy/best_name.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

nlohmann::json to_json(const NameOption& o) {
    return {{"name", o.name}, {"source", o.source}, {"is_resolved", o.is_resolved}};
}

nlohmann::json to_json(const NameGroup& g) {
    // Starting from an array makes a group without names serialise as [] and not as null.
    nlohmann::json items = nlohmann::json::array();
    for (const auto& o : g.items) items.push_back(to_json(o));
    return {{"code", g.code}, {"display_name", g.display_name}, {"tier", g.tier}, {"items", std::move(items)}};
}

namespace {

// Source rank first, then preference, then the source's own order: the
// order in which the picker offers a language's names.
constexpr std::string_view kPickerOrder =
    "CASE source WHEN 'avilist' THEN 0 WHEN 'mdd' THEN 0 WHEN 'ebird' THEN 1 WHEN 'ebird_ioc' THEN 2 WHEN 'ioc' "
    "THEN 2 WHEN 'manual' THEN 3 WHEN 'wikimedia' THEN 4 WHEN 'inat' THEN 5 WHEN 'eol' THEN 6 WHEN 'bioclip' "
    "THEN 7 ELSE 8 END, is_preferred DESC, source_ordinal ASC NULLS LAST, name ASC";

}  // namespace

Result<NameGroups> TaxonomyDb::name_groups(std::int64_t node_id, std::span<const std::string> codes) {
    // The control characters keep the parts apart, so the code lists "en", "fr" and "enfr" get
    // different memo entries.
    std::string key = std::to_string(node_id) + '\x1e' + join_with(codes, '\x1f');
    return memoized<NameGroups>("name_groups", key, [&]() -> Result<NameGroups> {
        auto cascade = TRY(locale_cascade_with(codes, true));
        std::map<std::string, std::string> display;
        {
            auto res = TRY(conn_->query("SELECT lower(code), display_name FROM locales"));
            for (const auto& r : TRY(res.rows())) {
                auto code = r.opt_str(0);
                auto name = r.opt_str(1);
                if (!code || !name) return fail("locale row with a NULL code or display name");
                // The codes were lower-cased in the query so that the cascade's lower-case codes
                // find them. If two rows differ only in case, the later one read wins.
                display[*code] = *name;
            }
        }
        // The is_canonical condition is added only when the column exists, since naming a missing
        // column would fail the query. The text is the same for each language; only the bound code
        // changes.
        const std::string sql = std::string("SELECT name, source FROM vernacular_names WHERE node_id = ? AND "
                                            "lower(language) = ? ") +
                                (has_is_canonical_ ? "AND is_canonical" : "") + " AND " +
                                std::string(kExclusionFilter) + " ORDER BY " + std::string(kPickerOrder);
        NameGroups out;
        for (std::size_t i = 0; i < cascade.size(); ++i) {
            const std::string& code = cascade[i];
            NameGroup g;
            g.code = code;
            auto d = display.find(code);
            g.display_name = d == display.end() ? code : d->second;
            // The index starts at 0 and the tier at 1, so the first language of the cascade is
            // tier 1.
            g.tier = static_cast<std::uint32_t>(i + 1);
            auto res = TRY(conn_->query(sql, db::params(node_id, code)));
            for (const auto& r : TRY(res.rows())) {
                auto name = r.opt_str(0);
                auto source = r.opt_str(1);
                if (!name || !source) return fail("name row with a NULL name or source");
                // Without a canonical spelling, spellings that differ only in
                // case are one name.
                if (!has_is_canonical_ && std::any_of(g.items.begin(), g.items.end(), [&](const NameOption& o) {
                        // The rows arrive in picker order, so the spelling kept is the one that
                        // ranks first.
                        return iequals_ascii(o.name, *name);
                    }))
                    continue;
                g.items.push_back({*name, *source, false});
            }
            // Only the first group with names sets the default. If the first language has none and
            // the second has two, the second group's first name is marked and later groups stay
            // unmarked.
            if (!out.resolved && !g.items.empty()) {
                g.items.front().is_resolved = true;
                out.resolved = g.items.front().name;
            }
            // An empty group is added too, which keeps the tiers of the answer consecutive.
            out.groups.push_back(std::move(g));
        }
        auto res = TRY(conn_->query("SELECT DISTINCT synonym_name FROM taxon_synonyms WHERE node_id = ? ORDER BY "
                                    "synonym_name",
                                    db::params(node_id)));
        for (const auto& r : TRY(res.rows())) {
            auto s = r.opt_str(0);
            if (!s) return fail("synonym row with a NULL name");
            out.scientific.push_back(*s);
        }
        return out;
    });
}

Result<std::vector<AliasMatch>> TaxonomyDb::search_aliases(std::string_view query, std::uint64_t limit,
                                                           std::string_view language) {
    // A language that is not a plain code falls back to English. The chosen code goes to the
    // species search and also ranks the matching names below.
    std::string lang = is_plain_language_code(language) ? std::string(language) : "en";
    std::string q = unicode_lower(trim_unicode(query));
    std::vector<std::string> words;
    for (auto w : split_unicode_ws(q)) words.emplace_back(w);
    std::vector<AliasMatch> out;
    // A blank query has nothing to match and returns before any search.
    if (words.empty()) return out;

    // This search fixes which species are considered and their order; the loop below only adds a
    // name to each. The answer can hold fewer entries than were found, because a species drops out
    // when none of its common names contains every word.
    auto found = TRY(search(query, limit, std::string("species"), lang));
    std::string sql = "SELECT name, language FROM vernacular_names WHERE node_id = ?";
    // Each word adds its own condition, so the words may stand in any order within the name. Among
    // the matches, a name starting with the whole query comes first, then the wanted language,
    // then English, then the shortest name.
    for (std::size_t i = 0; i < words.size(); ++i) sql += " AND lower(name) LIKE ?";
    sql += " ORDER BY (lower(name) LIKE ?) DESC, (language = ?) DESC, (language = 'en') DESC, length(name), name "
           "LIMIT 1";
    for (const auto& t : found) {
        // The parameters must follow the placeholders: id, one pattern per word, the prefix, the
        // language. "Red Tail" binds "%red%", "%tail%" and then "red tail%".
        db::Params p{t.id};
        for (const auto& w : words) p.emplace_back("%" + w + "%");
        p.emplace_back(q + "%");
        p.emplace_back(lang);
        // A species whose names cannot be read is left out, not reported.
        auto row = conn_->query_row(sql, p);
        if (!row || !*row) continue;
        auto name = (*row)->opt_str(0);
        auto l = (*row)->opt_str(1);
        if (!name || !l) continue;
        out.push_back({t.name, *name, *l});
    }
    return out;
}

}  // namespace quillo_core::taxonomy
