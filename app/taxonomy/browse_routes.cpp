/*
 * Answers read-only taxonomy lookups, each run as a job on the blocking pool. A handler checks its
 * parameters first, then calls a function that locks the taxonomy slot, tests that a database is
 * loaded and builds the whole reply before unlocking. That one mutex makes lookups wait for each
 * other, so slow work added under it delays every route here. The test must stay under the lock,
 * as the database is reached through the slot.
 */
#include "app/taxonomy/browse_routes.h"

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "app/taxonomy/replies.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/chosen_names.h"
#include "core/keywords/naming.h"
#include "core/keywords/subject.h"
#include "core/text/text.h"

namespace quillo_tauri::server::taxonomy_browse {

namespace ex = extract;
namespace tx = quillo_core::taxonomy;
using nlohmann::json;

namespace {

constexpr std::string_view kArea = "taxonomy browsing";

json taxa_json(const std::vector<tx::Taxon>& taxa) {
    json list = json::array();
    for (const auto& t : taxa) list.push_back(tx::to_json(t));
    return list;
}

// Flattens the runs into one array of numbers, three per run: runs (10, 4, 3) and (11, 5, 1)
// become [10, 4, 3, 11, 5, 1]. The order of the three pushes is the format the client reads.
json runs_json(const std::vector<tx::RangeRun>& runs) {
    json cells = json::array();
    for (const auto& r : runs) {
        cells.push_back(r.lat);
        cells.push_back(r.lon_start);
        cells.push_back(r.cells);
    }
    return cells;
}

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// A list of taxa, or {"taxa": [], "error": ...} without a taxonomy.
template <class Lookup>
Response taxa_reply(const TaxonomyContext& ctx, Lookup&& lookup) {
    // Held while `lookup` runs and its result is turned into JSON, so a lookup passed in must not
    // lock the slot again.
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return Response::json(json{{"taxa", json::array()}, {"error", kTaxonomyNotLoaded}});
    auto taxa = lookup(*ctx.taxonomy->db);
    if (!taxa) return error_reply(500, taxa.error(), kArea);
    return Response::json(json{{"taxa", taxa_json(*taxa)}});
}

}  // namespace

Response children(const TaxonomyContext& ctx, std::int64_t id) {
    return taxa_reply(ctx, [id](tx::TaxonomyDb& db) { return db.children(id); });
}

Response ancestors(const TaxonomyContext& ctx, std::int64_t id) {
    return taxa_reply(ctx, [id](tx::TaxonomyDb& db) { return db.ancestors(id); });
}

Response profile(const TaxonomyContext& ctx, std::int64_t id) {
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return error_reply(503, std::string(kTaxonomyNotLoaded));
    auto p = ctx.taxonomy->db->taxon_profile(id);
    // Two layers are unwrapped: a failed result is a database error and gives 500, while a
    // successful but empty one means the id matched nothing and gives 404.
    if (!p) return error_reply(500, p.error(), kArea);
    if (!*p) return error_reply(404, "unknown taxon");
    return Response::json(tx::to_json(**p));
}

Response links(const TaxonomyContext& ctx, const std::string& name) {
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return Response::json(json{{"error", kTaxonomyNotLoaded}});
    auto l = ctx.taxonomy->db->external_links(name);
    if (!l) return error_reply(500, l.error(), kArea);
    return Response::json(tx::to_json(*l));
}

Response synonyms(const TaxonomyContext& ctx, std::string_view name) {
    // The cascade is read on a pooled reader and released before the
    // taxonomy is locked: the writer may be busy with a long write, and a
    // caller holding it would wait on itself.
    std::vector<std::string> cascade;
    {
        // Without naming settings the cascade starts from English.
        const std::string primary = ctx.naming ? ctx.naming->name_language.get() : std::string("en");
        auto reader = ctx.read_pool->lock();
        cascade = quillo_core::keywords::name_cascade_on(*reader, primary);
    }
    // cascade.front() is read below, so the list must never be empty.
    if (cascade.empty()) cascade.emplace_back("en");

    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return Response::json(json{{"common", nullptr}, {"synonyms", json::array()}});
    auto& db = *ctx.taxonomy->db;
    // Both lookups use this reduced name, and the map of common names is searched by it too, so
    // the raw label must not be passed in its place.
    const std::string scientific = tx::binomial_of_label(name);
    std::optional<std::string> common;
    // A failed name lookup only leaves the common name out.
    const std::string one[] = {scientific};
    if (auto names = db.common_names(one, cascade.front())) {
        if (auto it = names->find(scientific); it != names->end()) common = it->second;
    }
    // `common` may be empty here, either because the species has no name in the first language or
    // because the lookup failed; the synonyms are still listed, and "common" is then null.
    auto list = quillo_core::keywords::synonyms_for(db, scientific, cascade, common);
    return Response::json(json{{"common", text_or_null(common)}, {"synonyms", list}});
}

Response range(const TaxonomyContext& ctx, const RangeQuery& q) {
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return Response::json(json{{"cells", json::array()}, {"error", kTaxonomyNotLoaded}});
    auto& db = *ctx.taxonomy->db;

    // A form made only of spaces trims to nothing and is treated as absent, so the ids are used.
    const std::string_view form = q.form ? tx::trim_unicode(*q.form) : std::string_view();
    if (!form.empty()) {
        // Once a form is given there is no falling back to the ids: a form without runs answers
        // with empty cells, and a failed lookup with 500. "runs" is the number of runs, a third of
        // the length of "cells".
        auto runs = db.form_range(form);
        if (!runs) return error_reply(500, runs.error(), kArea);
        return Response::json(json{{"cells", runs_json(*runs)},
                                   {"runs", runs->size()},
                                   {"quality", nullptr},
                                   {"note", nullptr},
                                   {"source", "gbif_subspecies"}});
    }

    std::optional<std::int64_t> node = q.node_id;
    // The catalog id is looked up only when no node id came, so a request with both never depends
    // on the catalog mapping.
    if (!node && q.catalog_id) {
        // A catalog id that maps to no node, or whose lookup fails, draws nothing.
        if (auto found = db.node_id_for_catalog(*q.catalog_id)) node = *found;
    }
    // Having nothing to draw is a normal answer, so it has no "error" key, unlike the reply
    // without a taxonomy.
    if (!node) return Response::json(json{{"cells", json::array()}});

    auto runs = db.geo_range(*node);
    if (!runs) return error_reply(500, runs.error(), kArea);
    std::optional<tx::RangeQuality> quality;
    // Quality is an extra: if its lookup fails or finds nothing, the range is still sent, with
    // "quality", "note" and "source" null.
    if (auto found = db.geo_range_quality(*node)) quality = *found;
    return Response::json(json{{"cells", runs_json(*runs)},
                               {"runs", runs->size()},
                               {"quality", quality ? json(quality->quality) : json(nullptr)},
                               {"note", quality ? text_or_null(quality->note) : json(nullptr)},
                               {"source", quality ? text_or_null(quality->source) : json(nullptr)}});
}

void register_routes(Router& router, const TaxonomyContext& ctx) {
    auto& pool = *ctx.blocking;
    // Wraps a function taking an id into a handler. An id that does not parse is answered with the
    // extractor's error, before the taxonomy is locked. Each handler keeps its own copy of the
    // context.
    auto by_id = [&pool, ctx](Response (*fn)(const TaxonomyContext&, std::int64_t)) {
        return blocking_handler(pool, [ctx, fn](Request& req) {
            auto id = ex::path_param<std::int64_t>(req, "id");
            if (!id) return id.error().response();
            return fn(ctx, *id);
        });
    };
    router.get("/taxonomy/{id}/children", by_id(&children));
    router.get("/taxonomy/{id}/ancestors", by_id(&ancestors));
    router.get("/taxonomy/{id}/profile", by_id(&profile));
    router.get("/taxonomy/links", blocking_handler(pool, [ctx](Request& req) {
                   auto name = ex::query_field<std::string>(req, "name");
                   if (!name) return name.error().response();
                   // A missing name is looked up as an empty string here, whereas the synonyms
                   // route refuses it with a 400.
                   return links(ctx, name->value_or(std::string()));
               }));
    router.get("/taxonomy/synonyms", blocking_handler(pool, [ctx](Request& req) {
                   auto name = ex::query_field<std::string>(req, "name");
                   // Two checks: the first catches a query that could not be read, the second one
                   // that was read but has no name. An empty "name=" is not missing and passes
                   // both.
                   if (!name) return name.error().response();
                   if (!*name) return Response::text(400, "Failed to deserialize query string: missing field `name`");
                   return synonyms(ctx, **name);
               }));
    // All three parameters are parsed before any is used, so a malformed catalogId fails the
    // request even when a form or node id would have won. Absent ones stay empty, and range()
    // settles which one counts.
    router.get("/taxonomy/range", blocking_handler(pool, [ctx](Request& req) {
                   RangeQuery q;
                   auto catalog = ex::query_field<std::int64_t>(req, "catalogId");
                   if (!catalog) return catalog.error().response();
                   auto node = ex::query_field<std::int64_t>(req, "nodeId");
                   if (!node) return node.error().response();
                   auto form = ex::query_field<std::string>(req, "form");
                   if (!form) return form.error().response();
                   q.catalog_id = *catalog;
                   q.node_id = *node;
                   q.form = std::move(*form);
                   return range(ctx, q);
               }));
}

}  // namespace quillo_tauri::server::taxonomy_browse
