// The taxonomy's answers to the keyword thesaurus: which current species a
// photographer's keyword may stand for, matched by a tolerant name key.
#include "core/taxonomy/thesaurus_lookup.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

using thesaurus::ThesaurusCandidate;

// Builds SQL that matches free text against scientific, vernacular, former and regional-form names
// through one normalised key, then turns the rows found into candidates under their current
// species name. The key is computed by the same SQL expression on both sides of a join, so a
// change to it shifts stored names and asked texts together. Look-ups that yield candidates
// collect the species names they found, pass them sorted and unique to thesaurus_current, and map
// the rows through candidate_of. A NULL in a column that a look-up requires fails that look-up
// instead of skipping the row. Lower-casing comes before the ligature replacements, which list
// just the small letters.
std::string name_key_sql(std::string_view x) {
    return fmt::format(
        "trim(regexp_replace(strip_accents(replace(replace(replace(lower({}), 'œ', 'oe'), 'æ', 'ae'), 'ß', "
        "'ss')), '[^a-z0-9]+', ' ', 'g'))",
        x);
}

// Splices `x` in twice, so it has to be an expression that can be repeated, such as a column; a
// bare "?" would need its value bound twice. "Anna's" gives "anna s", while a text of punctuation
// alone such as "--" has an empty name key and gives "#--". No name key contains "#", so the two
// kinds of key cannot collide.
std::string match_key_sql(std::string_view x) {
    return fmt::format("coalesce(nullif({}, ''), '#' || lower(trim({})))", name_key_sql(x), x);
}

