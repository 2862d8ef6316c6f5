// Facts about the installed taxonomy and a preview of candidate
// resolution: GET /taxonomy/overview (cached on disk per taxonomy build),
// GET and POST /taxonomy/marine, GET /species-catalog-size (kept in memory
// per taxonomy build) and POST /taxonomy/resolve-candidates.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/http.h"
#include "app/http/router.h"
#include "app/taxonomy/taxonomy_context.h"
#include "core/places/geo_prior.h"
#include "core/taxonomy/overview.h"

namespace quillo_tauri::server::taxonomy_facts {

// The catalog counts of one taxonomy build: computed once per overview key,
// so installing another taxonomy is never answered with the old counts.
class CatalogSizeMemo {
public:
    std::optional<nlohmann::json> get(std::string_view key) const;
    // Keeps the first value stored for a key; a value for another key
    // replaces it.
    void put(std::string key, nlohmann::json value);

private:
    mutable std::mutex mu_;
    std::optional<std::pair<std::string, nlohmann::json>> entry_;
};

// The photo's stored place for the prior (none when it has no usable one).
using PlaceOfImage = std::function<std::optional<quillo_core::geo_prior::Place>(std::string_view lr_id)>;

// What these routes keep beside the taxonomy area's context.
struct FactsState {
    std::shared_ptr<quillo_core::taxonomy::OverviewCache> overviews;
    std::shared_ptr<CatalogSizeMemo> catalog_sizes;
    PlaceOfImage place_of_image;
};

// The overview of the installed taxonomy, from its cache file when that
// reads back, else computed once (concurrent first requests wait for it)
// on a private handle and written to the file. A blocking call.
Response overview(const TaxonomyContext& ctx, quillo_core::taxonomy::OverviewCache& cache);

// {"marine": {name: flag}} for the species among `names`.
Response marine(const TaxonomyContext& ctx, const std::vector<std::string>& names);
// The comma-separated `names` of the query, trimmed, empty items dropped.
std::vector<std::string> split_names(std::string_view names);

// {section: count} of the classifier catalog; {} without a taxonomy.
Response catalog_size(const TaxonomyContext& ctx, CatalogSizeMemo& memo);

struct ResolveBody {
    std::vector<std::pair<std::int64_t, float>> candidates;
    std::optional<std::string> lr_id;
    std::optional<double> lat, lon;
    std::optional<std::string> breed;
};
quillo_core::Result<ResolveBody> decode_resolve_body(const nlohmann::json& body);

// {"candidates", "speciesList", "place"}: the candidates re-ranked with the
// prior at the photo's place (or the given point) while the prior is on,
// those outside the active species list moved last and marked.
Response resolve_candidates(const TaxonomyContext& ctx, const ResolveBody& body, const PlaceOfImage& place_of_image);

void register_routes(Router& router, const TaxonomyContext& ctx, FactsState facts);

}  // namespace quillo_tauri::server::taxonomy_facts
