// Locales, language cascades, common names, conservation status and marine
// flags.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "core/taxonomy/best_name.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

namespace {

// A linear search that keeps insertion order intact, which matters because the vectors it guards
// against duplicates are ranked lists.
bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}


// The character of a numeric entity body ("#233", "#xE9"), or none.
std::optional<std::uint32_t> numeric_entity(std::string_view body) {
    // Reads the digits by hand in base 10 or 16: "#xE9" gives 14 * 16 + 9 = 233, the same as
    // "#233". A body without digits or with any other character gives none.
    if (body.empty() || body[0] != '#') return std::nullopt;
    body.remove_prefix(1);
    int base = 10;
    if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
        base = 16;
        body.remove_prefix(1);
    }
    // Accepts a single plus sign before the digits; a second one is rejected as a non-digit.
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : body) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Stopping above 32 bits keeps the next multiplication well inside 64 bits, so a long run
        // of digits cannot wrap round to a valid value.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    // Surrogates and values beyond the last Unicode code point are not characters and have no
    // valid UTF-8 form.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// Decodes in a single pass and never rereads its own output, so "&amp;lt;" becomes "&lt;" and not
// "<". Unknown entities stay as written.
std::string decode_html_entities(std::string_view s) {
    if (s.find('&') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '&') {
            out += s[i++];
            continue;
        }
        auto semi = s.find(';', i + 1);
        std::optional<std::string> rep;
        // The limit of nine bytes still fits the longest plain code point, "#x10FFFF", and keeps a
        // stray ampersand from pairing with a semicolon far away.
        if (semi != std::string_view::npos && semi - (i + 1) <= 9) {
            std::string_view body = s.substr(i + 1, semi - (i + 1));
            if (body == "lt") rep = "<";
            else if (body == "gt") rep = ">";
            else if (body == "amp") rep = "&";
            else if (body == "quot") rep = "\"";
            else if (body == "apos") rep = "'";
            else if (body == "nbsp") rep = "\u00A0";
            else if (auto cp = numeric_entity(body)) {
                rep.emplace();
                append_utf8(*rep, *cp);
            }
        }
        if (rep) {
            out += *rep;
            i = semi + 1;
        } else {
            // Only the ampersand is consumed, so an entity that starts before the next semicolon
            // is still found: in "& &lt;" the first sign is copied and the second part becomes
            // "<".
            out += '&';
            ++i;
        }
    }
    return out;
}

// ------------------------------------------------------------ locales

Result<std::vector<Locale>> TaxonomyDb::locales() {
    auto res = TRY(conn_->query("SELECT code, display_name, fallback_code, CAST(name_count AS BIGINT), is_core "
                                "FROM locales ORDER BY is_core DESC, name_count DESC"));
    std::vector<Locale> out;
    for (const auto& r : TRY(res.rows())) {
        auto code = r.opt_str(0);
        auto dn = r.opt_str(1);
        auto nc = r.opt_i64(3);
        auto core = r.opt_bool(4);
        // Only the fallback code may be NULL, which marks a locale without a fallback. A NULL in
        // any other column fails the whole call.
        if (!code || !dn || !nc || !core) return fail("locale row with a NULL column");
        out.push_back(Locale{*code, *dn, r.opt_str(2), *nc, *core});
    }
    return out;
}

// Lists each code followed by its chain of fallbacks, lower-cased and without repeats, before
// moving on to the next code. If pt-br falls back to pt, then {"pt-BR", "fr"} gives pt-br, pt, fr,
// and en at the end when expand is set.
Result<std::vector<std::string>> TaxonomyDb::locale_cascade_with(std::span<const std::string> codes, bool expand) {
    std::map<std::string, std::string> fallback;
    {
        auto res = TRY(conn_->query("SELECT lower(code), lower(fallback_code) FROM locales WHERE fallback_code IS NOT NULL"));
        for (const auto& r : TRY(res.rows())) {
            auto c = r.opt_str(0);
            auto f = r.opt_str(1);
            if (!c || !f) return fail("locale row with a NULL code");
            fallback[*c] = *f;
        }
    }
    std::vector<std::string> out;
    for (const auto& given : codes) {
        std::string cur = unicode_lower(trim_unicode(given));
        if (cur.empty()) continue;
        for (int hops = 0;; ++hops) {
            // A code that an earlier chain already added is not repeated, but its fallbacks are
            // still followed.
            if (!cur.empty() && !contains(out, cur)) out.push_back(cur);
            auto it = fallback.find(cur);
            // Stopping at a code already listed ends cycles: with a to b and b to a the result is
            // a, b. The hop limit caps one given code at nine entries.
            if (it == fallback.end() || hops == 8 || contains(out, it->second)) break;
            cur = it->second;
        }
    }
    // English goes last so that it serves only where the requested languages have nothing. With no
    // usable codes the list is just "en".
    if (expand && !contains(out, "en")) out.push_back("en");
    return out;
}

