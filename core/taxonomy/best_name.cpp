/*
 * Ranks the common names of one taxon and picks a single winner, once over rows in memory and once
 * as generated SQL. In memory, rows are first grouped by lower-cased name, then each row gets a
 * key built from its own fields and its group's totals. The smallest key decides the name, and a
 * second step decides which spelling of it to show. The SQL text repeats the same order of
 * criteria, so a change to one side needs the same change in the other.
 */
#include "core/taxonomy/best_name.h"

#include <algorithm>

#include "core/text/text.h"

namespace quillo_core::taxonomy {

namespace {

int source_group(std::string_view s) {
    if (s == "ebird") return 0;
    if (s == "wikimedia") return 1;
    return 2;
}

int source_rank(std::string_view s) {
    if (s == "avilist" || s == "mdd") return 0;
    if (s == "ebird") return 1;
    if (s == "ebird_ioc" || s == "ioc") return 2;
    if (s == "manual") return 3;
    if (s == "wikimedia") return 4;
    if (s == "inat") return 5;
    if (s == "eol") return 6;
    if (s == "bioclip") return 7;
    return 8;
}

// Each source counts once per lower-cased name: rows "Robin" from ebird, "robin" from ebird and
// "Robin" from ioc form one group with two sources.
std::vector<NameAggregate> aggregate_of(std::span<const NameRow> rows) {
    std::vector<NameAggregate> out;
    for (const auto& r : rows) {
        std::string l = unicode_lower(r.name);
        auto it = std::find_if(out.begin(), out.end(), [&](const NameAggregate& a) { return a.lname == l; });
        if (it == out.end()) {
            out.push_back({l, {}, std::nullopt});
            it = out.end() - 1;
        }
        if (std::find(it->sources.begin(), it->sources.end(), r.source) == it->sources.end())
            it->sources.push_back(r.source);
        // A row without an ordinal never replaces a known one, so the group stays without an
        // ordinal only when none of its rows has one.
        if (r.source_ordinal && (!it->best_ordinal || *r.source_ordinal < *it->best_ordinal))
            it->best_ordinal = r.source_ordinal;
    }
    return out;
}

}  // namespace

// Flags are negated because false sorts before true and the smallest key wins. Three sources
// become -3, which beats -1. A row whose name is not in the aggregate counts as attested once and
// uses its own ordinal.
NameRankKey name_rank_key(const NameRow& row, std::span<const NameAggregate> aggregate) {
    std::string l = unicode_lower(row.name);
    auto it = std::find_if(aggregate.begin(), aggregate.end(), [&](const NameAggregate& a) { return a.lname == l; });
    std::int64_t attestations = it == aggregate.end() ? 1 : static_cast<std::int64_t>(it->sources.size());
    std::optional<std::int32_t> ord = it == aggregate.end() ? row.source_ordinal : it->best_ordinal;
    return {!row.is_preferred,
            source_group(row.source),
            source_rank(row.source),
            -attestations,
            !ord.has_value(),
            ord.value_or(0),
            !row.is_canonical,
            row.name};
}

std::optional<NameRow> best_name(std::span<const NameRow> rows) {
    if (rows.empty()) return std::nullopt;
    auto agg = aggregate_of(rows);
    std::vector<NameRankKey> keys;
    keys.reserve(rows.size());
    for (const auto& r : rows) keys.push_back(name_rank_key(r, agg));
    // The strict comparison leaves the earliest row in front when two keys are equal.
    std::size_t win = 0;
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (keys[i] < keys[win]) win = i;
    // Among the spellings of the winning name, prefer one that starts with a
    // capital letter, then the better key.
    std::string wl = unicode_lower(rows[win].name);
    std::optional<std::size_t> cand;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (unicode_lower(rows[i].name) != wl) continue;
        if (!cand) {
            cand = i;
            continue;
        }
        // A capital beats the key here: if "robin" has the best key but "Robin" is also present,
        // "Robin" is returned. Keys matter again only when both spellings agree on the case of
        // their first letter.
        bool cl = starts_lowercase(rows[*cand].name), sl = starts_lowercase(rows[i].name);
        if (cl == sl) {
            if (keys[i] < keys[*cand]) cand = i;
        } else if (cl && !sl) {
            cand = i;
        }
    }
    return rows[*cand];
}

bool starts_lowercase(std::string_view s) {
    std::string_view c = first_char(s);
    if (c.empty()) return false;
    // A character without case, such as a digit, equals its own upper-case form and so does not
    // count as lower case.
    return unicode_upper(c) != c;
}

bool is_plain_language_code(std::string_view code) {
    return code.size() == 2 && code[0] >= 'a' && code[0] <= 'z' && code[1] >= 'a' && code[1] <= 'z';
}

Result<std::string> best_common_sql(std::string_view alias, std::string_view language, bool canonical) {
    if (!is_plain_language_code(language))
        return fail("language code {:?} cannot be written into a name query", std::string(language));
    // The alias is pasted into the SQL unquoted, so only ASCII letters and underscores pass. The
    // test for empty is needed because all_of is true for an empty range.
    bool alias_ok = !alias.empty() && std::all_of(alias.begin(), alias.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
    if (!alias_ok) return fail("invalid table alias {:?}", std::string(alias));
    std::string r = "is_preferred DESC, CASE source WHEN 'ebird' THEN 0 WHEN 'wikimedia' THEN 1 ELSE 2 END, "
                    "CASE source WHEN 'avilist' THEN 0 WHEN 'mdd' THEN 0 WHEN 'ebird' THEN 1 WHEN 'ebird_ioc' "
                    "THEN 2 WHEN 'ioc' THEN 2 WHEN 'manual' THEN 3 WHEN 'wikimedia' THEN 4 WHEN 'inat' THEN 5 "
                    "WHEN 'eol' THEN 6 WHEN 'bioclip' THEN 7 ELSE 8 END, attestations DESC, "
                    "name_best_ordinal ASC NULLS LAST, ";
    if (canonical) r += "is_canonical DESC, ";
    r += "name ASC";
    // rk numbers the single rows, and name_rk gives all spellings of a name the rank of their best
    // row. Sorting by name_rk first therefore fixes the name before the capital letter and rk
    // choose its spelling.
    std::string s = "(SELECT vc.name FROM ( SELECT name, rk, min(rk) OVER (PARTITION BY lower(name)) AS name_rk "
                    "FROM ( SELECT name, row_number() OVER (ORDER BY ";
    s += r;
    s += ") AS rk FROM ( SELECT name, source, is_preferred, source_ordinal";
    if (canonical) s += ", is_canonical";
    s += ", ";
    s += "count(DISTINCT source) OVER (PARTITION BY lower(name)) AS attestations, min(source_ordinal) OVER "
         "(PARTITION BY lower(name)) AS name_best_ordinal";
    s += " FROM vernacular_names WHERE node_id = ";
    s += alias;
    s += ".id AND language = '";
    s += language;
    s += "' AND ";
    s += kExclusionFilter;
    s += ") vn) vr) vc ORDER BY name_rk, left(vc.name, 1) <> upper(left(vc.name, 1)), rk LIMIT 1)";
    return s;
}

}  // namespace quillo_core::taxonomy
