// The taxonomy browsing routes: a taxon's children and ancestors, its
// profile, its pages on the naturalist sites, its synonyms in the user's
// name languages and its distribution range (or that of one regional form).
//
// Every lookup runs holding the taxonomy slot's lock until its answer is
// built; nothing is written or cached. Without a taxonomy the profile
// answers 503 and the other routes 200 with their empty forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/http/http.h"
#include "app/http/router.h"
#include "app/taxonomy/taxonomy_context.h"

namespace quillo_tauri::server::taxonomy_browse {

// {"taxa": [...]}: the node's children by scientific name.
Response children(const TaxonomyContext& ctx, std::int64_t id);
// {"taxa": [...]}: the lineage from the root down to the node itself.
Response ancestors(const TaxonomyContext& ctx, std::int64_t id);
// The profile object; 404 "unknown taxon" for an id that is no node.
Response profile(const TaxonomyContext& ctx, std::int64_t id);
// The links object of the species with exactly that scientific name.
Response links(const TaxonomyContext& ctx, const std::string& name);
// {"common", "synonyms"} of the scientific part of `name` (a classifier
// label's text before "("), in the user's name-language cascade.
Response synonyms(const TaxonomyContext& ctx, std::string_view name);

struct RangeQuery {
    std::optional<std::int64_t> catalog_id;
    std::optional<std::int64_t> node_id;
    std::optional<std::string> form;
};
// {"cells": flat (row, first column, count) triples, "runs", "quality",
// "note", "source"}. A form that is not blank wins over a node id, which
// wins over a catalog id; with none of them usable, {"cells": []}.
Response range(const TaxonomyContext& ctx, const RangeQuery& q);

void register_routes(Router& router, const TaxonomyContext& ctx);

}  // namespace quillo_tauri::server::taxonomy_browse
