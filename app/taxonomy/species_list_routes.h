// The species-list routes: list, read, create, update, delete and activate
// the user's lists, and propose a list for a map rectangle from GBIF
// occurrence counts or, failing that, from the taxonomy's range cells.
//
// The list routes hold the writer for all their work, reads included; the
// generation never writes and holds the taxonomy only around its own
// lookups, never across a GBIF request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/http/http.h"
#include "app/http/router.h"
#include "app/taxonomy/gbif.h"
#include "app/taxonomy/taxonomy_context.h"
#include "core/species_lists/species_lists.h"
#include "core/support/error.h"

namespace quillo_tauri::server::species_list_routes {

struct ListBody {
    std::optional<std::string> name;
    std::optional<std::string> origin;
    std::optional<quillo_core::species_lists::Area> area;
    std::optional<std::vector<quillo_core::species_lists::ListItem>> items;
};
quillo_core::Result<ListBody> decode_list_body(const nlohmann::json& body);

struct GenerateBody {
    quillo_core::species_lists::Area area;
    bool offline = false;
};
quillo_core::Result<GenerateBody> decode_generate_body(const nlohmann::json& body);

// {"lists": [...], "activeId": id or null}.
Response list_all(const TaxonomyContext& ctx);
// {"id": the new list's id}.
Response create(const TaxonomyContext& ctx, const ListBody& body);
Response get_one(const TaxonomyContext& ctx, std::int64_t id);
// The name and the items when given; origin and area never change.
Response update(const TaxonomyContext& ctx, std::int64_t id, const ListBody& body);
Response remove(const TaxonomyContext& ctx, std::int64_t id);
// Activates the list, or clears the active list without an id:
// {"activeId": ...}.
Response set_active(const TaxonomyContext& ctx, std::optional<std::int64_t> id);
// Where the generator asks GBIF, and how long a whole generation may wait
// for it.
struct GbifEndpoint {
    std::string base;  // species_lists::gbif_api_base unless a test points it elsewhere
    std::chrono::milliseconds timeout = gbif::kTimeout;
};

// {"source": "gbif", "proposals", "gbifSpecies", "unmatched", "truncated"}
// from GBIF, or {"source": "local", "proposals", "gbifError"} when GBIF is
// not asked ("offline") or fails.
Response generate(const TaxonomyContext& ctx, const GenerateBody& body, const GbifEndpoint& gbif);

void register_routes(Router& router, const TaxonomyContext& ctx, GbifEndpoint gbif);

}  // namespace quillo_tauri::server::species_list_routes
