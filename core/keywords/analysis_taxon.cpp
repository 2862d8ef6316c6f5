/*
 * Builds taxon records, either for one given name or for a detection's stored candidates.
 * analysis_best_matches picks the candidates and passes each to analysis_taxon, which adds
 * lineage, ids and a common name from the taxonomy. The database may be null: the record then
 * holds just what the caller gave and what the name itself yields. A lookup that fails leaves its
 * field unset and does not stop the record.
 */
#include "core/keywords/analysis_taxon.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/places/geo_prior.h"
#include "core/text/text.h"

namespace quillo_core::keywords {

namespace ab = analysis_block;
using taxonomy::TaxonomyDb;

namespace {

// Text that is blank after trimming becomes none, so a rank or name is either absent or has
// visible content.
std::optional<std::string> kept(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string t(taxonomy::trim_unicode(*v));
    if (t.empty()) return std::nullopt;
    return t;
}

// The lookup takes a list of names, hence the array of one. A failed query and a name without an
// entry both give none.
std::optional<std::string> name_in(TaxonomyDb& db, const std::string& sci, const std::string& code) {
    const std::string one[] = {sci};
    auto m = db.common_names(one, code);
    if (!m) return std::nullopt;
    auto it = m->find(sci);
    if (it == m->end()) return std::nullopt;
    return it->second;
}

std::optional<taxonomy::Taxonomy> lineage_of(TaxonomyDb& db, const std::string& sci) {
    auto text = db.validated_taxonomy_json(sci);
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    auto t = taxonomy::taxonomy_from_json(j);
    if (!t) return std::nullopt;
    return *t;
}

}  // namespace

ab::TaxonRecord analysis_taxon(TaxonomyDb* db, std::string_view name, const std::optional<std::string>& common,
                               std::optional<float> confidence, std::span<const std::string> languages,
                               const std::optional<taxonomy::Taxonomy>& lineage) {
    const std::string primary = languages.empty() ? std::string("en") : languages.front();
    ab::TaxonRecord t;
    t.scientificName = std::string(taxonomy::trim_unicode(taxonomy::binomial_of_label(name)));
    t.rank = "species";

    std::optional<taxonomy::Taxonomy> lin = lineage;
    // A lineage from the caller takes precedence and saves this query.
    if (!lin && db) lin = lineage_of(*db, t.scientificName);
    if (lin) {
        t.kingdom = kept(lin->kingdom);
        t.phylum = kept(lin->phylum);
        t.class_ = kept(lin->class_);
        t.order = kept(lin->order);
        t.family = kept(lin->family);
        t.genus = kept(lin->genus);
    }

    if (auto words = taxonomy::split_unicode_ws(t.scientificName); words.size() >= 2)
        t.specificEpithet = std::string(words[1]);

    // The caller's name comes first; the taxonomy's name in the primary language is used only when
    // that one is missing or blank.
    std::optional<std::string> cn = kept(common);
    if (!cn && db) cn = name_in(*db, t.scientificName, primary);

    if (db) {
        // Two checks are needed: the query may fail, or succeed without finding the name.
        if (auto taxon = db->by_name(t.scientificName); taxon && *taxon)
            t.taxonId = fmt::format("node:{}", (*taxon)->id);
        if (auto links = db->external_links(t.scientificName)) {
            for (const auto* l : {&links->gbif, &links->inat, &links->wikidata, &links->ebird})
                if (*l) t.externalIds.push_back(**l);
        }
    }

    if (cn) {
        std::string lang;
        if (db) {
            auto english = name_in(*db, t.scientificName, "en");
            for (const auto& l : languages) {
                // The language is found by comparing texts, in cascade order. If the English name
                // is the same text, the tag is "en" even when another language matched first: with
                // languages "de" and "en" and "Gorilla" in both, "de" matches but "en" is written.
                // A name that matches in no listed language, such as one the user made up, keeps
                // an empty tag.
                if (name_in(*db, t.scientificName, l) == cn) {
                    lang = english == cn ? "en" : l;
                    break;
                }
            }
        }
        t.vernacular = ab::Vernacular{lang, *cn};
    }
    t.confidence = confidence;
    return t;
}

std::vector<ab::TaxonRecord> analysis_best_matches(TaxonomyDb* db, std::string_view candidates, bool reranked,
                                                   std::span<const std::string> languages) {
    auto arr = nlohmann::json::parse(candidates, nullptr, false);
    if (arr.is_discarded() || !arr.is_array()) arr = nlohmann::json::array();
    std::vector<ab::TaxonRecord> out;
    if (arr.empty()) return out;

    // Reranked candidates skip this step and keep their stored order. When resolving fails or
    // gives nothing, the code below falls back to the stored list as well.
    if (db && !reranked) {
        auto pairs = geo_prior::candidate_pairs(arr);
        auto resolved = db->resolve_candidates(pairs.pairs);
        if (resolved && !resolved->empty()) {
            const auto& first = resolved->front();
            auto* split = std::get_if<taxonomy::OriginSplitMember>(&first.origin);
            for (const auto& c : *resolved) {
                // Comparing addresses picks out the first element itself, which is always taken,
                // whatever its origin.
                bool take = &c == &first;
                if (split && split->tied && !take) {
                    auto* s = std::get_if<taxonomy::OriginSplitMember>(&c.origin);
                    // Further members join only if they are tied, split from the same origin and
                    // score as the first does: of three such members at 0.42, 0.42 and 0.30, the
                    // first two are kept.
                    take = s && s->tied && s->from == split->from && std::fabs(c.score - first.score) < 1e-6f;
                }
                if (take) out.push_back(analysis_taxon(db, c.scientific_name, std::nullopt, c.score, languages, c.taxonomy));
            }
            return out;
        }
    }

    // Only the first stored entry counts here. If it has no usable label the list stays empty, and
    // the document build then drops that detection.
    const auto& top = arr.front();
    if (!top.is_object()) return out;
    auto label = top.find("label");
    if (label == top.end() || !label->is_string() || label->get<std::string>().empty()) return out;
    std::optional<float> conf;
    // Confidence and common name are optional; a value of the wrong type is treated as absent.
    if (auto c = top.find("confidence"); c != top.end() && c->is_number()) conf = c->get<float>();
    std::optional<std::string> cn;
    if (auto c = top.find("commonName"); c != top.end() && c->is_string()) cn = c->get<std::string>();
    out.push_back(analysis_taxon(db, label->get<std::string>(), cn, conf, languages, std::nullopt));
    return out;
}

}  // namespace quillo_core::keywords
