/*
 * Builds the keyword lineage of a species, ordered from the top rank down to the leaf, from the
 * taxonomy or from a classifier candidate's own record. resolve_lineage_detail finds the candidate
 * with the wanted label, tries the taxonomy through its lineage cache, and falls back to the
 * candidate's record when that gives nothing. A TaxonomyReads passed down the calls collects
 * failed reads; its flag is set here but never cleared, so one object can cover several calls. The
 * overloads without it drop that information, and a failed read then looks like a missing name.
 */
#include "core/keywords/lineage.h"

#include <algorithm>

#include "core/review/collections/animal_group.h"
#include "core/taxonomy/group_label.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::keywords {

namespace {

using taxonomy::iequals_ascii;
using taxonomy::trim_unicode;
using Kind = KeywordLang::Kind;

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Only ASCII case is ignored, so "Great Tit" matches "great tit" but "Épervier" does not match
// "épervier".
bool contains_ci(const Lineage& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return iequals_ascii(n, name); });
}

// A trimmed, non-blank string member of `obj`.
std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    std::string v = trimmed(it->get_ref<const std::string&>());
    if (v.empty()) return std::nullopt;
    return v;
}

std::optional<std::string> rank_of(const RankMap* map, const char* key) {
    if (!map) return std::nullopt;
    auto it = map->ranks.find(key);
    if (it == map->ranks.end()) return std::nullopt;
    return it->second;
}

std::string upper_first(std::string_view s) {
    if (s.empty()) return {};
    // The whole first character is taken, not the first byte, so "épervier" becomes "Épervier".
    // The rest of the text keeps its case.
    std::string_view first = taxonomy::first_char(s);
    return taxonomy::unicode_upper(first) + std::string(s.substr(first.size()));
}

