// GET /v1/taxa: a batch of species names resolved against the reference
// taxonomy: whether each is known, its lineage, common names and pages.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api/api_context.h"
#include "app/http/extract.h"
#include "app/http/http.h"

namespace quillo_tauri::server::v1 {

inline constexpr std::size_t kMaxTaxaNames = 200;

// The query: the names (trimmed, empty pieces dropped) and the languages
// ("en,fr,es,de,ja" when absent).
struct TaxaQuery {
    std::vector<std::string> names;
    std::vector<std::string> langs;
};
extract::Extracted<TaxaQuery> taxa_query(const Request& req);

// {"taxonomyVersion","taxa"} for the names, on the taxonomy held under its
// lock for the whole batch; none when no taxonomy is open.
std::optional<nlohmann::json> lookup_taxa(const ApiContext& ctx, const TaxaQuery& q);

// The route: the bounds, then the lookup on the blocking pool.
Response taxa(const ApiContext& ctx, const Request& req);

}  // namespace quillo_tauri::server::v1