Result<std::vector<std::string>> TaxonomyDb::locale_chain(std::span<const std::string> codes) {
    // The separator keeps different lists apart in the cache key; joined without it, {"a", "b"}
    // and {"ab"} would collide.
    return memoized<std::vector<std::string>>("locale_chain", join_with(codes, '\x1f'),
                                              [&] { return locale_cascade_with(codes, false); });
}

// Goes the other way from locale_chain: it starts at a language and adds the locales that fall
// back directly to it, those with the most names first. For "pt" that includes pt-br if pt-br
// falls back to pt. Locales further down are not followed.
Result<std::vector<std::string>> TaxonomyDb::language_chain(std::string_view code) {
    std::string c = unicode_lower(trim_unicode(code));
    if (c.empty()) return std::vector<std::string>{};
    return memoized<std::vector<std::string>>("language_chain", c, [&]() -> Result<std::vector<std::string>> {
        std::vector<std::string> out{c};
        auto res = TRY(conn_->query("SELECT lower(code) FROM locales WHERE lower(fallback_code) = ? "
                                    "ORDER BY name_count DESC, code",
                                    db::params(c)));
        for (const auto& r : TRY(res.rows())) {
            auto v = r.opt_str(0);
            if (!v) return fail("locale row with a NULL code");
            if (!contains(out, *v)) out.push_back(*v);
        }
        return out;
    });
}

Result<std::vector<std::string>> TaxonomyDb::base_languages() {
    return memoized<std::vector<std::string>>("base_languages", "", [&]() -> Result<std::vector<std::string>> {
        // A base language is a locale without a fallback; core locales come first, then those with
        // more names.
        auto res = TRY(conn_->query("SELECT lower(code) FROM locales WHERE fallback_code IS NULL "
                                    "ORDER BY is_core DESC, name_count DESC"));
        std::vector<std::string> out;
        for (const auto& r : TRY(res.rows())) {
            auto v = r.opt_str(0);
            if (!v) return fail("locale row with a NULL code");
            out.push_back(*v);
        }
        return out;
    });
}

// ------------------------------------------------------------ common names

Result<TaxonomyDb::NameMap> TaxonomyDb::common_names_in(std::span<const std::string> names,
                                                        std::span<const std::string> cascade) {
    // Resolves the given names to nodes, loads the nodes' common names in all cascade languages
    // with one query, and picks one per node with best_name. Cascade codes must be lower case, as
    // they are compared with lower(language) and used again as group keys. Names that do not
    // resolve, or have no common name in these languages, are absent from the result.
    NameMap out;
    if (names.empty() || cascade.empty()) return out;
    auto resolved = TRY(current_nodes(names));
    std::map<std::int64_t, std::vector<std::string>> by_node;
    for (const auto& n : names) {
        auto it = resolved.find(n);
        if (it == resolved.end()) continue;
        // Several given names, such as an old and a current one, can reach the same node. They are
        // kept together so that each gets an entry with the same common name.
        auto& v = by_node[it->second.id];
        if (!contains(v, n)) v.push_back(n);
    }
    if (by_node.empty()) return out;
    // Languages are bound before ids because the language list comes first in the SQL.
    db::Params p(cascade.begin(), cascade.end());
    for (const auto& [id, _] : by_node) p.emplace_back(id);
    // Without the is_canonical column a constant true takes its place, so the column positions
    // below hold and the canonical step of the ranking is a tie for all rows.
    std::string sql = "SELECT node_id, lower(language), name, is_preferred, source, source_ordinal, " +
                      std::string(has_is_canonical_ ? "is_canonical" : "true") +
                      " FROM vernacular_names WHERE lower(language) IN (" + sql_placeholders(cascade.size()) +
                      ") AND node_id IN (" + sql_placeholders(by_node.size()) + ") AND " + std::string(kExclusionFilter);
    auto res = TRY(conn_->query(sql, p));
    std::map<std::pair<std::int64_t, std::string>, std::vector<NameRow>> groups;
    for (const auto& r : TRY(res.rows())) {
        auto id = r.opt_i64(0);
        auto lang = r.opt_str(1);
        auto name = r.opt_str(2);
        auto pref = r.opt_bool(3);
        auto source = r.opt_str(4);
        auto canon = r.opt_bool(6);
        if (!id || !lang || !name || !pref || !source || !canon) return fail("common-name row with a NULL column");
        std::optional<std::int32_t> ord;
        if (auto o = r.opt_i64(5)) ord = static_cast<std::int32_t>(*o);
        // Entities are decoded before ranking, so "&#233;" and the plain letter count as the same
        // name when sources are tallied.
        groups[{*id, *lang}].push_back(NameRow{decode_html_entities(*name), *source, ord, *pref, *canon});
    }
    for (const auto& [id, given] : by_node) {
        // The order of languages outweighs the quality of a name: the first language with any row
        // wins, even if a later one has a preferred name.
        for (const auto& code : cascade) {
            auto g = groups.find({id, code});
            if (g == groups.end()) continue;
            auto best = best_name(g->second);
            if (!best) continue;
            for (const auto& n : given) out[n] = best->name;
            break;
        }
    }
    return out;
}