namespace {

// "(?),(?),(?)" for a VALUES list of n asked texts.
std::string values_placeholders(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i ? ",(?)" : "(?)";
    return s;
}

// The asked texts as a table `q(raw)` with their keys `qk(raw, k)`.
std::string asked_texts_sql(std::size_t n) {
    return "q(raw) AS (VALUES " + values_placeholders(n) + "), qk AS (SELECT raw, " + match_key_sql("raw") +
           " AS k FROM q)";
}

// Every name of the nodes `n` satisfying `cond`: scientific names, common
// names in any language, and former names (flagged).
std::string names_table_sql(std::string_view cond) {
    return fmt::format(
        "names AS (SELECT n.id AS node_id, n.scientific_name AS name, false AS via_synonym FROM nodes n WHERE {0} "
        "UNION ALL SELECT v.node_id, v.name, false FROM vernacular_names v JOIN nodes n ON n.id = v.node_id "
        "WHERE {0} UNION ALL SELECT s.node_id, s.synonym_name, true FROM taxon_synonyms s JOIN nodes n ON "
        "n.id = s.node_id WHERE {0})",
        cond);
}

// The most texts one statement asks about.
constexpr std::size_t kAskedPerStatement = 8192;

constexpr std::string_view kSpecies = "n.rank = 'species'";
constexpr std::string_view kHigher = "n.rank NOT IN ('species', 'subspecies', 'variety', 'form')";
// The one placeholder here appears three times once names_table_sql has used it. A node whose
// order is NULL does not match.
constexpr std::string_view kSpeciesOfOrder = "n.rank = 'species' AND n.\"order\" = ?";

// Besides dropping repeats, this gives equal sets of names the same sequence, which the memo key
// in thesaurus_current depends on.
std::vector<std::string> sorted_unique(std::span<const std::string> v) {
    std::vector<std::string> out(v.begin(), v.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// One looked-up row before current-name resolution.
struct FoundRow {
    std::string raw;
    std::int64_t id = 0;
    // The name as the matched node carries it; candidate_of uses it as the key into the current
    // names.
    std::string scientific;
    std::string order;
    std::optional<std::string> form;
    bool exact = false;
    // For a species row, true only when all the names that matched were former ones; a single
    // current match makes it false.
    bool via_synonym = false;
};

// Name and id move together to the current node, while order, form and exactness stay those of the
// row that matched. A name absent from `current` stands for itself.
ThesaurusCandidate candidate_of(const FoundRow& r, const std::map<std::string, CurrentNode>& current) {
    auto it = current.find(r.scientific);
    if (it == current.end()) return {r.scientific, r.order, r.form, r.id, r.exact};
    return {it->second.scientific_name, r.order, r.form, it->second.id, r.exact};
}

// Appends `c` to `list`, or merges it into an earlier candidate for the same
// species (and form): the merged one is exact when either is.
void add_merged(std::vector<ThesaurusCandidate>& list, ThesaurusCandidate c) {
    // Rows of two old species can resolve to one current species, so the comparison is on the
    // resolved name. The first one added keeps its id and order, and the sorted queries make that
    // choice repeatable.
    auto it = std::find_if(list.begin(), list.end(), [&](const ThesaurusCandidate& e) {
        return e.scientific == c.scientific && e.form == c.form;
    });
    if (it == list.end()) list.push_back(std::move(c));
    else it->exact = it->exact || c.exact;
}

}  // namespace

Result<std::map<std::string, CurrentNode>> TaxonomyDb::thesaurus_current(std::span<const std::string> names) {
    // The file is read-only for the handle's life, so an answer holds as
    // long as the handle: a keyword decision asks it for its species every
    // time, and the search for former names scans the whole name table.
    using M = std::map<std::string, CurrentNode>;
    // The key joins the names in the order given, so the same names in another order would be
    // worked out again. The separator is a control character, which keeps ["a b"] and ["a", "b"]
    // apart.
    return memoized<M>("thesaurus_current", join_with(names, '\x1f'), [&] { return thesaurus_current_uncached(names); });
}

Result<std::map<std::string, CurrentNode>> TaxonomyDb::thesaurus_current_uncached(std::span<const std::string> names) {
    auto out = TRY(current_nodes(names));
    std::vector<std::string> rest;
    for (const auto& n : names) {
        auto it = out.find(n);
        // Names that current_nodes already moved to a different name are settled; those it did not
        // find, or that resolved to themselves, get a second try through genus swaps.
        if (it == out.end() || it->second.scientific_name == n) rest.push_back(n);
    }
    rest = sorted_unique(rest);
    if (rest.empty()) return out;

    // Swaps of genus that kept the epithet, from old names that are not
    // accepted names themselves.
    db::Params p(rest.begin(), rest.end());
    // DISTINCT matters for the count below: the same swap recorded twice must not look like two
    // targets. A swap with a NULL confidence is left out too, since the comparison with
    // 'ambiguous' is then not true.
    auto res = TRY(conn_->query(
        "SELECT DISTINCT s.synonym_name, t.id, t.scientific_name FROM taxon_synonyms s JOIN nodes t ON t.id = "
        "s.node_id WHERE s.synonym_name IN (" + sql_placeholders(rest.size()) +
            ") AND s.change_type = 'swap' AND s.confidence <> 'ambiguous' AND t.taxon_status = 'accepted' AND "
            "t.rank = 'species' AND NOT EXISTS (SELECT 1 FROM nodes r WHERE r.scientific_name = s.synonym_name "
            "AND r.taxon_status = 'accepted') ORDER BY s.synonym_name, t.id",
        p));
    std::map<std::string, std::vector<CurrentNode>> swaps;
    for (const auto& r : TRY(res.rows())) {
        auto old = r.opt_str(0);
        auto id = r.opt_i64(1);
        auto target = r.opt_str(2);
        if (!old || !id || !target) return fail("swap row with a NULL name or id");
        // This filter runs before the targets are counted, so an old name with two swaps, one of
        // which fails the test, still has a single target and is moved.
        if (!thesaurus::same_epithet(*old, *target)) continue;
        swaps[*old].push_back(CurrentNode{*target, *old, *id});
    }
    // An old name swapped to two species stays as it resolved.
    for (auto& [old, targets] : swaps)
        if (targets.size() == 1) out[old] = std::move(targets.front());
    return out;
}

Result<TaxonomyDb::CandidateMap> TaxonomyDb::thesaurus_species(std::span<const std::string> texts) {
    CandidateMap all;
    // Without repeats, no text falls into two slices, so the merge at the end meets no key twice.
    const auto unique = sorted_unique(texts);
    // Each asked text's answer depends on it alone, so they are asked a slice
    // at a time: one statement binding hundreds of thousands of values takes
    // gigabytes to plan.
    auto slice = [&](std::span<const std::string> asked) -> Result<CandidateMap> {
    CandidateMap out;
    const db::Params p(asked.begin(), asked.end());

    std::vector<FoundRow> rows;
    {
        // One row per text and species: `exact` holds if any matching name equals the text apart
        // from case and outer blanks, `via_synonym` if every matching name is a former one. A
        // missing order becomes an empty string, so it does not trip the NULL check below.
        auto res = TRY(conn_->query(
            "WITH " + asked_texts_sql(asked.size()) + ", " + names_table_sql(kSpecies) +
                " SELECT qk.raw, n.id, n.scientific_name, coalesce(n.\"order\", ''), "
                "bool_or(lower(trim(names.name)) = lower(trim(qk.raw))) AS exact, "
                "bool_and(names.via_synonym) AS via_synonym FROM names JOIN qk ON " +
                match_key_sql("names.name") +
                " = qk.k JOIN nodes n ON n.id = names.node_id GROUP BY ALL ORDER BY 1, 3, 2",
            p));
        for (const auto& r : TRY(res.rows())) {
            auto raw = r.opt_str(0);
            auto id = r.opt_i64(1);
            auto sci = r.opt_str(2);
            auto ord = r.opt_str(3);
            auto exact = r.opt_bool(4);
            auto via = r.opt_bool(5);
            if (!raw || !id || !sci || !ord || !exact || !via) return fail("unreadable thesaurus species row");
            rows.push_back({*raw, *id, *sci, *ord, std::nullopt, *exact, *via});
        }
    }
    // Texts with at least one species matched by a name still in use. They skip the regional forms
    // and lose their former-name rows.
    std::set<std::string> direct;
    for (const auto& r : rows)
        if (!r.via_synonym) direct.insert(r.raw);

    // Regional forms, for the texts nothing but former names matched.
    CandidateMap form_groups;
    std::vector<std::string> undecided;
    // Texts that matched nothing at all land here as well, not just those with former-name
    // matches.
    for (const auto& t : asked)
        if (!direct.contains(t)) undecided.push_back(t);
    if (!undecided.empty() && has_regional_forms()) {
        const db::Params fp(undecided.begin(), undecided.end());
        // A form is also found by genus and its own epithet: "Aus bus cus" answers to "Aus cus".
        // Nominate forms are left out of that, because "Aus bus bus" would shorten to the species
        // name itself.
        auto res = TRY(conn_->query(
            "WITH " + asked_texts_sql(undecided.size()) +
                ", fnames AS (SELECT f.id AS form_id, f.trinomial AS name FROM regional_forms f UNION ALL "
                "SELECT v.form_id, v.name FROM regional_form_names v UNION ALL SELECT f.id, "
                "split_part(f.trinomial, ' ', 1) || ' ' || f.epithet FROM regional_forms f WHERE NOT "
                "coalesce(f.is_nominate, false)) SELECT qk.raw, n.id, n.scientific_name, "
                "coalesce(n.\"order\", ''), f.trinomial, bool_or(lower(trim(fnames.name)) = lower(trim(qk.raw))) "
                "FROM fnames JOIN qk ON " + match_key_sql("fnames.name") +
                " = qk.k JOIN regional_forms f ON f.id = fnames.form_id JOIN nodes n ON n.id = "
                "f.species_node_id WHERE n.rank = 'species' GROUP BY ALL ORDER BY 1, 3, 5, 2",
            fp));
        std::vector<FoundRow> forms;
        for (const auto& r : TRY(res.rows())) {
            auto raw = r.opt_str(0);
            auto id = r.opt_i64(1);
            auto sci = r.opt_str(2);
            auto ord = r.opt_str(3);
            auto tri = r.opt_str(4);
            auto exact = r.opt_bool(5);
            if (!raw || !id || !sci || !ord || !tri || !exact) return fail("unreadable thesaurus form row");
            forms.push_back({*raw, *id, *sci, *ord, *tri, *exact, false});
        }
        std::vector<std::string> sci;
        for (const auto& f : forms) sci.push_back(f.scientific);
        sci = sorted_unique(sci);
        auto current = TRY(thesaurus_current(sci));
        for (const auto& f : forms) add_merged(form_groups[f.raw], candidate_of(f, current));
    }

    // A former name yields a species only when nothing better matched.
    std::erase_if(rows, [&](const FoundRow& r) {
        return r.via_synonym && (direct.contains(r.raw) || form_groups.contains(r.raw));
    });
    std::vector<std::string> sci;
    for (const auto& r : rows) sci.push_back(r.scientific);
    sci = sorted_unique(sci);
    auto current = TRY(thesaurus_current(sci));
    for (const auto& r : rows) add_merged(out[r.raw], candidate_of(r, current));
    // Overwrites nothing: a text with forms had no direct match, and its former-name rows were
    // erased above. Texts without a match get no entry.
    for (auto& [raw, list] : form_groups) out[raw] = std::move(list);

    for (auto& [_, list] : out)
        std::stable_sort(list.begin(), list.end(), [](const ThesaurusCandidate& a, const ThesaurusCandidate& b) {
            return a.scientific < b.scientific;
        });
    return out;
    };
    for (std::size_t at = 0; at < unique.size(); at += kAskedPerStatement) {
        // For 20000 unique texts the slices hold 8192, 8192 and 3616. The first slice that fails
        // ends the whole look-up.
        auto part = TRY(slice(std::span(unique).subspan(at, std::min(kAskedPerStatement, unique.size() - at))));
        all.merge(part);
    }
    return all;
}

// Returns the asked texts themselves, in their original spelling, that match a name above species
// level, former names included. Repeated texts need no sorting out first, as the set absorbs them.
Result<std::set<std::string>> TaxonomyDb::thesaurus_higher_ranks(std::span<const std::string> texts) {
    std::set<std::string> out;
    for (std::size_t at = 0; at < texts.size(); at += kAskedPerStatement) {
        const auto asked = texts.subspan(at, std::min(kAskedPerStatement, texts.size() - at));
        const db::Params p(asked.begin(), asked.end());
        auto res = TRY(conn_->query("WITH " + asked_texts_sql(asked.size()) + ", " + names_table_sql(kHigher) +
                                        " SELECT DISTINCT qk.raw FROM names JOIN qk ON " +
                                        match_key_sql("names.name") + " = qk.k",
                                    p));
        for (const auto& r : TRY(res.rows())) {
            auto raw = r.opt_str(0);
            if (!raw) return fail("unreadable higher-rank row");
            out.insert(*raw);
        }
    }
    return out;
}

Result<std::vector<ThesaurusCandidate>> TaxonomyDb::thesaurus_near_species(std::string_view text,
                                                                           std::string_view order) {
    std::vector<ThesaurusCandidate> out;
    // The finished expression is reused three times in the query; it refers to a column, so
    // repeating it binds nothing extra.
    const std::string name_key = name_key_sql("names.name");
    // Keys left empty (texts in other scripts) are one edit from every
    // one-letter key: they take no part in the near search.
    auto res = TRY(conn_->query(
        "WITH qk AS (SELECT " + name_key_sql("?") + " AS k), " + names_table_sql(kSpeciesOfOrder) +
            " SELECT DISTINCT n.id, n.scientific_name FROM names JOIN nodes n ON n.id = names.node_id, qk WHERE "
            "qk.k <> '' AND " + name_key + " <> '' AND abs(length(" + name_key + ") - length(qk.k)) <= 1 AND "
            "levenshtein(" + name_key + ", qk.k) <= 1 ORDER BY 2, 1",
        db::params(text, order, order, order)));
    std::vector<std::pair<std::int64_t, std::string>> rows;
    std::vector<std::string> sci;
    for (const auto& r : TRY(res.rows())) {
        auto id = r.opt_i64(0);
        auto name = r.opt_str(1);
        if (!id || !name) return fail("unreadable near-species row");
        rows.emplace_back(*id, *name);
        sci.push_back(*name);
    }
    sci = sorted_unique(sci);
    auto current = TRY(thesaurus_current(sci));
    for (const auto& [id, name] : rows) {
        // Candidates from here are marked inexact even when the text equals a name, and carry the
        // order that was asked for.
        FoundRow f{std::string(text), id, name, std::string(order), std::nullopt, false, false};
        auto c = candidate_of(f, current);
        // Two old names may resolve to one current species, which is listed once, at its first
        // place.
        if (std::none_of(out.begin(), out.end(), [&](const auto& e) { return e.scientific == c.scientific; }))
            out.push_back(std::move(c));
    }
    return out;
}

// Names are compared as written, without the tolerant key, and have to be those the species nodes
// carry. A species without forms has no entry, and the trinomials come in no fixed order.
Result<std::map<std::string, std::vector<std::string>>> TaxonomyDb::thesaurus_forms_of(
    std::span<const std::string> names) {
    std::map<std::string, std::vector<std::string>> out;
    if (names.empty() || !has_regional_forms()) return out;
    const db::Params p(names.begin(), names.end());
    auto res = TRY(conn_->query("SELECT n.scientific_name, f.trinomial FROM regional_forms f JOIN nodes n ON n.id = "
                                "f.species_node_id WHERE n.rank = 'species' AND n.scientific_name IN (" +
                                    sql_placeholders(names.size()) + ")",
                                p));
    for (const auto& r : TRY(res.rows())) {
        auto name = r.opt_str(0);
        auto tri = r.opt_str(1);
        if (!name || !tri) return fail("unreadable regional-form row");
        out[*name].push_back(*tri);
    }
    return out;
}

// Ids that are unknown or belong to another rank are simply absent from the result.
Result<std::map<std::int64_t, ThesaurusCandidate>> TaxonomyDb::thesaurus_species_by_id(
    std::span<const std::int64_t> ids) {
    std::map<std::int64_t, ThesaurusCandidate> out;
    if (ids.empty()) return out;
    const db::Params p(ids.begin(), ids.end());
    auto res = TRY(conn_->query("SELECT id, scientific_name, coalesce(\"order\", '') FROM nodes WHERE rank = "
                                "'species' AND id IN (" + sql_placeholders(ids.size()) + ")",
                                p));
    std::vector<FoundRow> rows;
    std::vector<std::string> sci;
    for (const auto& r : TRY(res.rows())) {
        auto id = r.opt_i64(0);
        auto name = r.opt_str(1);
        auto ord = r.opt_str(2);
        if (!id || !name || !ord) return fail("unreadable species row");
        // No text was matched here, so `raw` stays empty and the candidate counts as exact.
        rows.push_back({"", *id, *name, *ord, std::nullopt, true, false});
        sci.push_back(*name);
    }
    sci = sorted_unique(sci);
    auto current = TRY(thesaurus_current(sci));
    // Keyed by the id that was asked for; the candidate inside may carry a different id when the
    // species has a newer name.
    for (const auto& r : rows) out[r.id] = candidate_of(r, current);
    return out;
}

}  // namespace quillo_core::taxonomy
