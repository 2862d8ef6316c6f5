/*
 * Lays the common names a user chose over the taxonomy's and builds the language lists that decide
 * which choice wins. Species look-ups share one path: a label or scientific name becomes a
 * taxonomy node id, the languages are expanded into a list of codes, and the first code with a
 * choice for that node gives the name. Regional forms skip the nodes and are looked up by
 * lower-cased trinomial. Where a function takes a pooled reader for the choices, it gives it back
 * before going on to match them. A failed read leaves an empty result, an untouched output
 * argument or the taxonomy's own name.
 */
#include "core/keywords/chosen_names.h"

#include <algorithm>
#include <map>

#include "core/migrations/settings.h"
#include "core/text/text.h"

namespace quillo_core::keywords {

namespace {

// The order of `codes` decides, not the order of the map: with codes "de-ch", "de", "en" and
// choices stored for "de" and "en", the "de" one is returned.
std::optional<std::string> choice_along(const store::SpeciesNameChoices& choices, std::int64_t node,
                                        std::span<const std::string> codes) {
    for (const auto& code : codes)
        if (auto it = choices.find({node, code}); it != choices.end()) return it->second;
    return std::nullopt;
}

// The node of the species a classifier label names (renamings followed).
std::optional<std::int64_t> label_node(taxonomy::TaxonomyDb& db, std::string_view label) {
    // "Canis lupus (domestic dog)" becomes "Canis lupus": the trim takes off the space before the
    // bracket. Without a "(" `find` gives npos, and `substr` then keeps the whole label.
    std::string name(taxonomy::trim_unicode(label.substr(0, label.find('('))));
    if (name.empty()) return std::nullopt;
    const std::string one[] = {name};
    auto nodes = db.node_ids_for(one);
    if (!nodes) return std::nullopt;
    // The map is keyed by the name as requested, so a missing key means the taxonomy does not know
    // the name, as opposed to the failed read handled above.
    auto it = nodes->find(name);
    if (it == nodes->end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::vector<std::string> expand_languages(taxonomy::TaxonomyDb& db, std::span<const std::string> codes) {
    if (auto c = db.locale_cascade_with(codes, true)) return *c;
    // This fallback adds neither locale fallbacks nor English: " DE-ch " and "" give just "de-ch",
    // so a choice stored under "de" is not found this way.
    std::vector<std::string> out;
    for (const auto& code : codes) {
        std::string c = taxonomy::unicode_lower(taxonomy::trim_unicode(code));
        if (!c.empty()) out.push_back(std::move(c));
    }
    return out;
}

std::vector<std::string> name_cascade_on(db::Connection& conn, std::string_view primary) {
    return name_cascade_of(primary, database_migrations::get_setting(conn, "name_languages", ""));
}

// Primary "de" with the setting "en, DE,,fr" gives "de", "en", "fr": " DE" is trimmed and matches
// the primary, and the empty piece is dropped. The primary goes in unchecked, so the list is never
// empty.
std::vector<std::string> name_cascade_of(std::string_view primary, std::string_view name_languages) {
    std::vector<std::string> out{std::string(primary)};
    std::string_view rest = name_languages;
    while (true) {
        auto comma = rest.find(',');
        std::string_view piece = taxonomy::trim_unicode(rest.substr(0, comma));
        bool seen = std::any_of(out.begin(), out.end(),
                                [&](const std::string& have) { return taxonomy::iequals_ascii(have, piece); });
        if (!piece.empty() && !seen) out.emplace_back(piece);
        // Tested after the piece is handled, so the last piece, which has no comma behind it, is
        // still added. An empty setting makes one pass with an empty piece and ends.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<std::string> name_cascade(db::ReadPool& pool, const NamingMirrors& naming) {
    const std::string primary = naming.name_language.get();
    auto reader = pool.lock();
    return name_cascade_on(*reader, primary);
}

// Unlike the interface's list, this one keeps repeats: "fr, de,fr" gives "fr", "de", "fr". `lang`
// counts only when `langs` yields no piece at all, so " , " falls through to it, and an empty
// `lang` is returned as it is.
std::vector<std::string> cascade_from(const std::optional<std::string>& langs, const std::optional<std::string>& lang) {
    std::vector<std::string> out;
    std::string_view rest = langs ? std::string_view(*langs) : std::string_view();
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view piece = taxonomy::trim_unicode(rest.substr(0, comma));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!out.empty()) return out;
    return {lang ? *lang : std::string("en")};
}

std::optional<std::string> chosen_name_for_label_on(db::ReadPool& pool, taxonomy::TaxonomyDb* db,
                                                    std::string_view label, std::string_view language,
                                                    db::Connection* conn) {
    if (!db) return std::nullopt;
    auto node = label_node(*db, label);
    if (!node) return std::nullopt;
    const std::int64_t one[] = {*node};
    // The lambda limits the pooled reader's life to this one read; it is released before the
    // languages are expanded. A caller that passes `conn` takes no reader from the pool.
    Result<store::SpeciesNameChoices> choices = [&] {
        if (conn) return store::species_name_choices(*conn, one);
        auto reader = pool.lock();
        return store::species_name_choices(*reader, one);
    }();
    if (!choices) return std::nullopt;
    const std::string lang[] = {std::string(language)};
    return choice_along(*choices, *node, expand_languages(*db, lang));
}

std::optional<std::string> chosen_name_from_choices(taxonomy::TaxonomyDb* db, std::string_view label,
                                                    std::string_view language,
                                                    const store::SpeciesNameChoices& choices) {
    // With no choices the answer is known, so the taxonomy is not asked.
    if (!db || choices.empty()) return std::nullopt;
    auto node = label_node(*db, label);
    if (!node) return std::nullopt;
    const std::string lang[] = {std::string(language)};
    return choice_along(choices, *node, expand_languages(*db, lang));
}

// Overwrites entries that are already there, so it has to run after the taxonomy's names were put
// into `names_map`; the other way round the taxonomy's names could replace the user's.
void apply_name_choices(db::ReadPool& pool, taxonomy::TaxonomyDb& db, std::span<const std::string> names,
                        std::span<const std::string> languages, taxonomy::TaxonomyDb::NameMap& names_map) {
    auto nodes = db.node_ids_for(names);
    if (!nodes || nodes->empty()) return;
    std::vector<std::int64_t> ids;
    for (const auto& [name, id] : *nodes) ids.push_back(id);
    // Two requested names can lead to one node, such as a former and a current name. `unique`
    // drops only neighbours, hence the sort first: 7, 3, 7 becomes 3, 7.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    Result<store::SpeciesNameChoices> choices = [&] {
        auto reader = pool.lock();
        return store::species_name_choices(*reader, ids);
    }();
    if (!choices || choices->empty()) return;
    const auto cascade = expand_languages(db, languages);
    // Goes over the requested names rather than the reduced ids, so every name that led to a node
    // gets that node's choice.
    for (const auto& [name, id] : *nodes)
        if (auto chosen = choice_along(*choices, id, cascade)) names_map[name] = std::move(*chosen);
}

std::map<std::string, std::string> renamed_map(taxonomy::TaxonomyDb& db, std::span<const std::string> names) {
    std::map<std::string, std::string> out;
    auto nodes = db.current_nodes(names);
    if (!nodes) return out;
    for (const auto& [name, node] : *nodes)
        if (node.via_synonym) out[name] = node.scientific_name;
    return out;
}

FormChoiceMap form_choices(db::ReadPool& pool, std::span<const std::string> trinomials,
                           std::span<const std::string> languages) {
    FormChoiceMap out;
    std::vector<std::string> kept;
    for (const auto& t : trinomials)
        if (taxonomy::split_unicode_ws(t).size() == 3) kept.push_back(t);
    if (kept.empty()) return out;
    store::FormNameChoices choices;
    {
        auto reader = pool.lock();
        if (auto c = store::form_name_choices(*reader, kept)) choices = std::move(*c);
    }
    if (choices.empty()) return out;
    for (const auto& t : kept) {
        // The look-up key is lower-cased, but the result stays keyed by the trinomial as passed,
        // so callers can find it with their own spelling.
        const std::string key = taxonomy::unicode_lower(t);
        for (const auto& lang : languages) {
            if (auto it = choices.find({key, lang}); it != choices.end()) {
                out[t] = {lang, it->second};
                break;
            }
        }
    }
    return out;
}

void alt_common_names(taxonomy::TaxonomyDb& db, metadata_sync::PhotoFacts& facts,
                      const store::SpeciesNameChoices& choices) {
    if (facts.alt_languages.empty() || facts.subjects.empty()) return;
    std::vector<std::string> names;
    for (const auto& s : facts.subjects)
        if (s.scientific_name) names.push_back(*s.scientific_name);
    // Several subjects may show the same species; each name is asked for once.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.empty()) return;

    // Nodes serve only to find choices. When there are none, or the look-up fails, the map stays
    // empty and each subject goes straight to the taxonomy's name.
    std::map<std::string, std::int64_t> nodes;
    if (!choices.empty())
        if (auto n = db.node_ids_for(names)) nodes = std::move(*n);

    for (const auto& lang : facts.alt_languages) {
        auto chain = db.language_chain(lang);
        std::vector<std::string> codes = chain ? *chain : std::vector<std::string>{lang};
        auto in_lang = db.common_names_language(names, lang);
        for (auto& s : facts.subjects) {
            if (!s.scientific_name) continue;
            std::optional<std::string> name;
            if (auto n = nodes.find(*s.scientific_name); n != nodes.end())
                name = choice_along(choices, n->second, codes);
            // The taxonomy's name is used only when the whole chain has no choice, so a choice in
            // a fallback language of the chain beats the taxonomy's name in `lang` itself.
            if (!name && in_lang)
                if (auto it = in_lang->find(*s.scientific_name); it != in_lang->end()) name = it->second;
            if (!name) continue;
            std::string trimmed(taxonomy::trim_unicode(*name));
            if (!trimmed.empty()) s.alt_common[lang] = std::move(trimmed);
        }
    }
}

}  // namespace quillo_core::keywords
