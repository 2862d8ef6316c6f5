/*
 * Serves facts drawn from the taxonomy: its overview, marine flags, catalogue sizes by family, and
 * the resolution of classifier candidates to species. Handlers run on the blocking pool and lock
 * the shared taxonomy handle around their look-ups. The overview and the catalogue sizes are
 * remembered under a key taken from the loaded taxonomy, so a changed key leads to a new
 * computation. Resolving candidates also draws on settings, the active species list and a place,
 * all read before the taxonomy is locked.
 */
#include "app/taxonomy/overview_routes.h"

#include <filesystem>

#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "app/taxonomy/replies.h"
#include "app/taxonomy/species_lists.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/migrations/settings.h"
#include "core/species_lists/species_lists.h"
#include "core/text/text.h"

namespace quillo_tauri::server::taxonomy_facts {

namespace ex = extract;
namespace tx = quillo_core::taxonomy;
namespace sl = quillo_core::species_lists;
namespace dm = quillo_core::database_migrations;
using nlohmann::json;
using quillo_core::Result;

namespace {
constexpr std::string_view kArea = "taxonomy facts";
}  // namespace

// Returns a copy made under the lock, so the caller can use it while another request replaces the
// entry.
std::optional<json> CatalogSizeMemo::get(std::string_view key) const {
    std::lock_guard lock(mu_);
    if (entry_ && entry_->first == key) return entry_->second;
    return std::nullopt;
}

// Holds a single entry: a new key pushes out the table of the old one. When two requests have
// counted the same table at once, the later put finds the key present and changes nothing.
void CatalogSizeMemo::put(std::string key, json value) {
    std::lock_guard lock(mu_);
    if (entry_ && entry_->first == key) return;
    entry_.emplace(std::move(key), std::move(value));
}

// Copies the path, hosts and key while the handle is locked, so that they all describe the same
// taxonomy even if the slot changes afterwards.
Response overview(const TaxonomyContext& ctx, tx::OverviewCache& cache) {
    std::filesystem::path path;
    std::string key;
    tx::SiteHosts hosts;
    {
        std::lock_guard lock(ctx.taxonomy->mu);
        if (!ctx.taxonomy->db) return error_reply(503, std::string(kTaxonomyNotLoaded));
        path = ctx.taxonomy->db->path();
        hosts = ctx.taxonomy->db->site_hosts();
        // The hosts are part of the key as well as an argument to the cache, so an overview made
        // with other hosts is not reused.
        key = tx::overview_cache_key(ctx.taxonomy->db->overview_key(), hosts);
    }
    // The shared handle is free again: the computation opens its own.
    auto o = cache.get(path, key, hosts);
    if (!o) return error_reply(500, o.error(), kArea);
    return Response::json(tx::to_json(*o));
}

std::vector<std::string> split_names(std::string_view names) {
    std::vector<std::string> out;
    while (true) {
        const auto comma = names.find(',');
        const auto item = tx::trim_unicode(names.substr(0, comma));
        // Blank pieces are dropped: "a, ,b" gives "a" and "b", and an empty text gives an empty
        // list.
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
    }
    return out;
}

Response marine(const TaxonomyContext& ctx, const std::vector<std::string>& names) {
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return Response::json(json{{"marine", json::object()}, {"error", kTaxonomyNotLoaded}});
    auto flags = ctx.taxonomy->db->marine_flags(names);
    if (!flags) return error_reply(500, flags.error(), kArea);
    json out = json::object();
    for (const auto& [name, flag] : *flags) out[name] = flag;
    return Response::json(json{{"marine", std::move(out)}});
}

// The key is read under the same lock as the counts, so the two belong to the same taxonomy. The
// result is stored after the lock is released.
Response catalog_size(const TaxonomyContext& ctx, CatalogSizeMemo& memo) {
    std::string key;
    std::map<std::string, std::int64_t> counts;
    {
        std::lock_guard lock(ctx.taxonomy->mu);
        if (!ctx.taxonomy->db) return Response::json(json::object());
        key = ctx.taxonomy->db->overview_key();
        // The memo's own mutex is taken inside the taxonomy's lock here, so code holding the
        // memo's mutex must not go on to lock the taxonomy.
        if (auto hit = memo.get(key)) return Response::json(*hit);
        // A failed count is an empty table, asked again next time.
        if (auto c = ctx.taxonomy->db->catalog_species_by_family()) counts = std::move(*c);
    }
    json out = json::object();
    for (const auto& [section, n] : counts) out[section] = n;
    if (!counts.empty()) memo.put(std::move(key), out);
    return Response::json(out);
}

// Only `candidates` is required, and each one needs both a catalogId and a confidence; a single
// bad element fails the whole body. The list keeps the order of the body.
Result<ResolveBody> decode_resolve_body(const json& body) {
    ResolveBody b;
    auto list = TRY(ex::field<json>(body, "candidates"));
    if (!list.is_array())
        return quillo_core::fail("candidates: invalid type: {}, expected a sequence", ex::detail::json_kind(list));
    for (const auto& c : list) {
        auto id = TRY_CTX("candidates", ex::field<std::int64_t>(c, "catalogId"));
        auto confidence = TRY_CTX("candidates", ex::field<float>(c, "confidence"));
        b.candidates.emplace_back(id, confidence);
    }
    b.lr_id = TRY(ex::optional_field<std::string>(body, "lrId"));
    b.lat = TRY(ex::optional_field<double>(body, "lat"));
    b.lon = TRY(ex::optional_field<double>(body, "lon"));
    b.breed = TRY(ex::optional_field<std::string>(body, "breed"));
    return b;
}

Response resolve_candidates(const TaxonomyContext& ctx, const ResolveBody& body, const PlaceOfImage& place_of_image) {
    // The writer is taken and released for each read, and the taxonomy is
    // locked only after the last release: the two are never held together.
    bool prior_on = false;
    {
        auto w = ctx.writer->lock();
        // A missing setting reads as "1", so the prior is on by default; any stored value other
        // than "1" turns it off.
        prior_on = dm::get_setting(*w, "geo_prior_enabled", "1") == "1";
    }
    std::optional<sl::ActiveList> active;
    {
        auto w = ctx.writer->lock();
        // A list that cannot be read counts as none.
        if (auto a = sl::active_list(*w)) active = std::move(*a);
    }
    // Stays empty when the prior is off, even if the body has coordinates. The candidates are then
    // resolved without a place, and the reply's "place" is null.
    std::optional<quillo_core::geo_prior::Place> place;
    if (prior_on) {
        // A photo's own place wins; its absence is not made up for by the
        // point in the body.
        if (body.lr_id)
            place = place_of_image ? place_of_image(*body.lr_id) : std::nullopt;
        else
            place = quillo_core::geo_prior::Place::make(body.lat, body.lon, std::nullopt);
    }

    // Held to the end of the function, so the slot stays locked while the reply is built. Nothing
    // below may take the writer.
    std::lock_guard lock(ctx.taxonomy->mu);
    if (!ctx.taxonomy->db) return Response::json(json{{"candidates", json::array()}, {"error", kTaxonomyNotLoaded}});
    auto resolved = ctx.taxonomy->db->resolve_candidates_for(body.candidates, place, body.breed);
    if (!resolved) return error_reply(500, resolved.error(), kArea);

    json list = candidates_with_species_list(*resolved, active);
    json species_list = active ? json{{"id", active->id}, {"name", active->name}, {"count", active->count}}
                               : json(nullptr);
    // The reply repeats the place that was actually used, so a client that sent coordinates along
    // with an lrId sees the photo's place or null, not its own point.
    json where = place ? json{{"lat", place->lat},
                              {"lon", place->lon},
                              {"accuracyM", place->accuracy_m ? json(*place->accuracy_m) : json(nullptr)},
                              {"ring", place->ring()}}
                       : json(nullptr);
    return Response::json(
        json{{"candidates", std::move(list)}, {"speciesList", std::move(species_list)}, {"place", std::move(where)}});
}

namespace {

// One element that is not a string fails the whole list: ["a", 3] is refused instead of being read
// as ["a"].
Result<std::vector<std::string>> decode_names_body(const json& body) {
    auto list = TRY(ex::field<json>(body, "names"));
    if (!list.is_array())
        return quillo_core::fail("names: invalid type: {}, expected a sequence", ex::detail::json_kind(list));
    std::vector<std::string> names;
    for (const auto& n : list) {
        if (!n.is_string())
            return quillo_core::fail("names: invalid type: {}, expected a string", ex::detail::json_kind(n));
        names.push_back(n.get<std::string>());
    }
    return names;
}

}  // namespace

// The cache, the memo and the place look-up are captured from `facts` by the handlers, because
// `facts` itself ends with this call. They carry state from one request to the next.
void register_routes(Router& router, const TaxonomyContext& ctx, FactsState facts) {
    auto& pool = *ctx.blocking;
    router.get("/taxonomy/overview", blocking_handler(pool, [ctx, cache = facts.overviews](Request&) {
                   return overview(ctx, *cache);
               }));
    router.get("/taxonomy/marine", blocking_handler(pool, [ctx](Request& req) {
                   auto names = ex::query_field<std::string>(req, "names");
                   if (!names) return names.error().response();
                   // A missing `names` is treated like an empty one and gives an empty list, not
                   // an error.
                   return marine(ctx, split_names(names->value_or(std::string())));
               }));
    router.post("/taxonomy/marine",
                ex::with_json<std::vector<std::string>>(
                    decode_names_body,
                    [&pool, ctx](Request& req, std::vector<std::string> names, Responder res) {
                        // The decoded names are moved into a shared pointer, so copies of the
                        // handler share one vector and it lives as long as the last of them.
                        auto shared = std::make_shared<std::vector<std::string>>(std::move(names));
                        blocking_handler(pool, [ctx, shared](Request&) { return marine(ctx, *shared); })(
                            req, std::move(res));
                    }),
                RouteOptions().json());
    router.get("/species-catalog-size", blocking_handler(pool, [ctx, memo = facts.catalog_sizes](Request&) {
                   return catalog_size(ctx, *memo);
               }));
    router.post("/taxonomy/resolve-candidates",
                ex::with_json<ResolveBody>(
                    decode_resolve_body,
                    [&pool, ctx, place_of = facts.place_of_image](Request& req, ResolveBody body, Responder res) {
                        // Shared for the same reason as the marine names: the body must still be
                        // there when the pool runs the handler.
                        auto shared = std::make_shared<ResolveBody>(std::move(body));
                        blocking_handler(pool, [ctx, shared, place_of](Request&) {
                            return resolve_candidates(ctx, *shared, place_of);
                        })(req, std::move(res));
                    }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::taxonomy_facts
