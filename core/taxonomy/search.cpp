// Finding taxa from what a person types, from former names, and from the
// keywords an existing photo catalog holds.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/taxonomy/best_name.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

namespace {

// Names bound per query in species_by_vernacular_exact; 1,200 keys make three queries of 500, 500
// and 200.
constexpr std::size_t kExactChunk = 500;

// Caps the limit at the largest signed 64-bit value, because a larger one would turn negative in
// the cast.
std::int64_t bound_limit(std::uint64_t limit) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

std::vector<std::string> words_of(std::string_view q) {
    std::vector<std::string> out;
    for (auto w : split_unicode_ws(q)) out.emplace_back(w);
    return out;
}

// The query cut at blanks and the punctuation that joins words in names
// (- ' ’ , . ( ) /), pieces joined by single blanks.
std::string normalised_query(std::string_view q) {
    std::string s;
    for (std::size_t i = 0; i < q.size(); ++i) {
        // The curly apostrophe takes three bytes in UTF-8, so it is matched as a unit before the
        // single-byte test. Skipping two more bytes, plus the loop's own step, lands on the next
        // character.
        if (q.substr(i, 3) == "\u2019") {
            s += ' ';
            i += 2;
            continue;
        }
        char c = q[i];
        s += std::string_view("-',.()/").find(c) == std::string_view::npos ? c : ' ';
    }
    // Splitting and joining again drops doubled and outer blanks: "st. john's" becomes "st  john
    // s" and then "st john s". This has to cut names the way normalised_name_sql does, or
    // whole-word matches are lost.
    return join_with(words_of(s), ' ');
}

// The column `x` lower-cased with every run of blanks and joining
// punctuation made one blank, padded with a blank at each end, so that a
// pattern "% word %" matches whole words only.
std::string normalised_name_sql(std::string_view x) {
    // The 'g' option replaces every run instead of the first alone, and the doubled quote is one
    // apostrophe inside the SQL string. coalesce turns a missing name into an empty one, so the
    // LIKE on it gives false and not NULL.
    return fmt::format("(' ' || trim(regexp_replace(lower(coalesce({}, '')), '[\\s\\-''’,.()/]+', ' ', 'g')) || ' ')",
                       x);
}

}  // namespace

