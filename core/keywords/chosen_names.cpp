#include "core/keywords/chosen_names.h"

#include <algorithm>
#include <map>

#include "core/migrations/settings.h"
#include "core/text/text.h"

namespace quillo_core::keywords {

namespace {

// The codes with their fallbacks and English, or, when the taxonomy cannot
// say, the codes themselves trimmed and lower-cased.
std::vector<std::string> expanded(taxonomy::TaxonomyDb& db, std::span<const std::string> codes) {
    if (auto c = db.locale_cascade_with(codes, true)) return *c;
    std::vector<std::string> out;
    for (const auto& code : codes) {
        std::string c = taxonomy::unicode_lower(taxonomy::trim_unicode(code));
        if (!c.empty()) out.push_back(std::move(c));
    }
    return out;
}

std::optional<std::string> choice_along(const store::SpeciesNameChoices& choices, std::int64_t node,
                                        std::span<const std::string> codes) {
    for (const auto& code : codes)
        if (auto it = choices.find({node, code}); it != choices.end()) return it->second;
    return std::nullopt;
}

}  // namespace

std::vector<std::string> name_cascade_on(db::Connection& conn, std::string_view primary) {
    std::vector<std::string> out{std::string(primary)};
    const std::string setting = database_migrations::get_setting(conn, "name_languages", "");
    std::string_view rest = setting;
    while (true) {
        auto comma = rest.find(',');
        std::string_view piece = taxonomy::trim_unicode(rest.substr(0, comma));
        bool seen = std::any_of(out.begin(), out.end(),
                                [&](const std::string& have) { return taxonomy::iequals_ascii(have, piece); });
        if (!piece.empty() && !seen) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::optional<std::string> chosen_name_from_choices(taxonomy::TaxonomyDb* db, std::string_view label,
                                                    std::string_view language,
                                                    const store::SpeciesNameChoices& choices) {
    if (!db || choices.empty()) return std::nullopt;
    std::string name(taxonomy::trim_unicode(label.substr(0, label.find('('))));
    if (name.empty()) return std::nullopt;
    const std::string one[] = {name};
    auto nodes = db->node_ids_for(one);
    if (!nodes) return std::nullopt;
    auto it = nodes->find(name);
    if (it == nodes->end()) return std::nullopt;
    const std::string lang[] = {std::string(language)};
    return choice_along(choices, it->second, expanded(*db, lang));
}

void alt_common_names(taxonomy::TaxonomyDb& db, metadata_sync::PhotoFacts& facts,
                      const store::SpeciesNameChoices& choices) {
    if (facts.alt_languages.empty() || facts.subjects.empty()) return;
    std::vector<std::string> names;
    for (const auto& s : facts.subjects)
        if (s.scientific_name) names.push_back(*s.scientific_name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.empty()) return;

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
            if (!name && in_lang)
                if (auto it = in_lang->find(*s.scientific_name); it != in_lang->end()) name = it->second;
            if (!name) continue;
            std::string trimmed(taxonomy::trim_unicode(*name));
            if (!trimmed.empty()) s.alt_common[lang] = std::move(trimmed);
        }
    }
}

}  // namespace quillo_core::keywords
