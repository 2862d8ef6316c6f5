/*
 * Works out a box's class and family, animal group, full rank chain and display names from its
 * state, its decided species, its candidates and an optional stored taxonomy. A decided box's
 * stored taxonomy is preferred for ranks when it names a class; otherwise the decided name is
 * combined with the candidates. The group functions feed the resulting ranks to the class-to-group
 * lookup, and the text overloads parse the candidates before calling their JSON counterparts.
 * Malformed JSON counts as absent data rather than an error.
 */
#include "core/review/collections/detection_taxonomy.h"

#include "core/review/collections/animal_group.h"
#include "core/review/collections/binomial.h"
#include "core/text/text.h"

namespace quillo_core::collections {

namespace tx = quillo_core::taxonomy;
using nlohmann::json;

namespace {

bool decided(std::string_view state) { return state == "validated" || state == "overridden"; }

// The member `key` of `obj` when it is a string.
const std::string* string_member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

const std::string* non_empty_member(const json& obj, std::string_view key) {
    const std::string* s = string_member(obj, key);
    return s && !s->empty() ? s : nullptr;
}

// The returned pointer refers into the candidate, so the parsed document must outlive it.
const json* taxonomy_of(const json& candidate) {
    if (!candidate.is_object()) return nullptr;
    auto it = candidate.find("taxonomy");
    return it != candidate.end() && it->is_object() ? &*it : nullptr;
}

// The class is required, but a missing family becomes an empty string, since the group can still
// be found from the class alone.
std::optional<std::pair<std::string, std::string>> ranks_of(const json& taxonomy) {
    const std::string* cls = non_empty_member(taxonomy, "class");
    if (!cls) return std::nullopt;
    const std::string* fam = string_member(taxonomy, "family");
    return std::pair{*cls, fam ? *fam : std::string()};
}

std::optional<std::pair<std::string, std::string>> candidate_ranks(const json& candidate) {
    const json* t = taxonomy_of(candidate);
    return t ? ranks_of(*t) : std::nullopt;
}

// The validated taxonomy object when the box is decided and it names a class.
std::optional<json> decided_taxonomy(std::string_view state, const std::optional<std::string>& validated_taxonomy) {
    if (!decided(state) || !validated_taxonomy || tx::trim_unicode(*validated_taxonomy).empty()) return std::nullopt;
    auto doc = json::parse(*validated_taxonomy, nullptr, false);
    // The class check also rejects valid JSON that is not an object, so callers can look up
    // members in the result directly.
    if (doc.is_discarded() || !non_empty_member(doc, "class")) return std::nullopt;
    return doc;
}

// Without a parenthesis, find gives npos and the whole text is returned.
std::string_view before_paren(std::string_view s) { return s.substr(0, s.find('(')); }

}  // namespace

json parse_candidates(std::string_view candidates_text) {
    auto doc = json::parse(candidates_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return json::array();
    return doc;
}

std::optional<std::pair<std::string, std::string>> taxonomy_ranks_for_detection_from(
    std::string_view state, const std::optional<std::string>& validated_species, const json& candidates,
    const std::optional<std::string>& validated_taxonomy) {
    if (auto vt = decided_taxonomy(state, validated_taxonomy)) return ranks_of(*vt);
    if (!candidates.is_array() || candidates.empty()) return std::nullopt;
    // An undecided box, or a decided one without a species text, is described by its top
    // candidate.
    if (!decided(state) || !validated_species) return candidate_ranks(candidates[0]);
    const auto words = tx::split_unicode_ws(before_paren(*validated_species));
    std::string key;
    // Only the first two words are compared, so "Canis lupus familiaris (Dog)" looks for a
    // candidate with genus "Canis" and species "lupus".
    for (std::size_t i = 0; i < words.size() && i < 2; ++i) {
        if (i) key += ' ';
        key += words[i];
    }
    if (key.empty()) return candidate_ranks(candidates[0]);
    for (const auto& c : candidates) {
        const json* t = taxonomy_of(c);
        if (!t) continue;
        const std::string* genus = non_empty_member(*t, "genus");
        const std::string* epithet = non_empty_member(*t, "species");
        if (!genus || !epithet || !tx::iequals_ascii(*genus + " " + *epithet, key)) continue;
        // A matching candidate that names no class does not end the search; a later one with the
        // same name may supply it.
        if (auto r = ranks_of(*t)) return r;
    }
    // No candidate carries the decided name, so none is returned rather than the ranks of a
    // species the user did not choose.
    return std::nullopt;
}

std::string group_for_detection_from(std::string_view state, const std::optional<std::string>& validated_species,
                                     const json& candidates, std::string_view fallback,
                                     const std::optional<std::string>& validated_taxonomy) {
    // The fallback applies both when no ranks are found and when the class is only blanks, for
    // which the group lookup gives none.
    if (auto r = taxonomy_ranks_for_detection_from(state, validated_species, candidates, validated_taxonomy))
        if (auto g = group_for_taxon(r->first, r->second)) return *g;
    return std::string(fallback);
}

std::string group_for_detection(std::string_view state, const std::optional<std::string>& validated_species,
                                std::string_view candidates_text, std::string_view fallback,
                                const std::optional<std::string>& validated_taxonomy) {
    return group_for_detection_from(state, validated_species, parse_candidates(candidates_text), fallback,
                                    validated_taxonomy);
}

TaxonomyChain taxonomy_chain_for_detection(std::string_view state,
                                           const std::optional<std::string>& validated_species,
                                           TaxonomyChain top_chain,
                                           const std::optional<std::string>& validated_taxonomy) {
    // The order is the index layout of the chain: genus is slot 5 and species slot 6, the slots
    // written by number further down.
    static constexpr std::array<std::string_view, 7> kRanks = {"kingdom", "phylum", "class",  "order",
                                                               "family",  "genus",  "species"};
    if (auto vt = decided_taxonomy(state, validated_taxonomy)) {
        // The stored taxonomy fills a fresh chain, so ranks it lacks are not borrowed from the top
        // candidate.
        TaxonomyChain chain;
        for (std::size_t i = 0; i < kRanks.size(); ++i)
            if (const std::string* s = string_member(*vt, kRanks[i])) chain[i] = *s;
        return species_current::current_chain(std::move(chain));
    }
    if (decided(state) && validated_species) {
        const std::string_view name = tx::trim_unicode(before_paren(*validated_species));
        // "Parus major (Great tit)" sets genus "Parus" and species "Parus major"; the higher ranks
        // stay as passed in. A blank name leaves the chain untouched, and this check also
        // guarantees the split has a first word.
        if (!name.empty()) {
            top_chain[5] = std::string(tx::split_unicode_ws(name).front());
            top_chain[6] = std::string(name);
        }
    }
    return species_current::current_chain(std::move(top_chain));
}

std::string class_of_from(const json& candidates) {
    if (!candidates.is_array() || candidates.empty()) return {};
    const json* t = taxonomy_of(candidates[0]);
    const std::string* cls = t ? non_empty_member(*t, "class") : nullptr;
    return cls ? *cls : std::string();
}

std::string class_of(std::string_view candidates_text) { return class_of_from(parse_candidates(candidates_text)); }

std::pair<std::optional<std::string>, std::optional<std::string>> species_label_from(
    std::string_view state, const std::optional<std::string>& validated_species, const json& candidates) {
    auto name = binomial_from(state, validated_species, candidates);
    if (decided(state) && validated_species) {
        const std::string_view v = *validated_species;
        const auto open = v.find('(');
        const auto close = v.rfind(')');
        // Taking the last closing parenthesis keeps nested ones, so "A b (c (d))" gives "c (d)".
        // The position test rejects "()" and a closing parenthesis that comes before the opening
        // one.
        if (open != std::string_view::npos && close != std::string_view::npos && close > open + 1)
            return {std::move(name), std::string(tx::trim_unicode(v.substr(open + 1, close - open - 1)))};
    } else if (!decided(state) && candidates.is_array() && !candidates.empty()) {
        // The candidate's common name serves undecided boxes only; a decided box without a
        // parenthesised name uses its scientific name as the label.
        if (const std::string* common = non_empty_member(candidates[0], "commonName"))
            return {std::move(name), *common};
    }
    // The label is copied before the name is moved out; both are none when no name was found.
    std::optional<std::string> label = name;
    return {std::move(name), std::move(label)};
}

std::pair<std::optional<std::string>, std::optional<std::string>> species_label(
    std::string_view state, const std::optional<std::string>& validated_species, std::string_view candidates_text) {
    return species_label_from(state, validated_species, parse_candidates(candidates_text));
}

}  // namespace quillo_core::collections
