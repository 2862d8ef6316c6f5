/*
 * Gathers the naming facts of one species label (common name, synonyms, scientific name and ranks)
 * from its stored candidates and, when one is given, the taxonomy database. Candidates that do not
 * parse, a null database or a failed look-up leave fields empty or to a fallback, and no error is
 * returned. The candidate helpers accept a null pointer, so `subject_for_species` can pass on a
 * match it did not find. Synonym selection is separate so that `synonyms_for` can share it.
 */
#include "core/keywords/subject.h"

#include <algorithm>

#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::keywords {

namespace {

using nlohmann::json;
using taxonomy::iequals_ascii;
using taxonomy::trim_unicode;
using Kind = KeywordLang::Kind;
using Ranks = std::map<std::string, std::string>;

// The members of a candidate's "taxonomy" object that hold a non-empty text.
Ranks taxonomy_member(const json* candidate) {
    // Empty texts are dropped so that a record holding nothing else counts as empty, which lets
    // the caller move on to its next source of ranks.
    Ranks out;
    if (!candidate) return out;
    auto it = candidate->find("taxonomy");
    if (it == candidate->end() || !it->is_object()) return out;
    for (const auto& [key, value] : it->items())
        if (value.is_string() && !value.get_ref<const std::string&>().empty())
            out[key] = value.get<std::string>();
    return out;
}

// The pointer refers to the text inside the candidate and is valid only as long as the parsed JSON
// is.
const std::string* label_of(const json& candidate) {
    if (!candidate.is_object()) return nullptr;
    auto it = candidate.find("label");
    if (it == candidate.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// The second spelling is tried only when the first key is absent; a `commonName` that is present
// but not text gives no name.
std::optional<std::string> common_name_member(const json* candidate) {
    if (!candidate) return std::nullopt;
    auto it = candidate->find("commonName");
    if (it == candidate->end()) it = candidate->find("common_name");
    if (it == candidate->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> rank(const Ranks& ranks, const char* key) {
    auto it = ranks.find(key);
    if (it == ranks.end()) return std::nullopt;
    return it->second;
}

// Four to six capital letters: a banding code such as "GRHE", not a name.
bool is_short_code(std::string_view s) {
    return s.size() >= 4 && s.size() <= 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

metadata_sync::Subject subject_for_species(std::string_view candidates, std::string_view label, TaxonomyDb* db,
                                           std::string_view spec, const std::optional<std::string>& chosen,
                                           std::span<const std::string> languages) {
    const std::string base = label_base_name(label);

    auto parsed = json::parse(candidates, nullptr, false);
    // Both pointers refer into `parsed`, which therefore has to stay alive and unchanged until the
    // common name and the ranks have been taken.
    const json* exact = nullptr;
    const json* same_base = nullptr;
    if (parsed.is_array()) {
        for (const auto& c : parsed) {
            const std::string* l = label_of(c);
            if (!l) continue;
            // The first match wins for each pointer, so the order of the stored candidates
            // matters. An exact match also has the same base name, so both pointers may end up on
            // one candidate.
            if (!exact && *l == label) exact = &c;
            if (!same_base && label_base_name(*l) == base) same_base = &c;
        }
    }

    // Ranks: the candidate's own record when it has any, else the taxonomy,
    // else whatever a candidate of the same species (with another note in
    // its label) carries.
    Ranks ranks = taxonomy_member(exact);
    if (ranks.empty() && db)
        if (auto map = taxonomy_ranks(*db, base); map && !map->ranks.empty()) ranks = std::move(map->ranks);
    if (ranks.empty()) ranks = taxonomy_member(same_base);

    metadata_sync::Subject s;
    // An exact match is used even when it has no common name of its own; the other candidate is
    // not consulted then.
    const json* named = exact ? exact : same_base;
    s.common_name = leaf_common_name(db, label, spec, chosen, common_name_member(named));
    // A name of nothing but blanks counts as missing, so that the base name can take its place
    // further down.
    if (s.common_name && trim_unicode(*s.common_name).empty()) s.common_name.reset();

    KeywordLang lang = KeywordLang::parse(spec);
    if (db && !base.empty()) {
        switch (lang.kind()) {
        case Kind::Cascade:
        case Kind::Strict: {
            std::vector<std::string> codes(languages.begin(), languages.end());
            // Languages passed by the caller take precedence; the cascade of `spec` serves only
            // when there are none.
            if (codes.empty()) codes = lang.cascade();
            // The common name is passed as the exclusion so that it is not listed again as its own
            // synonym, which is why it has to be settled before this switch.
            s.synonyms = synonyms_among(*db, base, codes, s.common_name, std::nullopt);
            break;
        }
        case Kind::Single: {
            std::vector<std::string> code{*lang.name_code()};
            // Only names of that language and its own fallbacks, never the
            // English ones the look-up appends.
            auto chain = db->locale_chain(code);
            // A failed chain look-up passes an empty list, not `nullopt`. The empty list matches
            // no language and so yields no synonyms, whereas `nullopt` would accept any language,
            // including the appended English names.
            s.synonyms = synonyms_among(*db, base, code, s.common_name,
                                        chain ? std::move(*chain) : std::vector<std::string>{});
            break;
        }
        case Kind::Latin: break;
        }
    }

    if (!base.empty()) {
        // Cascade and strict specs leave the common name unset instead. This follows the synonym
        // look-up, so the base name put in here was not used as an exclusion there.
        if (!s.common_name && (lang.kind() == Kind::Single || lang.kind() == Kind::Latin)) s.common_name = base;
        s.taxon_id = base;
        s.scientific_name = taxonomy::normalize_scientific(base);
    }
    // Each rank is filled on its own; one that the chosen source lacks stays unset and is not
    // looked up in another source.
    s.genus = rank(ranks, "genus");
    s.family = rank(ranks, "family");
    s.order = rank(ranks, "order");
    s.class_name = rank(ranks, "class");
    return s;
}

// Takes names from one language group only: the first, in the order `name_groups` returns them,
// that has items and passes the filter. Groups are never merged. With an empty German group
// followed by an English one, a filter of "de" gives nothing, while no filter gives the English
// names.
std::vector<std::string> synonyms_among(TaxonomyDb& db, std::string_view name, std::span<const std::string> codes,
                                        const std::optional<std::string>& exclude,
                                        const std::optional<std::vector<std::string>>& filter) {
    std::vector<std::string> out;
    const std::string one[] = {std::string(name)};
    auto nodes = db.current_nodes(one);
    if (!nodes) return out;
    auto node = nodes->find(one[0]);
    if (node == nodes->end()) return out;
    auto groups = db.name_groups(node->second.id, codes);
    if (!groups) return out;

    auto chosen = std::find_if(groups->groups.begin(), groups->groups.end(), [&](const taxonomy::NameGroup& g) {
        if (g.items.empty()) return false;
        if (!filter) return true;
        return std::any_of(filter->begin(), filter->end(),
                           [&](const std::string& code) { return iequals_ascii(code, g.code); });
    });
    if (chosen == groups->groups.end()) return out;

    std::string_view excluded = exclude ? trim_unicode(*exclude) : std::string_view();
    for (const auto& item : chosen->items) {
        std::string_view n = trim_unicode(item.name);
        // With "Kohlmeise" excluded, the items "kohlmeise", "GRTI" and "Spiegelmeise" leave only
        // the last. Case is ignored for ASCII letters only, so names that differ in the case of an
        // umlaut both stay.
        if (n.empty() || (exclude && iequals_ascii(n, excluded)) || is_short_code(n)) continue;
        // Of names that differ only in ASCII case, the spelling met first is kept.
        if (std::any_of(out.begin(), out.end(), [&](const std::string& kept) { return iequals_ascii(kept, n); }))
            continue;
        out.emplace_back(n);
    }
    return out;
}

std::vector<std::string> synonyms_for(TaxonomyDb& db, std::string_view name, std::span<const std::string> codes,
                                      const std::optional<std::string>& exclude) {
    return synonyms_among(db, name, codes, exclude, std::nullopt);
}

}  // namespace quillo_core::keywords
