// One regional form on its own: which row a trinomial of a species is,
// whether it belongs to that species, its full detail, and the search that
// finds species through the trinomials and names of their forms.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

namespace {

// Text compared without case, accents or the difference between the
// typographic apostrophe and the plain one.
std::string norm(std::string_view x) { return fmt::format("replace(strip_accents(lower({})), '’', '''')", x); }

}  // namespace

nlohmann::json to_json(const FormName& n) {
    return nlohmann::json{{"language", n.language}, {"name", n.name}, {"preferred", n.preferred}, {"source", n.source}};
}

// A species without a common name still has the speciesCommon key, set to null, and a form without
// names gives an empty array, so a reader of the JSON finds the same keys each time.
nlohmann::json to_json(const FormDetail& d) {
    auto names = nlohmann::json::array();
    for (const auto& n : d.names) names.push_back(to_json(n));
    return nlohmann::json{{"form", to_json(d.form)},
                          {"speciesId", d.species_id},
                          {"species", d.species},
                          {"speciesCommon", d.species_common ? nlohmann::json(*d.species_common) : nlohmann::json()},
                          {"names", std::move(names)}};
}

// Works in two passes: a direct query turns the trinomial into a row id and a species name, then
// regional_forms builds the species' whole list and the matching entry is taken from it. That way
// the form carries the same links, regions and counts as in the species view. An unknown trinomial
// is an empty optional, a failed query an error.
Result<std::optional<FormDetail>> TaxonomyDb::form_detail(std::string_view trinomial,
                                                          std::span<const std::string> languages) {
    using Out = std::optional<FormDetail>;
    if (!has_regional_forms()) return Out{};
    const std::string_view wanted = trim_unicode(trinomial);
    // The lowest row of that trinomial, whatever its species: the detail
    // follows the form's own species.
    auto row = TRY(conn_->query_row(
        "SELECT f.id, n.scientific_name FROM regional_forms f JOIN nodes n ON n.id = f.species_node_id WHERE "
        "lower(f.trinomial) = lower(?) ORDER BY f.id LIMIT 1",
        db::params(wanted)));
    if (!row) return Out{};
    auto form_id = row->opt_i64(0);
    auto species = row->opt_str(1);
    if (!form_id || !species) return fail("regional form row with a NULL id or species");

    // With no place and no country the list is neutral: no region holds a photo, nearby stays 0
    // and the decision is undecided.
    auto listed = TRY(regional_forms(*species, languages, std::nullopt, std::nullopt));
    auto it =
        std::ranges::find_if(listed.forms, [&](const RegionalForm& f) { return iequals_ascii(f.trinomial, wanted); });
    // regional_forms resolves the species name again through current_nodes. If the name now leads
    // to another node, that node's list may lack this form, and the answer is "no such form", not
    // an error.
    if (it == listed.forms.end()) return Out{};
    FormDetail d;
    d.form = std::move(*it);

    std::string names[] = {*species};
    auto nodes = TRY(current_nodes(names));
    auto node = nodes.find(*species);
    if (node == nodes.end()) return Out{};
    d.species_id = node->second.id;
    d.species = node->second.scientific_name;
    // Common names are asked for under the accepted name, which can differ from the name stored on
    // the form's node; the result is searched with that same string.
    std::string current[] = {d.species};
    auto common = TRY(common_names_cascade(current, languages));
    if (auto c = common.find(d.species); c != common.end()) d.species_common = c->second;

    // One entry per language and name, however many sources give it. If source "a" lists a name as
    // not preferred and source "b" lists it as preferred, the merged entry is preferred and shows
    // source "a", the smaller string. Within a language preferred names come first, then the
    // lowest ordinal; a missing ordinal counts as 2147483647 and so sorts last.
    auto res = TRY(conn_->query(
        "SELECT language, name, bool_or(is_preferred), min(source) FROM regional_form_names WHERE form_id = ? GROUP "
        "BY 1, 2 ORDER BY 1, 3 DESC, min(coalesce(source_ordinal, 2147483647)), 2",
        db::params(*form_id)));
    for (const auto& r : TRY(res.rows())) {
        auto language = r.opt_str(0);
        auto name = r.opt_str(1);
        auto preferred = r.opt_bool(2);
        auto source = r.opt_str(3);
        if (!language || !name || !preferred || !source) return fail("form name row with a NULL column");
        d.names.push_back(FormName{*language, *name, *preferred, *source});
    }
    return Out(std::move(d));
}

// Looks the trinomial up under the species' current node, so a form of another species is not
// found. It does not check that the forms table exists: callers must ask has_regional_forms first,
// or the query fails.
Result<std::optional<std::int64_t>> TaxonomyDb::form_id_of(std::string_view trinomial, std::string_view species) {
    std::string name = binomial_of_label(species);
    std::string names[] = {name};
    auto nodes = TRY(current_nodes(names));
    auto node = nodes.find(name);
    if (node == nodes.end()) return std::optional<std::int64_t>{};
    return conn_->query_i64(
        "SELECT id FROM regional_forms WHERE species_node_id = ? AND lower(trinomial) = lower(?) LIMIT 1",
        db::params(node->second.id, trim_unicode(trinomial)));
}

// A failed lookup reads as false, the same as a trinomial that belongs elsewhere.
bool TaxonomyDb::is_form_of(std::string_view trinomial, std::string_view species) {
    if (!has_regional_forms()) return false;
    auto id = form_id_of(trinomial, species);
    return id && id->has_value();
}

