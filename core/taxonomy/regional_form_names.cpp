// Common names of regional forms: the name shown for a form in the user's
// languages, display names for lists of trinomials, and the name picker of
// one form. Within one language a preferred name wins, then the lowest
// source ordinal (a missing one after every real one), then the name.
#include <fmt/format.h>

#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

namespace {

std::vector<std::string> one(std::string_view s) { return {std::string(s)}; }

// A trinomial: exactly three words.
bool is_trinomial(std::string_view s) { return split_unicode_ws(s).size() == 3; }

}  // namespace

// Reads the names of all forms and languages in one query, then picks for each id the first
// language in the given order that has one. Language codes must arrive in lower case, because both
// the query and the lookup compare them with lower(language). An id without a name in these
// languages is left out of the map.
Result<std::map<std::int64_t, std::string>> TaxonomyDb::form_names(std::span<const std::int64_t> ids,
                                                                   std::span<const std::string> languages) {
    std::map<std::int64_t, std::string> out;
    // An empty list would leave nothing to put inside IN (...).
    if (ids.empty() || languages.empty()) return out;
    db::Params p(ids.begin(), ids.end());
    for (const auto& l : languages) p.emplace_back(l);
    auto res = TRY(conn_->query(
        fmt::format("SELECT form_id, lower(language), name FROM regional_form_names WHERE form_id IN ({}) AND "
                    "lower(language) IN ({}) ORDER BY form_id, lower(language), is_preferred DESC, "
                    "coalesce(source_ordinal, 2147483647), name",
                    sql_placeholders(ids.size()), sql_placeholders(languages.size())),
        p));
    // The best name of each (form, language): the first row of the pair.
    std::map<std::pair<std::int64_t, std::string>, std::string> best;
    for (const auto& r : TRY(res.rows())) {
        auto id = r.opt_i64(0);
        auto lang = r.opt_str(1);
        auto name = r.opt_str(2);
        if (!id || !lang || !name) return fail("form name row with a NULL form, language or name");
        // try_emplace keeps the first row of a pair and ignores later ones, so the choice rests on
        // the ORDER BY above. A preferred name with ordinal 5 comes before an unpreferred one with
        // ordinal 1 and wins.
        best.try_emplace({*id, *lang}, decode_html_entities(*name));
    }
    for (auto id : ids) {
        if (out.contains(id)) continue;
        for (const auto& l : languages)
            if (auto it = best.find({id, l}); it != best.end()) {
                // The order of languages outweighs the preferred flag: with "de" before "en", an
                // unpreferred German name beats a preferred English one.
                out.emplace(id, it->second);
                break;
            }
    }
    return out;
}

// Keys are the trinomials as the caller wrote them. A known form without a name maps to its own
// trinomial, while a trinomial with no row is absent, so callers can tell the two apart.
Result<std::map<std::string, std::string>> TaxonomyDb::form_names_for(std::span<const std::string> trinomials,
                                                                       std::span<const std::string> languages) {
    std::map<std::string, std::string> out;
    if (trinomials.empty() || !has_regional_forms()) return out;
    db::Params p(trinomials.begin(), trinomials.end());
    std::string in;
    for (std::size_t i = 0; i < trinomials.size(); ++i) in += i ? ",lower(?)" : "lower(?)";
    // If several species share a trinomial, the lowest row id stands for it, the same choice as in
    // form_detail and form_name_groups.
    auto res = TRY(conn_->query(
        "SELECT min(id), lower(trinomial) FROM regional_forms WHERE lower(trinomial) IN (" + in + ") GROUP BY 2", p));
    // A trinomial given twice in two spellings is answered under the first.
    std::vector<std::pair<std::int64_t, std::string>> paired;
    std::vector<std::int64_t> ids;
    for (const auto& r : TRY(res.rows())) {
        auto id = r.opt_i64(0);
        auto lower = r.opt_str(1);
        if (!id || !lower) return fail("form row with a NULL id or trinomial");
        // Trinomials are Latin: DuckDB's lower() and the text library's
        // agree on their letters.
        for (const auto& t : trinomials)
            if (unicode_lower(t) == *lower) {
                paired.emplace_back(*id, t);
                ids.push_back(*id);
                break;
            }
    }
    auto cascade = TRY(locale_cascade_with(languages, true));
    auto names = TRY(form_names(ids, cascade));
    for (const auto& [id, t] : paired) {
        auto it = names.find(id);
        out.emplace(t, it != names.end() ? it->second : t);
    }
    return out;
}

// Counts what the picker would list, by building its groups for each name. Two German and three
// English names give 5; a name present in both languages counts twice. A known form without names
// gets 0, while an unknown form or a name that is not three words gets no entry.
Result<std::map<std::string, std::int64_t>> TaxonomyDb::form_name_counts(std::span<const std::string> names,
                                                                         std::span<const std::string> languages) {
    std::map<std::string, std::int64_t> out;
    for (const auto& n : names) {
        if (!is_trinomial(n)) continue;
        auto groups = TRY(form_name_groups(n, languages));
        if (!groups) continue;
        std::int64_t total = 0;
        for (const auto& g : groups->groups) total += static_cast<std::int64_t>(g.items.size());
        out[n] = total;
    }
    return out;
}

