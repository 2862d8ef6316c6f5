/*
 * Answers a names query with one JSON object per requested name. A request is parsed, checked
 * against the name limit, looked up and turned into a reply. The lookup first gathers common names
 * one language at a time, then builds the objects, each picking its own names out of those shared
 * maps. Data missing for one taxon shows as null or is left out, while a closed taxonomy or a
 * thrown exception makes the whole call answer that the taxonomy is not ready.
 */
#include "app/api/taxa.h"

#include <fmt/format.h>

#include "app/api/api_error.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/support/applog.h"
#include "core/taxonomy/links.h"
#include "core/taxonomy/taxonomy_db.h"
#include "app/api/comma_list.h"
#include "core/text/text.h"

namespace quillo_tauri::server::v1 {

using nlohmann::json;

namespace {

constexpr std::string_view kDefaultLangs = "en,fr,es,de,ja";

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The reduced name, not the requested text, is what gets looked up and returned as scientificName.
// Two labels that reduce to the same binomial still give two entries.
std::string bare_name(const std::string& requested) {
    return std::string(quillo_core::taxonomy::trim_unicode(quillo_core::taxonomy::binomial_of_label(requested)));
}

// Common names of every requested name per language, one lookup per
// language rather than per name and language: a full call asks for 200
// names in five languages.
using NamesByLang = std::vector<std::pair<std::string, quillo_core::taxonomy::TaxonomyDb::NameMap>>;

NamesByLang names_by_lang(quillo_core::taxonomy::TaxonomyDb& db, const std::vector<std::string>& names,
                          const std::vector<std::string>& langs) {
    NamesByLang out;
    for (const auto& lang : langs) {
        auto got = db.common_names(names, lang);
        // A language whose lookup fails is left out, so the other languages still reach the reply.
        if (got) out.emplace_back(lang, std::move(*got));
    }
    return out;
}

json taxon_object(quillo_core::taxonomy::TaxonomyDb& db, const std::string& name, const NamesByLang& by_lang) {
    std::optional<quillo_core::taxonomy::Taxon> node;
    if (auto found = db.by_name(name)) node = std::move(*found);
    json lineage = nullptr;
    if (auto text = db.validated_taxonomy_json(name)) {
        // With exceptions turned off, malformed text gives a discarded value and lineage stays
        // null. A throw here would cost the whole batch its answer.
        json parsed = json::parse(*text, nullptr, false);
        if (!parsed.is_discarded()) lineage = std::move(parsed);
    }
    // All four keys are set up front, so they are present even when the name has no links.
    json external{{"gbif", nullptr}, {"inat", nullptr}, {"wikidata", nullptr}, {"ebird", nullptr}};
    if (auto links = db.external_links(name)) {
        external["gbif"] = text_or_null(links->gbif);
        external["inat"] = text_or_null(links->inat);
        external["wikidata"] = text_or_null(links->wikidata);
        external["ebird"] = text_or_null(links->ebird);
    }
    json names = json::object();
    for (const auto& [lang, map] : by_lang)
        if (const auto it = map.find(name); it != map.end()) names[lang] = it->second;
    json out;
    out["scientificName"] = name;
    out["known"] = node.has_value();
    out["rank"] = node ? json(node->rank) : json(nullptr);
    out["nodeId"] = node ? json(node->id) : json(nullptr);
    out["lineage"] = std::move(lineage);
    out["names"] = std::move(names);
    out["externalIds"] = std::move(external);
    return out;
}

}  // namespace

extract::Extracted<TaxaQuery> taxa_query(const Request& req) {
    const auto names = req.query_value("names");
    if (!names)
        return std::unexpected(extract::Rejection{400, "Failed to deserialize query string: missing field `names`"});
    TaxaQuery q;
    q.names = split_comma_list(*names);
    // Only an absent parameter takes the default: an empty "langs=" gives no languages at all.
    q.langs = split_comma_list(req.query_value("langs").value_or(kDefaultLangs));
    return q;
}

std::optional<json> lookup_taxa(const ApiContext& ctx, const TaxaQuery& q) {
    if (!ctx.taxonomy) return std::nullopt;
    // Taken before db is tested and held until return, so the names, the taxa and the fingerprint
    // all come from the same database.
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return std::nullopt;
    auto& db = *ctx.taxonomy->db;
    json taxa = json::array();
    std::vector<std::string> names;
    names.reserve(q.names.size());
    for (const auto& requested : q.names) names.push_back(bare_name(requested));
    const NamesByLang by_lang = names_by_lang(db, names, q.langs);
    for (const auto& name : names) taxa.push_back(taxon_object(db, name, by_lang));
    return json{{"taxonomyVersion", text_or_null(db.fingerprint())}, {"taxa", std::move(taxa)}};
}

Response taxa(const ApiContext& ctx, const Request& req) {
    auto q = taxa_query(req);
    if (!q) return q.error().response();
    // Checked before the taxonomy lock is taken. Repeated names count: 200 pass, 201 are refused.
    if (q->names.size() > kMaxTaxaNames)
        return api_error_details(400, errors::kTooManyNames, fmt::format("at most {} names per call", kMaxTaxaNames));
    std::optional<json> out;
    try {
        out = lookup_taxa(ctx, *q);
    } catch (const std::exception& e) {
        // The exception ends here: out stays empty, and the client gets the not-ready reply below.
        quillo_core::applog::durable(fmt::format("/v1/taxa: lookup failed: {}", e.what()));
    }
    if (!out) return errors::reply(errors::taxonomy_not_ready);
    return Response::json(*out);
}

}  // namespace quillo_tauri::server::v1
