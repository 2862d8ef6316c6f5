/*
 * Builds the preview of a species' keywords from the current naming settings and the open
 * taxonomy, and gathers the keyword routes of this folder's other parts under one registration
 * call.
 */
#include "app/keywords/routes.h"

#include "app/keywords/keyword_check.h"
#include "app/keywords/pending_flush.h"
#include "app/keywords/keyword_rewrite.h"
#include "app/runtime/blocking_pool.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/lineage.h"

namespace quillo_tauri::server::keywords {

namespace kw = quillo_core::keywords;

// The reply starts with both lists empty, so without a taxonomy it keeps its full shape and the
// page needs no special case.
nlohmann::json keyword_sample(const KeywordsContext& ctx) {
    std::string spec = kw::keyword_lang(*ctx.naming);
    std::string root = ctx.naming->keyword_root_node.get();
    nlohmann::json out = {{"extended", nlohmann::json::array()},
                          {"simple", nlohmann::json::array()},
                          {"species", kSampleSpecies}};
    // Held to the end of the function, because `db` refers into the slot this mutex guards and
    // both lineages must come from the same taxonomy.
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return out;
    auto& db = *ctx.taxonomy->db;
    out["simple"] =
        kw::with_root(kw::lineage_from_taxonomy_detail(db, kSampleSpecies, spec, kw::KeywordDetail::Simple), root);
    out["extended"] =
        kw::with_root(kw::lineage_from_taxonomy_detail(db, kSampleSpecies, spec, kw::KeywordDetail::Full), root);
    return out;
}

void register_routes(Router& router, const KeywordsContext& ctx) {
    router.get("/keywords/sample",
               blocking_handler(*ctx.blocking, [ctx](Request&) { return Response::json(keyword_sample(ctx)); }));
    register_flush_route(router, ctx);
    keyword_rewrite::register_routes(router, ctx);
    keyword_check::register_routes(router, ctx);
}

}  // namespace quillo_tauri::server::keywords