// Builds one group for each language of the cascade, in cascade order, with tiers counted from 1.
Result<std::optional<NameGroups>> TaxonomyDb::form_name_groups(std::string_view trinomial,
                                                               std::span<const std::string> languages) {
    if (!has_regional_forms()) return std::optional<NameGroups>{};
    // min over no rows is NULL, so an unknown trinomial shows up as an empty id, not as a missing
    // row.
    auto id = TRY(conn_->query_i64("SELECT min(id) FROM regional_forms WHERE lower(trinomial) = lower(?)",
                                   db::params(trim_unicode(trinomial))));
    if (!id) return std::optional<NameGroups>{};
    auto cascade = TRY(locale_cascade_with(languages, true));
    std::map<std::string, std::string> display;
    {
        auto res = TRY(conn_->query("SELECT lower(code), display_name FROM locales"));
        for (const auto& r : TRY(res.rows())) {
            auto c = r.opt_str(0);
            if (!c) return fail("locale row with a NULL code");
            display[*c] = r.str(1, *c);
        }
    }
    NameGroups out;
    // Prepared once and bound again for each language. The order follows form_names: preferred,
    // then ordinal, then name.
    auto st = TRY(conn_->prepare(
        "SELECT name, min(source) FROM regional_form_names WHERE form_id = ? AND lower(language) = ? GROUP BY name "
        "ORDER BY bool_or(is_preferred) DESC, min(coalesce(source_ordinal, 2147483647)), name"));
    std::uint32_t tier = 0;
    for (const auto& lang : cascade) {
        NameGroup g;
        g.code = lang;
        auto d = display.find(lang);
        g.display_name = d != display.end() ? d->second : lang;
        g.tier = ++tier;
        TRY(st.bind_all(db::params(*id, lang)));
        auto res = TRY(st.execute());
        for (const auto& r : TRY(res.rows())) {
            auto name = r.opt_str(0);
            if (!name) return fail("form name row with a NULL name");
            std::string decoded = decode_html_entities(*name);
            bool dup = false;
            // Compared after decoding, since GROUP BY merges exact strings alone: "A &amp; B" and
            // "a & b" become one item here. The earlier, better ranked one stays.
            for (const auto& o : g.items) dup = dup || iequals_ascii(o.name, decoded);
            if (dup) continue;
            g.items.push_back(NameOption{std::move(decoded), r.str(1), false});
        }
        // Marks a single item across all groups: the first name of the first language that has
        // any. If "de" is empty and "en" is not, the first English name is resolved. This must
        // happen before the group is moved into the result.
        if (!out.resolved && !g.items.empty()) {
            g.items.front().is_resolved = true;
            out.resolved = g.items.front().name;
        }
        // Empty groups are kept too, so a language without names still appears and the tiers have
        // no gaps.
        out.groups.push_back(std::move(g));
    }
    return std::optional<NameGroups>(std::move(out));
}

// Turns a failure into "no name"; a caller that must tell them apart uses the checked variant.
std::optional<std::string> TaxonomyDb::regional_form_name(std::string_view trinomial, std::string_view species,
                                                          std::string_view language, bool strict) {
    return regional_form_name_checked(trinomial, species, language, strict).value_or(std::nullopt);
}

Result<std::optional<std::string>> TaxonomyDb::regional_form_name_checked(std::string_view trinomial,
                                                                          std::string_view species,
                                                                          std::string_view language, bool strict) {
    if (!has_regional_forms()) return std::optional<std::string>();
    // The separator keeps the parts apart: without it "ab" with "c" and "a" with "bc" would share
    // a key. strict belongs in the key because it changes which languages are searched.
    std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}", trinomial, species, language, strict ? "true" : "false");
    // Failures are not remembered, so a passing failure does not hide a
    // name for the life of the handle.
    auto r = memoized<std::optional<std::string>>(
        "regional_form_name", key, [&]() -> Result<std::optional<std::string>> {
            // Bound to the given species, unlike form_names_for, which takes the lowest row of the
            // trinomial under any species.
            auto id = TRY(form_id_of(trinomial, species));
            // Not being a form of this species is a successful, empty answer, so it is remembered
            // as a name would be.
            if (!id) return std::optional<std::string>{};
            auto lang = one(language);
            auto cascade = strict ? TRY(locale_chain(lang)) : TRY(locale_cascade_with(lang, true));
            std::int64_t ids[] = {*id};
            auto names = TRY(form_names(ids, cascade));
            auto it = names.find(*id);
            return it != names.end() ? std::optional<std::string>(it->second) : std::nullopt;
        });
    return r;
}

}  // namespace quillo_core::taxonomy