// Every typed word must match, but each may do so in a different name of the taxon, in any
// language. The matches are then ordered by how well the whole query fits. A blank query gives an
// empty list without touching the database.
Result<std::vector<Taxon>> TaxonomyDb::search(std::string_view query, std::uint64_t limit,
                                              const std::optional<std::string>& ranks, std::string_view language) {
    // The language is pasted into the SQL text further down, so anything but a plain code is
    // replaced by "en" here.
    std::string lang = is_plain_language_code(language) ? std::string(language) : "en";
    std::string q = unicode_lower(trim_unicode(query));
    auto words = words_of(q);
    std::vector<Taxon> out;
    if (words.empty()) return out;

    db::Params p;
    std::vector<std::string> conds;
    for (const auto& w : words) {
        conds.push_back("(lower(n.scientific_name) LIKE ? OR EXISTS (SELECT 1 FROM vernacular_names v WHERE "
                        "v.node_id = n.id AND lower(v.name) LIKE ?))");
        // Placeholders are filled by position: two per word here, then the ranks, then those of
        // the ORDER BY and the limit. A condition added or moved needs the same change in this
        // order.
        p.emplace_back("%" + w + "%");
        p.emplace_back("%" + w + "%");
    }
    if (ranks) {
        std::vector<std::string> pieces;
        for (std::size_t start = 0;;) {
            auto comma = ranks->find(',', start);
            // At the last piece comma is npos, and substr cuts the oversized length at the end of
            // the text. "species,,genus" gives two pieces; a list with only blanks and commas
            // leaves the ranks unfiltered.
            auto piece = trim_unicode(std::string_view(*ranks).substr(start, comma - start));
            if (!piece.empty()) pieces.emplace_back(piece);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (!pieces.empty()) {
            conds.push_back("n.rank IN (" + sql_placeholders(pieces.size()) + ")");
            for (auto& r : pieces) p.emplace_back(std::move(r));
        }
    }
    std::string where;
    for (const auto& c : conds) where += (where.empty() ? "" : " AND ") + c;
    // Without the extinction column the query must not name it, so the constant false takes its
    // place. Demoted taxa are still found; they only sort after the others of equal match and
    // rank.
    std::string demoted = has_extinction_ ? "coalesce(n.extinction = 'prehistoric', false)" : "false";
    std::string common_lang = TRY(best_common_sql("n", lang, has_is_canonical_));
    // Lower CASE numbers sort first: exact name, start of a name, part of a name, then a start in
    // any vernacular name. Ranks compare as text in descending order, which puts "species" before
    // "genus" before "family". Whole-word matches and the scientific name settle what is still
    // equal.
    std::string sql =
        "WITH matched AS (SELECT n.id, n.rank, n.scientific_name, n.parent_id, " + best_en("n") + " AS common, " +
        common_lang + " AS rank_name, (" + demoted +
        " OR coalesce(n.taxon_status, 'accepted') <> 'accepted') AS demoted FROM nodes n WHERE " +
        where + ") SELECT m.id, m.rank, m.scientific_name, m.common, m.parent_id FROM matched m "
        "ORDER BY CASE "
        "WHEN lower(m.scientific_name) = ? OR lower(m.common) = ? OR lower(m.rank_name) = ? OR EXISTS (SELECT 1 "
        "FROM vernacular_names v WHERE v.node_id = m.id AND v.language = '" + lang + "' AND lower(v.name) = ?) "
        "THEN 0 "
        "WHEN lower(m.scientific_name) LIKE ? OR lower(m.rank_name) LIKE ? THEN 1 "
        "WHEN lower(m.common) LIKE ? THEN 2 "
        "WHEN lower(m.scientific_name) LIKE ? OR lower(m.rank_name) LIKE ? THEN 3 "
        "WHEN lower(m.common) LIKE ? THEN 4 "
        "WHEN EXISTS (SELECT 1 FROM vernacular_names v WHERE v.node_id = m.id AND lower(v.name) LIKE ?) THEN 5 "
        "ELSE 6 END, m.rank DESC, m.demoted, "
        "CASE WHEN " + normalised_name_sql("m.scientific_name") + " LIKE ? OR " + normalised_name_sql("m.common") +
        " LIKE ? OR " + normalised_name_sql("m.rank_name") + " LIKE ? THEN 0 ELSE 1 END, m.scientific_name "
        "LIMIT ?";
    std::string starts = q + "%", contains = "%" + q + "%";
    std::string whole = "% " + normalised_query(q) + " %";
    // The counts follow the question marks of the ORDER BY: four for equality, three for starts,
    // three for contains, one start for any vernacular name, three for whole words.
    for (int i = 0; i < 4; ++i) p.emplace_back(q);
    for (int i = 0; i < 3; ++i) p.emplace_back(starts);
    for (int i = 0; i < 3; ++i) p.emplace_back(contains);
    p.emplace_back(starts);
    for (int i = 0; i < 3; ++i) p.emplace_back(whole);
    p.emplace_back(bound_limit(limit));

    auto res = TRY(conn_->query(sql, p));
    for (const auto& r : TRY(res.rows())) out.push_back(TRY(row_to_taxon(r)));
    return out;
}

// Unlike in search, all words must occur in the same synonym, since the conditions test one
// synonym row. Synonyms that differ from the current name only in case are left out.
Result<std::vector<std::pair<Taxon, std::string>>> TaxonomyDb::species_by_old_name(std::string_view query,
                                                                                    std::uint64_t limit) {
    std::vector<std::pair<Taxon, std::string>> out;
    auto words = words_of(unicode_lower(trim_unicode(query)));
    if (words.empty()) return out;
    db::Params p;
    std::string conds = "n.rank = 'species' AND lower(s.synonym_name) <> lower(n.scientific_name)";
    for (const auto& w : words) {
        conds += " AND lower(s.synonym_name) LIKE ?";
        p.emplace_back("%" + w + "%");
    }
    p.emplace_back(bound_limit(limit));
    // GROUP BY ALL groups by the columns that are not aggregated, so a species with several
    // matching synonyms comes back once, with the smallest of them. That synonym is column 5,
    // behind the five taxon columns.
    auto res = TRY(conn_->query(
        "SELECT n.id, n.rank, n.scientific_name, " + best_en("n") +
            " AS common, n.parent_id, min(s.synonym_name) FROM taxon_synonyms s JOIN nodes n ON n.id = s.node_id "
            "WHERE " + conds + " GROUP BY ALL ORDER BY min(s.synonym_name), n.scientific_name LIMIT ?",
        p));
    for (const auto& r : TRY(res.rows())) {
        auto old = r.opt_str(5);
        if (!old) return fail("old-name row without a name");
        out.emplace_back(TRY(row_to_taxon(r)), *old);
    }
    return out;
}

// The result is keyed by the lower-cased name, so " Robin " is found under "robin" and a caller
// must look it up in that form. Names without a species have no entry, and one name can list
// several species.
Result<std::map<std::string, std::vector<std::string>>> TaxonomyDb::species_by_vernacular_exact(
    std::span<const std::string> names) {
    std::vector<std::string> keys;
    for (const auto& n : names) {
        std::string k = unicode_lower(trim_unicode(n));
        if (!k.empty()) keys.push_back(std::move(k));
    }
    // Besides saving work, removing duplicates keeps a name out of two chunks, where its species
    // would be appended twice.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    std::map<std::string, std::vector<std::string>> out;
    for (std::size_t at = 0; at < keys.size(); at += kExactChunk) {
        std::size_t n = std::min(kExactChunk, keys.size() - at);
        db::Params p(keys.begin() + static_cast<std::ptrdiff_t>(at),
                     keys.begin() + static_cast<std::ptrdiff_t>(at + n));
        auto res = TRY(conn_->query("SELECT DISTINCT lower(v.name), n.scientific_name FROM vernacular_names v JOIN "
                                    "nodes n ON n.id = v.node_id WHERE lower(v.name) IN (" + sql_placeholders(n) +
                                        ") AND n.rank = 'species' ORDER BY 1, 2",
                                    p));
        for (const auto& r : TRY(res.rows())) {
            auto name = r.opt_str(0);
            auto sci = r.opt_str(1);
            if (!name || !sci) continue;
            out[*name].push_back(*sci);
        }
    }
    return out;
}

}  // namespace quillo_core::taxonomy
