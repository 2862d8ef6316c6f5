// One detection's stored texts into every reader of its taxonomy: the
// state, the validated text, the candidates, the validated taxonomy, the
// interface's group map and the detector label, split at NUL bytes.
//
// Beyond the sanitizers it checks: each `_from` twin answers as its text
// form; a group is one of the fixed names or the label as given; and a
// decided box never takes the ranks of another species' candidate.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/review/collections/animal_group.h"
#include "core/review/collections/binomial.h"
#include "core/review/collections/detection_taxonomy.h"
#include "core/review/collections/sections.h"
#include "core/text/text.h"

namespace coll = quillo_core::collections;
namespace tx = quillo_core::taxonomy;
using nlohmann::json;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::string> fields_of(std::string_view in, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() + 1 < n) {
        const auto z = in.find('\0');
        if (z == std::string_view::npos) break;
        out.emplace_back(in.substr(0, z));
        in.remove_prefix(z + 1);
    }
    out.emplace_back(in);
    out.resize(n);
    return out;
}

// The ranks of a candidate, as a decided box may take them.
std::optional<std::pair<std::string, std::string>> ranks_of(const json& c) {
    if (!c.is_object()) return std::nullopt;
    auto t = c.find("taxonomy");
    if (t == c.end() || !t->is_object()) return std::nullopt;
    auto cls = t->find("class");
    if (cls == t->end() || !cls->is_string() || cls->get_ref<const std::string&>().empty()) return std::nullopt;
    auto fam = t->find("family");
    return std::pair{cls->get<std::string>(), fam != t->end() && fam->is_string() ? fam->get<std::string>() : ""};
}

bool spells(const json& c, std::string_view key) {
    if (!c.is_object()) return false;
    auto t = c.find("taxonomy");
    if (t == c.end() || !t->is_object()) return false;
    auto g = t->find("genus");
    auto s = t->find("species");
    if (g == t->end() || s == t->end() || !g->is_string() || !s->is_string()) return false;
    return tx::iequals_ascii(g->get<std::string>() + " " + s->get<std::string>(), key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto f = fields_of({reinterpret_cast<const char*>(data), size}, 6);
    const std::string& state = f[0];
    const std::optional<std::string> validated = f[1].empty() ? std::nullopt : std::optional(f[1]);
    const std::string& candidates = f[2];
    const std::optional<std::string> taxonomy = f[3].empty() ? std::nullopt : std::optional(f[3]);
    const std::string& groups_text = f[4];
    const std::string& label = f[5];

    const json list = coll::parse_candidates(candidates);
    check(list.is_array());

    const auto ranks = coll::taxonomy_ranks_for_detection_from(state, validated, list, taxonomy);
    const std::string group = coll::group_for_detection_from(state, validated, list, label, taxonomy);
    check(group == coll::group_for_detection(state, validated, candidates, label, taxonomy));
    static constexpr std::array<std::string_view, 6> kGroups = {"bird",      "mammal",   "insect",
                                                                "reptiles",  "amphibian", "marine animals"};
    check(group == label || std::ranges::find(kGroups, group) != kGroups.end());

    // A decision whose taxonomy names no class answers from a candidate of
    // its own species or not at all.
    const bool decided = state == "validated" || state == "overridden";
    bool taxonomy_class = false;
    if (taxonomy) {
        const auto vt = json::parse(*taxonomy, nullptr, false);
        taxonomy_class = !tx::trim_unicode(*taxonomy).empty() && vt.is_object() && vt.contains("class") &&
                         vt["class"].is_string() && !vt["class"].get_ref<const std::string&>().empty();
    }
    if (decided && validated && !taxonomy_class && ranks) {
        const auto words = tx::split_unicode_ws(std::string_view(*validated).substr(0, validated->find('(')));
        std::string key;
        for (std::size_t i = 0; i < words.size() && i < 2; ++i) key += (i ? " " : "") + std::string(words[i]);
        bool own = false;
        if (key.empty()) own = ranks_of(list[0]) == ranks;
        else
            for (const auto& c : list) own = own || (spells(c, key) && ranks_of(c) == ranks);
        check(own);
    }

    coll::TaxonomyChain top;
    for (std::size_t k = 0; k < 7; ++k) top[k] = f[(k + 2) % 6];
    (void)coll::taxonomy_chain_for_detection(state, validated, top, taxonomy);

    check(coll::binomial(state, validated, candidates) == coll::binomial_from(state, validated, list));
    check(coll::class_of(candidates) == coll::class_of_from(list));
    const auto named = coll::species_label_from(state, validated, list);
    check(named == coll::species_label(state, validated, candidates));
    check(named.first == coll::binomial_from(state, validated, list));

    const auto groups = coll::GearGroupMap::from_json(groups_text);
    const std::string cls = ranks ? ranks->first : "";
    const std::string fam = ranks ? ranks->second : "";
    (void)groups.group_of(cls, fam, label);
    (void)coll::group_for_taxon(cls, fam);
    (void)quillo_core::bioclip::family_of_taxon(cls, fam);

    coll::SectionVote vote;
    vote.add_n(state, group, 1);
    vote.add_n(state, label, size % 3);
    const auto won = std::move(vote).finish();
    check(state.empty() ? won.empty() : won.size() == 1);

    // Written out as the server writes its answers.
    (void)coll::recent_item({f[0], std::nullopt, 1.0, f[1], label, validated, candidates}, groups)
        .dump(-1, ' ', false, json::error_handler_t::replace);
    return 0;
}
