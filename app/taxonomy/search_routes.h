// The routes that find taxa from typed text: a search over scientific and
// common names that may widen to regional forms (GET /taxonomy/search), a
// search telling which vernacular name matched (GET /taxonomy/alias-search),
// a search by former scientific names (GET /taxonomy/old-name-search) and a
// search of regional forms (GET /taxonomy/subspecies-search). Nothing is
// written or cached; the taxonomy handle is held from the look-up to the
// end of the reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/http/router.h"
#include "app/taxonomy/taxonomy_context.h"

namespace quillo_tauri::server::taxonomy_search {

// The query of all four routes; each key at most once.
struct TaxSearchQuery {
    std::string q;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> rank;  // comma-separated ranks (search only)
    bool forms = false;               // widen the search by regional forms
};

Response search(const TaxonomyContext& ctx, const TaxSearchQuery& query);
Response alias_search(const TaxonomyContext& ctx, const TaxSearchQuery& query);
Response old_name_search(const TaxonomyContext& ctx, const TaxSearchQuery& query);
Response subspecies_search(const TaxonomyContext& ctx, const TaxSearchQuery& query);

void register_routes(Router& router, const TaxonomyContext& ctx);

}  // namespace quillo_tauri::server::taxonomy_search