Result<TaxonomyDb::NameMap> TaxonomyDb::common_names_cascade(std::span<const std::string> names,
                                                             std::span<const std::string> codes) {
    // One separator joins the items and another divides names from codes, so moving an item from
    // one list to the other changes the key.
    return memoized<NameMap>("common_names_cascade", join_with(names, '\x1f') + '\x1e' + join_with(codes, '\x1f'),
                             [&]() -> Result<NameMap> {
                                 // The true adds English as the last resort, which is what sets
                                 // this lookup apart from common_names_chain.
                                 auto cascade = TRY(locale_cascade_with(codes, true));
                                 return common_names_in(names, cascade);
                             });
}

Result<TaxonomyDb::NameMap> TaxonomyDb::common_names(std::span<const std::string> names, const std::string& code) {
    std::string one[] = {code};
    return common_names_cascade(names, one);
}

Result<TaxonomyDb::NameMap> TaxonomyDb::common_names_chain(std::span<const std::string> names,
                                                           std::span<const std::string> codes) {
    return memoized<NameMap>("common_names_chain", join_with(names, '\x1f') + '\x1e' + join_with(codes, '\x1f'),
                             [&]() -> Result<NameMap> {
                                 auto cascade = TRY(locale_chain(codes));
                                 return common_names_in(names, cascade);
                             });
}

Result<TaxonomyDb::NameMap> TaxonomyDb::common_names_exact(std::span<const std::string> names,
                                                           const std::string& code) {
    // The code's fallbacks still apply, but English is not added unless the chain leads there.
    // Only the chain is cached, while the names are looked up on each call.
    std::string one[] = {code};
    auto cascade = TRY(locale_chain(one));
    return common_names_in(names, cascade);
}

Result<TaxonomyDb::NameMap> TaxonomyDb::common_names_language(std::span<const std::string> names,
                                                              const std::string& code) {
    return memoized<NameMap>("common_names_language", join_with(names, '\x1f') + '\x1e' + code,
                             [&]() -> Result<NameMap> {
                                 // Searches the language and then its regional variants, so a name
                                 // known only in a variant is still found.
                                 auto cascade = TRY(language_chain(code));
                                 return common_names_in(names, cascade);
                             });
}

Result<TaxonomyDb::NameMap> TaxonomyDb::index_common_names(std::span<const std::string> names) {
    NameMap out;
    // The query compares "genus epithet", so a name without an inner space cannot match and is
    // left out. Trimming serves this test only; the name is bound as it was given.
    std::vector<std::string> kept;
    for (const auto& n : names)
        if (std::string(trim_unicode(n)).find(' ') != std::string::npos) kept.push_back(n);
    // Batches bound the number of placeholders in one query: 1200 names are sent as 500, 500 and
    // 200.
    for (std::size_t at = 0; at < kept.size(); at += 500) {
        std::size_t n = std::min<std::size_t>(500, kept.size() - at);
        db::Params p(kept.begin() + static_cast<std::ptrdiff_t>(at), kept.begin() + static_cast<std::ptrdiff_t>(at + n));
        // Several catalog rows can share a species name, and min makes the choice among them
        // repeatable. Blank names are filtered out first, since they would otherwise sort to the
        // front and win.
        auto res = TRY(conn_->query("SELECT genus || ' ' || species_epithet, min(common_name) FROM bioclip_catalog "
                                    "WHERE genus || ' ' || species_epithet IN (" + sql_placeholders(n) +
                                    ") AND coalesce(trim(common_name), '') <> '' GROUP BY 1",
                                    p));
        for (const auto& r : TRY(res.rows())) {
            auto k = r.opt_str(0);
            auto v = r.opt_str(1);
            if (!k || !v) return fail("catalog row with a NULL name");
            out[*k] = *v;
        }
    }
    return out;
}