// The taxonomy's own name of a higher-rank taxon in one language's locale
// chain, trimmed; a failed read is recorded.
std::optional<std::string> rank_name_in(TaxonomyDb& db, std::string_view name, const std::string& code,
                                        TaxonomyReads& reads) {
    std::string t = trimmed(name);
    if (t.empty()) return std::nullopt;
    std::string one[] = {t};
    auto m = db.common_names_exact(one, code);
    if (!m) {
        reads.failed = true;
        return std::nullopt;
    }
    // The result is keyed by the name that was asked for, so the lookup must use the trimmed text
    // and not `name`.
    auto it = m->find(t);
    if (it == m->end()) return std::nullopt;
    std::string v = trimmed(it->second);
    if (v.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::string label_base_name(std::string_view label) {
    // "Parus major (Great Tit)" gives "Parus major". Text that starts with "(" gives an empty
    // string, which callers test for.
    return trimmed(label.substr(0, label.find('(')));
}

std::optional<RankMap> taxonomy_ranks(TaxonomyDb& db, std::string_view label, TaxonomyReads& reads) {
    std::optional<taxonomy::Taxon> node;
    // A failed read here does not end the search: the lookup by name still runs. Ranks can
    // therefore be returned while `reads.failed` is set.
    if (auto r = db.rank_level_node(label); r && *r)
        node = std::move(**r);
    else if (!r)
        reads.failed = true;
    if (!node) {
        auto s = db.by_name_current(std::string(label));
        if (!s) {
            reads.failed = true;
            return std::nullopt;
        }
        // A name the taxonomy does not hold is an ordinary miss and leaves the failure flag alone.
        if (!*s) return std::nullopt;
        node = std::move(**s);
    }
    auto chain = db.ancestors(node->id);
    if (!chain) {
        reads.failed = true;
        return std::nullopt;
    }
    RankMap out;
    // The node's own common name comes first; the entry with the same id in the ancestor chain
    // only fills a gap.
    out.english = node->common;
    for (const auto& t : *chain) {
        if (t.rank == "species") {
            // A species is stored twice: "Parus major" goes in whole as "species_name", and its
            // last word "major" as "species". The full lineage later joins genus and epithet
            // again.
            out.ranks["species_name"] = t.name;
            auto words = taxonomy::split_unicode_ws(t.name);
            out.ranks["species"] = words.empty() ? std::string() : std::string(words.back());
        } else {
            out.ranks[t.rank] = t.name;
        }
        if (t.id == node->id && !out.english) out.english = t.common;
    }
    // A chain without a genus entry borrows the first word of the species name, so "Parus major"
    // supplies "Parus". Without it the full lineage would skip the genus level.
    if (!out.ranks.contains("genus")) {
        if (auto it = out.ranks.find("species_name"); it != out.ranks.end()) {
            auto words = taxonomy::split_unicode_ws(it->second);
            if (!words.empty()) {
                out.ranks["genus"] = std::string(words.front());
                out.ranks["genus_from_name"] = "";
            }
        }
    }
    return out;
}

std::optional<RankMap> taxonomy_ranks(TaxonomyDb& db, std::string_view label) {
    TaxonomyReads reads;
    return taxonomy_ranks(db, label, reads);
}

// With a spec that asks for the Latin leaf, "Great Tit" and "Parus major" give "Great Tit {Parus
// major}". In the other cases the leaf comes back exactly as passed, untrimmed.
std::string format_leaf(std::string_view leaf, std::string_view scientific, std::string_view spec) {
    std::string_view sci = trim_unicode(scientific);
    std::string_view sp = trim_unicode(spec);
    // Both endings have to be tested: a spec ending in kLatinLeafPast gets no braces, even if it
    // also ends in kLatinLeaf.
    bool latin_leaf = ends_with(sp, kLatinLeaf) && !ends_with(sp, kLatinLeafPast);
    if (!latin_leaf || sci.empty()) return std::string(leaf);
    std::string_view l = trim_unicode(leaf);
    // A leaf that already is the scientific name stays bare, or it would read "Parus major {Parus
    // major}".
    if (iequals_ascii(l, sci)) return std::string(leaf);
    return std::string(l) + " {" + std::string(sci) + "}";
}

void append_common_name(Lineage& lineage, const std::optional<std::string>& name) {
    if (!name) return;
    std::string n = trimmed(*name);
    // The name is compared with every level, not just the last, so a lineage never gains a second
    // entry differing only in ASCII case. Callers rely on this to append a leaf without first
    // checking whether it equals the binomial.
    if (n.empty() || contains_ci(lineage, n)) return;
    lineage.push_back(std::move(n));
}

Lineage with_root(const Lineage& lineage, std::string_view root) {
    std::string r = trimmed(root);
    // An empty lineage stays empty, so the root keyword is never written alone. A lineage that
    // already starts with the root is returned unchanged, which makes a second call with the same
    // root harmless.
    if (lineage.empty() || r.empty() || lineage.front() == r) return lineage;
    Lineage out;
    out.reserve(lineage.size() + 1);
    out.push_back(std::move(r));
    out.insert(out.end(), lineage.begin(), lineage.end());
    return out;
}

std::optional<std::string> old_epithet(std::string_view label, KeywordDetail detail) {
    // Neither simple lineages nor rank-level labels yield an epithet.
    if (detail == KeywordDetail::Simple || rank_level::is_rank_level(label)) return std::nullopt;
    auto words = taxonomy::split_unicode_ws(label.substr(0, label.find('(')));
    if (words.size() < 2) return std::nullopt;
    // The second word before any "(" is the epithet: "Parus Major (Great Tit)" gives "major".
    return taxonomy::unicode_lower(words[1]);
}

std::optional<std::string> localized_common(TaxonomyDb* db, std::string_view label, std::string_view spec,
                                            const std::optional<std::string>& chosen, TaxonomyReads& reads) {
    KeywordLang lang = KeywordLang::parse(spec);
    auto code = lang.name_code();
    // A spec without a name code takes no common name at all, not even the one the user chose.
    if (!code) return std::nullopt;
    // The chosen name wins before the database is needed, so it works with a null `db` too. A
    // blank choice counts as none.
    if (chosen) {
        std::string c = trimmed(*chosen);
        if (!c.empty()) return c;
    }
    if (!db) return std::nullopt;
    std::string base = label_base_name(label);
    if (base.empty()) return std::nullopt;
    std::string one[] = {base};
    // The kind of spec decides how far the search may go: Single asks for exactly one language
    // code, while Strict and Cascade pass their language list to different lookups.
    Result<TaxonomyDb::NameMap> names = [&]() -> Result<TaxonomyDb::NameMap> {
        switch (lang.kind()) {
        case Kind::Strict: return db->common_names_chain(one, lang.cascade());
        case Kind::Single: return db->common_names_exact(one, *code);
        case Kind::Cascade:
        case Kind::Latin: break;
        }
        return db->common_names_cascade(one, lang.cascade());
    }();
    if (!names) {
        reads.failed = true;
        return std::nullopt;
    }
    auto it = names->find(base);
    if (it == names->end()) return std::nullopt;
    // The name is handed on untrimmed and may be blank; both lineage builders drop a blank one
    // before they choose the leaf.
    return it->second;
}

std::optional<std::string> localized_common(TaxonomyDb* db, std::string_view label, std::string_view spec,
                                            const std::optional<std::string>& chosen) {
    TaxonomyReads reads;
    return localized_common(db, label, spec, chosen, reads);
}

// Tries the localized name first, then the caller's fallback, which is used only when the spec
// allows English and the taxonomy does not report the species as known but nameless.
std::optional<std::string> leaf_common_name(TaxonomyDb* db, std::string_view label, std::string_view spec,
                                            const std::optional<std::string>& chosen,
                                            const std::optional<std::string>& fallback, TaxonomyReads& reads) {
    if (auto name = localized_common(db, label, spec, chosen, reads)) return name;
    if (!KeywordLang::parse(spec).english_fallback()) return std::nullopt;
    std::string base = label_base_name(label);
    if (!base.empty() && db) {
        std::string one[] = {base};
        auto known = db->nameless(one, {});
        // When this lookup fails the fallback is still returned, with the failure recorded so that
        // the caller can distrust the result.
        if (!known)
            reads.failed = true;
        else if (std::find(known->begin(), known->end(), base) != known->end())
            // The taxonomy knows the species and simply has no name for it in
            // the chosen languages: the scientific name stands.
            return std::nullopt;
    }
    return fallback;
}

std::optional<std::string> leaf_common_name(TaxonomyDb* db, std::string_view label, std::string_view spec,
                                            const std::optional<std::string>& chosen,
                                            const std::optional<std::string>& fallback) {
    TaxonomyReads reads;
    return leaf_common_name(db, label, spec, chosen, fallback, reads);
}

// Gives up to three entries in the order class or animal group, order, family; a missing rank is
// skipped, not left blank. `leaf` is only compared against here, and the caller appends it
// afterwards.
Lineage simple_ranks(const std::optional<std::string>& class_name, const std::optional<std::string>& order,
                     const std::optional<std::string>& family, TaxonomyDb* db, std::string_view spec,
                     const std::optional<std::string>& leaf, TaxonomyReads& reads) {
    KeywordLang lang = KeywordLang::parse(spec);
    auto code = lang.name_code();
    Lineage out;
    if (class_name) {
        // The family is passed along because the group can depend on it as well as on the class. A
        // class that belongs to no group is looked up under its own name.
        auto group = collections::group_for_taxon(*class_name, family.value_or(""));
        const std::string& key = group ? *group : *class_name;
        // Latin keeps the scientific class name. Single accepts a label in its own language only
        // and otherwise also keeps the scientific name, while the other two take whatever
        // group_label returns.
        switch (lang.kind()) {
        case Kind::Latin: out.push_back(*class_name); break;
        case Kind::Single: out.push_back(group_label::group_label_exact(key, *code).value_or(*class_name)); break;
        case Kind::Cascade:
        case Kind::Strict: out.push_back(group_label::group_label(key, *code)); break;
        }
    }
    std::string leaf_text = leaf ? trimmed(*leaf) : std::string();
    for (const auto* rank : {&order, &family}) {
        if (!*rank) continue;
        const std::string& scientific = **rank;
        std::string taken = scientific;
        if (code && db)
            if (auto name = rank_name_in(*db, scientific, *code, reads)) taken = upper_first(*name);
        // A translated name may equal an earlier entry or the leaf. Keeping it would put the same
        // keyword in twice, or make append_common_name drop the leaf so that the lineage ended at
        // a higher rank. The scientific name is used instead: if the group and the family both
        // read "Owls", the family is written as "Strigidae".
        bool repeats = contains_ci(out, taken) || iequals_ascii(taken, leaf_text);
        out.push_back(repeats ? scientific : taken);
    }
    return out;
}

Lineage simple_ranks(const std::optional<std::string>& class_name, const std::optional<std::string>& order,
                     const std::optional<std::string>& family, TaxonomyDb* db, std::string_view spec,
                     const std::optional<std::string>& leaf) {
    TaxonomyReads reads;
    return simple_ranks(class_name, order, family, db, spec, leaf, reads);
}

Lineage lineage_from_taxonomy_uncached(TaxonomyDb& db, std::string_view label, std::string_view spec,
                                       KeywordDetail detail, const std::optional<std::string>& chosen,
                                       TaxonomyReads& reads) {
    auto map = taxonomy_ranks(db, label, reads);
    // An empty lineage tells the callers that the taxonomy had nothing to offer;
    // lineage_for_species_chosen then turns to the candidate's record.
    if (!map) return {};
    std::optional<std::string> english;
    // The taxonomy's English name may stand in only when the spec permits it; otherwise the leaf
    // falls back to the scientific name.
    if (KeywordLang::parse(spec).english_fallback()) english = map->english;
    auto localized = localized_common(&db, label, spec, chosen, reads);
    std::optional<std::string> leaf_common = localized ? localized : english;
    // A blank name would become a blank leaf, which append_common_name discards; resetting it lets
    // the scientific name take its place.
    if (leaf_common && trim_unicode(*leaf_common).empty()) leaf_common.reset();

    std::string leaf;
    // For a rank-level label the taxon from base_name replaces the label, both as the bare leaf
    // and as the name in braces.
    if (auto taxon = rank_level::base_name(label))
        leaf = leaf_common ? format_leaf(*leaf_common, *taxon, spec) : std::string(*taxon);
    else
        leaf = format_leaf(leaf_common ? *leaf_common : std::string(label), label, spec);

    Lineage out;
    if (detail == KeywordDetail::Full) {
        // The fixed list sets the order of the keywords from the top down; ranks outside it are
        // left out, and missing ones leave no gap.
        for (const char* rank : {"kingdom", "phylum", "class", "order", "family", "genus"})
            if (auto v = rank_of(&*map, rank)) out.push_back(*v);
        auto genus = rank_of(&*map, "genus");
        auto epithet = rank_of(&*map, "species");
        // A taxon above species has no epithet, so no binomial is added and the leaf comes
        // straight after the ranks.
        if (genus && epithet)
            append_common_name(out, taxonomy::scientific_name(*genus, *epithet, std::nullopt));
        else if (auto name = rank_of(&*map, "species_name"))
            append_common_name(out, taxonomy::normalize_scientific(*name));
    } else {
        out = simple_ranks(rank_of(&*map, "class"), rank_of(&*map, "order"), rank_of(&*map, "family"), &db, spec,
                           leaf, reads);
    }
    // Without a common name the leaf is the scientific name, which a full lineage already ends
    // with, and it is not added again. With one, the end reads "Parus", "Parus major", "Great
    // Tit".
    append_common_name(out, leaf);
    return out;
}

Lineage lineage_from_taxonomy_chosen(TaxonomyDb& db, std::string_view label, std::string_view spec,
                                     KeywordDetail detail, const std::optional<std::string>& chosen,
                                     TaxonomyReads& reads) {
    std::string base = label_base_name(label);
    if (base.empty()) return {};
    // The key holds each input that shapes the result apart from the database itself. It uses the
    // base name, so "Parus major (Great Tit)" and "Parus major" share one entry; the computation
    // must therefore use `base` too, not the full label.
    taxonomy::LineageKey key{base, std::string(spec), static_cast<std::uint8_t>(KeywordDetail::Value(detail)), chosen};
    // A memoised lineage was computed with every read succeeding; only a
    // fresh computation can report a failed one.
    return db.cached_lineage(key, std::function<TaxonomyDb::ComputedLineage(TaxonomyDb&)>([&](TaxonomyDb& d) {
                                 // A separate record is needed because `reads` may already carry a
                                 // failure from an earlier call, which would mark this lineage as
                                 // incomplete although its own reads succeeded.
                                 TaxonomyReads fresh;
                                 Lineage l = lineage_from_taxonomy_uncached(d, base, spec, detail, chosen, fresh);
                                 if (fresh.failed) reads.failed = true;
                                 // The flag beside the lineage tells the cache whether every read
                                 // succeeded, so that a lineage with names missing after a failure
                                 // is not taken for a complete one.
                                 return TaxonomyDb::ComputedLineage{std::move(l), !fresh.failed};
                             }));
}

Lineage lineage_from_taxonomy_chosen(TaxonomyDb& db, std::string_view label, std::string_view spec,
                                     KeywordDetail detail, const std::optional<std::string>& chosen) {
    TaxonomyReads reads;
    return lineage_from_taxonomy_chosen(db, label, spec, detail, chosen, reads);
}

Lineage lineage_from_taxonomy_detail(TaxonomyDb& db, std::string_view label, std::string_view spec,
                                     KeywordDetail detail) {
    return lineage_from_taxonomy_chosen(db, label, spec, detail, std::nullopt);
}

Lineage candidate_lineage(const nlohmann::json& record, std::string_view label, TaxonomyDb* db,
                          std::string_view spec, KeywordDetail detail, const std::optional<std::string>& chosen) {
    TaxonomyReads reads;
    return candidate_lineage(record, label, db, spec, detail, chosen, reads);
}

Lineage candidate_lineage(const nlohmann::json& record, std::string_view label, TaxonomyDb* db,
                          std::string_view spec, KeywordDetail detail, const std::optional<std::string>& chosen,
                          TaxonomyReads& reads) {
    std::optional<std::string> candidate_common;
    if (record.is_object()) {
        auto it = record.find("commonName");
        // "common_name" is looked at only when "commonName" is absent; a "commonName" that is not
        // a string gives no name.
        if (it == record.end()) it = record.find("common_name");
        if (it != record.end() && it->is_string()) candidate_common = it->get<std::string>();
    }
    auto common = leaf_common_name(db, label, spec, chosen, candidate_common, reads);
    if (common && trim_unicode(*common).empty()) common.reset();
    std::string scientific = label_base_name(label);

    // There is no leaf only when no common name was found and the label has no text before its
    // "(".
    std::optional<std::string> leaf;
    if (common)
        leaf = format_leaf(*common, scientific, spec);
    else if (!scientific.empty())
        leaf = format_leaf(scientific, scientific, spec);

    Lineage out;
    const nlohmann::json* tax = nullptr;
    if (record.is_object())
        if (auto it = record.find("taxonomy"); it != record.end()) tax = &*it;
    // A record without a "taxonomy" member gives a lineage of the leaf alone.
    if (tax) {
        if (detail == KeywordDetail::Simple) {
            out = simple_ranks(string_member(*tax, "class"), string_member(*tax, "order"),
                               string_member(*tax, "family"), db, spec, leaf, reads);
        } else {
            for (const char* rank : {"kingdom", "phylum", "class", "order", "family", "genus"})
                if (auto v = string_member(*tax, rank)) out.push_back(*v);
            auto genus = string_member(*tax, "genus");
            auto epithet = string_member(*tax, "species");
            // When the record lacks its genus or its epithet, the binomial comes from the label
            // instead, so the full lineage still has a scientific name.
            if (genus && epithet)
                append_common_name(out, taxonomy::scientific_name(*genus, *epithet, std::nullopt));
            else
                append_common_name(out, taxonomy::normalize_scientific(scientific));
        }
    }
    append_common_name(out, leaf);
    return out;
}

Lineage lineage_for_species_chosen(std::string_view candidates, std::string_view label, TaxonomyDb* db,
                                   std::string_view spec, KeywordDetail detail,
                                   const std::optional<std::string>& chosen) {
    TaxonomyReads reads;
    return lineage_for_species_chosen(candidates, label, db, spec, detail, chosen, reads);
}

Lineage lineage_for_species_chosen(std::string_view candidates, std::string_view label, TaxonomyDb* db,
                                   std::string_view spec, KeywordDetail detail,
                                   const std::optional<std::string>& chosen, TaxonomyReads& reads) {
    auto parsed = nlohmann::json::parse(candidates, nullptr, false);
    // Malformed JSON parses to a discarded value and ends here as an empty lineage, the same as a
    // list without the label.
    if (!parsed.is_array()) return {};
    const nlohmann::json* record = nullptr;
    for (const auto& c : parsed) {
        if (!c.is_object()) continue;
        auto it = c.find("label");
        // Labels must be equal byte for byte, with no trimming or case folding, and the first
        // match wins.
        if (it != c.end() && it->is_string() && it->get_ref<const std::string&>() == label) {
            record = &c;
            break;
        }
    }
    // The taxonomy is not asked about a label that is not among the candidates;
    // resolve_lineage_detail makes up for that.
    if (!record) return {};
    if (db) {
        Lineage l = lineage_from_taxonomy_chosen(*db, label, spec, detail, chosen, reads);
        // An empty result can also come from a failed read. The candidate's record is then used
        // all the same, and `reads` still reports the failure.
        if (!l.empty()) return l;
    }
    return candidate_lineage(*record, label, db, spec, detail, chosen, reads);
}

Lineage resolve_lineage_detail(std::string_view candidates, std::string_view label, TaxonomyDb* db,
                               std::string_view spec, KeywordDetail detail) {
    TaxonomyReads reads;
    return resolve_lineage_detail(candidates, label, db, spec, detail, reads);
}

Lineage resolve_lineage_detail(std::string_view candidates, std::string_view label, TaxonomyDb* db,
                               std::string_view spec, KeywordDetail detail, TaxonomyReads& reads) {
    Lineage l = lineage_for_species_chosen(candidates, label, db, spec, detail, std::nullopt, reads);
    // A species the classifier did not propose, such as one a user typed in, still gets its
    // lineage here as long as the taxonomy knows it. Without a database the result stays empty.
    if (l.empty() && db) return lineage_from_taxonomy_chosen(*db, label, spec, detail, std::nullopt, reads);
    return l;
}

}  // namespace quillo_core::keywords
