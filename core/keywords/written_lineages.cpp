#include "core/keywords/written_lineages.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text/text.h"

namespace quillo_core::keywords {

namespace {

template <class T>
bool holds(const std::vector<T>& list, const T& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

template <class T>
void push_unique(std::vector<T>& list, T v) {
    if (!holds(list, v)) list.push_back(std::move(v));
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The interface languages; keywords may have been written in any of them.
constexpr std::string_view kInterfaceLanguages[] = {"en", "fr", "de", "es", "it", "ja"};
constexpr std::string_view kLatinSpec = "kw:latin";

}  // namespace

std::vector<std::string> written_lang_specs(std::string_view spec) {
    std::vector<std::string> out{std::string(spec)};
    auto cascade = KeywordLang::parse(spec).cascade();
    if (cascade.size() >= 2)
        for (auto& code : cascade) push_unique(out, std::move(code));
    for (auto code : kInterfaceLanguages) push_unique(out, std::string(code));
    // The scientific-name spec goes last even when it is the current one, so
    // that it is always tried.
    out.emplace_back(kLatinSpec);

    std::string_view t = taxonomy::trim_unicode(spec);
    if (!ends_with(t, kLatinLeafPast) && !ends_with(t, kLatinLeaf)) return out;
    // A leaf-format suffix in force now says nothing of what was written
    // before: every spec is also tried bare and with the scientific-name leaf.
    std::vector<std::string> expanded;
    for (const auto& w : out) {
        push_unique(expanded, w);
        push_unique(expanded, with_leaf_format(w, "", false));
        push_unique(expanded, with_leaf_format(w, "common_latin", true));
    }
    return expanded;
}

std::vector<Lineage> legacy_lineages(std::string_view candidates, std::string_view species, TaxonomyDb* db,
                                     std::string_view spec, KeywordDetail detail) {
    std::vector<Lineage> out;
    const Lineage current = resolve_lineage_detail(candidates, species, db, spec, detail);

    // The lineage the stored candidate record gives on its own, as earlier
    // releases wrote it.
    auto parsed = nlohmann::json::parse(candidates, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_array()) {
        auto it = std::find_if(parsed.begin(), parsed.end(), [&](const nlohmann::json& c) {
            if (!c.is_object()) return false;
            auto l = c.find("label");
            return l != c.end() && l->is_string() && l->get_ref<const std::string&>() == species;
        });
        if (it != parsed.end()) {
            Lineage from_record = candidate_lineage(*it, species, db, spec, detail, std::nullopt);
            if (!from_record.empty() && from_record != current) out.push_back(std::move(from_record));
        }
    }

    // A genus only derived from the binomial was once left out of the lineage.
    if (detail == KeywordDetail::Full && db) {
        if (auto ranks = taxonomy_ranks(*db, label_base_name(species))) {
            auto genus = ranks->ranks.find("genus");
            if (ranks->ranks.contains("genus_from_name") && genus != ranks->ranks.end()) {
                Lineage without = current;
                std::erase(without, genus->second);
                if (without != current) push_unique(out, std::move(without));
            }
        }
    }
    return out;
}

}  // namespace quillo_core::keywords