// Reports the names that resolve to a node but have no entry in named. Names that do not resolve
// are left out, and a name given twice appears twice.
Result<std::vector<std::string>> TaxonomyDb::nameless(std::span<const std::string> names, const NameMap& named) {
    auto resolved = TRY(current_nodes(names));
    std::vector<std::string> out;
    for (const auto& n : names)
        if (resolved.contains(n) && !named.contains(n)) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
}

Result<std::map<std::int64_t, std::int64_t>> TaxonomyDb::name_counts(std::span<const std::int64_t> ids,
                                                                     std::span<const std::string> codes) {
    std::map<std::int64_t, std::int64_t> out;
    if (ids.empty()) return out;
    auto cascade = TRY(locale_cascade_with(codes, true));
    if (cascade.empty()) return out;
    // Here ids are bound before languages, the reverse of common_names_in, because the SQL lists
    // them in that order.
    db::Params p(ids.begin(), ids.end());
    for (const auto& c : cascade) p.emplace_back(c);
    // With the is_canonical column only canonical rows count. Without it, spellings are folded by
    // case, so "Robin" and "robin" count as one name. Ids with no matching row get no entry, not a
    // zero.
    std::string sql = fmt::format(
        "SELECT node_id, count(DISTINCT {}) FROM vernacular_names WHERE node_id IN ({}) AND lower(language) IN ({}) "
        "{} GROUP BY node_id",
        has_is_canonical_ ? "name" : "lower(name)", sql_placeholders(ids.size()), sql_placeholders(cascade.size()),
        has_is_canonical_ ? "AND is_canonical" : "");
    auto res = TRY(conn_->query(sql, p));
    for (const auto& r : TRY(res.rows())) {
        auto id = r.opt_i64(0);
        if (!id) return fail("name-count row without a node");
        out[*id] = std::max<std::int64_t>(0, r.i64(1));
    }
    return out;
}

// ------------------------------------------------------------ IUCN and marine

Result<std::map<std::string, std::string>> TaxonomyDb::iucn_status(std::span<const std::string> names) {
    using M = std::map<std::string, std::string>;
    return memoized<M>("iucn_status", join_with(names, '\x1f'), [&]() -> Result<M> {
        M out;
        if (names.empty()) return out;
        db::Params p(names.begin(), names.end());
        // Matches the scientific name as given, without resolving synonyms. A species that is
        // unknown or has no status is simply absent.
        auto res = TRY(conn_->query("SELECT scientific_name, iucn_status FROM nodes WHERE rank = 'species' AND "
                                    "iucn_status IS NOT NULL AND scientific_name IN (" + sql_placeholders(names.size()) + ")",
                                    p));
        for (const auto& r : TRY(res.rows())) {
            auto n = r.opt_str(0);
            auto s = r.opt_str(1);
            if (!n || !s) return fail("IUCN row with a NULL column");
            out[*n] = *s;
        }
        return out;
    });
}

Result<std::map<std::string, bool>> TaxonomyDb::marine_flags(std::span<const std::string> names) {
    std::map<std::string, bool> out;
    if (names.empty()) return out;
    db::Params p(names.begin(), names.end());
    auto res = TRY(conn_->query("SELECT scientific_name, is_marine FROM nodes WHERE rank = 'species' AND "
                                "scientific_name IN (" + sql_placeholders(names.size()) + ")",
                                p));
    for (const auto& r : TRY(res.rows())) {
        auto n = r.opt_str(0);
        auto m = r.opt_bool(1);
        // A NULL flag fails the whole call, so it cannot pass for "not marine". A name with no
        // species row raises no error and is only missing from the result.
        if (!n || !m) return fail("marine flag missing for {}", n.value_or("a species"));
        out[*n] = *m;
    }
    return out;
}

}  // namespace quillo_core::taxonomy
