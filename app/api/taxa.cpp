#include "app/api/taxa.h"

#include <fmt/format.h>

#include "app/api/api_error.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/support/applog.h"
#include "core/taxonomy/links.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_tauri::server::v1 {

using nlohmann::json;

namespace {

constexpr std::string_view kDefaultLangs = "en,fr,es,de,ja";

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = text.find(',', at);
        const std::string_view piece = quillo_core::taxonomy::trim_unicode(
            text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return out;
}

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json taxon_object(quillo_core::taxonomy::TaxonomyDb& db, const std::string& requested,
                  const std::vector<std::string>& langs) {
    const std::string name(quillo_core::taxonomy::trim_unicode(quillo_core::taxonomy::binomial_of_label(requested)));
    std::optional<quillo_core::taxonomy::Taxon> node;
    if (auto found = db.by_name(name)) node = std::move(*found);
    json lineage = nullptr;
    if (auto text = db.validated_taxonomy_json(name)) {
        json parsed = json::parse(*text, nullptr, false);
        if (!parsed.is_discarded()) lineage = std::move(parsed);
    }
    json external{{"gbif", nullptr}, {"inat", nullptr}, {"wikidata", nullptr}, {"ebird", nullptr}};
    if (auto links = db.external_links(name)) {
        external["gbif"] = text_or_null(links->gbif);
        external["inat"] = text_or_null(links->inat);
        external["wikidata"] = text_or_null(links->wikidata);
        external["ebird"] = text_or_null(links->ebird);
    }
    json names = json::object();
    const std::vector<std::string> one{name};
    for (const auto& lang : langs) {
        auto got = db.common_names(one, lang);
        if (!got) continue;
        if (const auto it = got->find(name); it != got->end()) names[lang] = it->second;
    }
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
    q.names = split_list(*names);
    q.langs = split_list(req.query_value("langs").value_or(kDefaultLangs));
    return q;
}

std::optional<json> lookup_taxa(const ApiContext& ctx, const TaxaQuery& q) {
    if (!ctx.taxonomy) return std::nullopt;
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return std::nullopt;
    auto& db = *ctx.taxonomy->db;
    json taxa = json::array();
    for (const auto& name : q.names) taxa.push_back(taxon_object(db, name, q.langs));
    return json{{"taxonomyVersion", text_or_null(db.fingerprint())}, {"taxa", std::move(taxa)}};
}

Response taxa(const ApiContext& ctx, const Request& req) {
    auto q = taxa_query(req);
    if (!q) return q.error().response();
    if (q->names.size() > kMaxTaxaNames)
        return api_error_details(400, errors::kTooManyNames, fmt::format("at most {} names per call", kMaxTaxaNames));
    std::optional<json> out;
    try {
        out = lookup_taxa(ctx, *q);
    } catch (const std::exception& e) {
        quillo_core::applog::durable(fmt::format("/v1/taxa: lookup failed: {}", e.what()));
    }
    if (!out) return errors::reply(errors::taxonomy_not_ready);
    return Response::json(*out);
}

}  // namespace quillo_tauri::server::v1