// Returns one hit per form, not per species: a species with two matching forms appears twice, and
// the limit counts forms.
Result<std::vector<SubspeciesHit>> TaxonomyDb::species_by_subspecies(std::string_view query,
                                                                     std::span<const std::string> languages,
                                                                     std::int64_t limit) {
    std::vector<SubspeciesHit> out;
    // 1-2. The query normalised by the database, as the names are.
    const std::string normalised =
        TRY(conn_->query_str("SELECT " + norm("?"), db::params(trim_unicode(query)))).value_or("");
    std::vector<std::string> words;
    for (auto w : split_unicode_ws(normalised)) words.emplace_back(w);
    // A blank query must stop here: without words the WHERE clause below would stay TRUE and match
    // every form.
    if (words.empty() || !has_regional_forms()) return out;
    const std::string q = join_with(words, ' ');

    // 3-4. Every word in the trinomial or in one name row of the form; the
    // best match among the form's rows ranks the form.
    const std::string t = norm("f.trinomial"), v = norm("coalesce(v.name, '')"), e = norm("f.epithet");
    // The LEFT JOIN keeps forms that have no name row. Their name reads as an empty string, so
    // they can still be found by trinomial.
    std::string sql = "SELECT n.id, n.rank, n.scientific_name, " + best_en("n") +
                      " AS common, n.parent_id, f.trinomial FROM regional_forms f JOIN nodes n ON n.id = "
                      "f.species_node_id LEFT JOIN regional_form_names v ON v.form_id = f.id WHERE TRUE";
    db::Params p;
    for (const auto& w : words) {
        sql += " AND (" + t + " LIKE ? OR " + v + " LIKE ?)";
        // Parameters are bound by position: two for each word, then four for the ranking, then the
        // limit. A change to the SQL text has to keep this order.
        p.emplace_back("%" + w + "%");
        p.emplace_back("%" + w + "%");
    }
    // Grouping by f.id folds a form's name rows into one hit ranked by its best row. For the query
    // "aud", a name "Audubon's Warbler" ranks 1 and an epithet "auduboni" ranks 2, so the form
    // gets 1.
    sql += " GROUP BY n.id, n.rank, n.scientific_name, n.parent_id, f.id, f.trinomial, f.epithet ORDER BY min(CASE "
           "WHEN " + v + " = ? THEN 0 WHEN " + v + " LIKE ? THEN 1 WHEN " + e + " LIKE ? THEN 2 WHEN " + t +
           " LIKE ? THEN 2 ELSE 3 END), f.trinomial LIMIT ?";
    for (const auto& x : {q, q + "%", q + "%", q + "%"}) p.emplace_back(x);
    p.emplace_back(limit);
    {
        auto res = TRY(conn_->query(sql, p));
        for (const auto& r : TRY(res.rows())) {
            auto trinomial = r.opt_str(5);
            if (!trinomial) return fail("regional form row with a NULL trinomial");
            out.push_back(SubspeciesHit{TRY(row_to_taxon(r)), *trinomial, std::nullopt, std::nullopt});
        }
    }
    if (out.empty()) return out;

    // 5. The forms' names in the caller's languages.
    std::vector<std::string> trinomials;
    for (const auto& h : out) trinomials.push_back(h.trinomial);
    auto shown = TRY(form_names_for(trinomials, languages));
    // form_names_for answers with the trinomial itself when a form has no name, so an equal string
    // means "no name" and form_name stays empty.
    for (auto& h : out)
        if (auto it = shown.find(h.trinomial); it != shown.end() && it->second != h.trinomial) h.form_name = it->second;

    // 6. The name of each form that holds every word: equal to the query
    // first, then starting with it, then any; ties by name.
    std::string in;
    for (std::size_t i = 0; i < trinomials.size(); ++i) in += i ? ",lower(?)" : "lower(?)";
    auto res = TRY(conn_->query("SELECT f.trinomial, v.name, " + norm("v.name") +
                                    " FROM regional_forms f JOIN regional_form_names v ON v.form_id = f.id WHERE "
                                    "lower(f.trinomial) IN (" + in + ")",
                                db::Params(trinomials.begin(), trinomials.end())));
    std::map<std::string, std::pair<int, std::string>> best;
    for (const auto& r : TRY(res.rows())) {
        auto trinomial = r.opt_str(0);
        auto name = r.opt_str(1);
        auto normal = r.opt_str(2);
        if (!trinomial || !name || !normal) return fail("form name row with a NULL column");
        // Stricter than the first query: here the words must all be in the name, and the trinomial
        // does not count. A form found through its trinomial can therefore end up without a
        // matched_name.
        if (!std::ranges::all_of(words, [&](const std::string& w) { return normal->find(w) != std::string::npos; }))
            continue;
        // For the query "warbler", the name "Warbler" ranks 0, "Warbler of the north" 1 and
        // "Audubon's Warbler" 2.
        const int rank = *normal == q ? 0 : normal->starts_with(q) ? 1 : 2;
        auto it = best.find(*trinomial);
        if (it == best.end() || rank < it->second.first || (rank == it->second.first && *name < it->second.second))
            best.insert_or_assign(*trinomial, std::pair{rank, decode_html_entities(*name)});
    }
    for (auto& h : out)
        if (auto it = best.find(h.trinomial); it != best.end()) h.matched_name = it->second.second;
    return out;
}

}  // namespace quillo_core::taxonomy
