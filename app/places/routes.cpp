/*
 * Serves the geography data behind the map and the place picker: the country list, two compiled-in
 * outlines and a place search. The reply builders are separate from the route setup and return
 * plain JSON, so they can be called without a request. A missing geo index or taxonomy database
 * shortens a reply but does not fail it: lists come back empty, or country names as null.
 */
#include "app/places/routes.h"

#include <map>
#include <mutex>
#include <string>

#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/places/bundled_tables.h"
#include "core/places/country_index.h"
#include "core/support/float_cast.h"

namespace quillo_tauri::server::places {

namespace geo = quillo_core::geo;
namespace ex = extract;
using nlohmann::json;
using quillo_core::float_cast::shortest_double;

// Accepts a null index and then returns an empty list.
json countries_reply(const geo::GeoIndex* index) {
    json list = json::array();
    if (index) {
        for (const auto& c : index->countries()) {
            // A country without a point is still listed, but lacks the "lat" and "lon" keys, so
            // readers must not count on them.
            if (auto p = index->resolve_country(c.code))
                list.push_back({{"code", c.code}, {"lat", p->lat}, {"lon", p->lon}, {"name", c.name}});
            else
                list.push_back({{"code", c.code}, {"name", c.name}});
        }
    }
    return {{"countries", std::move(list)}};
}

// Clamps to 1..20: no value gives 8, 0 gives 1 and 500 gives 20. Comparing before the cast keeps
// huge unsigned values from turning negative.
std::int64_t search_limit(std::optional<std::uint64_t> given) {
    const std::uint64_t n = given.value_or(8);
    if (n == 0) return 1;
    if (n > 20) return 20;
    return static_cast<std::int64_t>(n);
}

json places_reply(const PlacesContext& ctx, std::string_view q, std::int64_t limit) {
    std::vector<geo::City> found;
    if (ctx.taxonomy) {
        // Held for the search alone; the results are moved out and the reply is built after the
        // mutex is released.
        std::lock_guard lock(ctx.taxonomy->mu);
        if (ctx.taxonomy->db) {
            // A failed search is an empty list: the picker just shows nothing.
            if (auto r = ctx.taxonomy->db->search_places(q, limit)) found = std::move(*r);
        }
    }
    // Maps country codes to names, built once per request so that each hit needs only a lookup.
    std::map<std::string, std::string, std::less<>> names;
    if (ctx.geo_index)
        for (auto& c : ctx.geo_index->countries()) names.emplace(std::move(c.code), std::move(c.name));
    json list = json::array();
    for (const auto& p : found) {
        auto it = names.find(p.country_code);
        // The float nearest to 48.1 would print as 48.099998474121094 if simply widened to double;
        // the shortest form sends 48.1. A country code missing from the index gives a null
        // country, and the hit is kept.
        list.push_back({{"name", p.name},
                        {"cc", p.country_code},
                        {"country", it == names.end() ? json(nullptr) : json(it->second)},
                        // Stored as REAL: written as the float's own text.
                        {"lat", shortest_double(static_cast<float>(p.lat))},
                        {"lon", shortest_double(static_cast<float>(p.lon))},
                        {"population", p.population}});
    }
    return {{"places", std::move(list)}};
}

namespace {

// The compiled-in text goes out as it is stored, never parsed.
Response geojson_reply(std::string_view text, std::string content_type) {
    Response r;
    r.body.assign(text);
    r.set_header("Content-Type", std::move(content_type));
    return r;
}

}  // namespace

void register_routes(Router& router, const PlacesContext& ctx) {
    auto& pool = *ctx.blocking;
    router.get("/geo/countries",
               blocking_handler(pool, [ctx](Request&) { return Response::json(countries_reply(ctx.geo_index.get())); }),
               RouteOptions().light());
    // Needs no context, since the outline is part of the program; the same holds for the next
    // route.
    router.get("/geo/land",
               blocking_handler(pool, [](Request&) {
                   return geojson_reply(geo::land_outline_geojson(), "application/json");
               }),
               RouteOptions().on_io_thread());
    router.get("/geo/outlines",
               blocking_handler(pool, [](Request&) {
                   auto r = geojson_reply(geo::ne_110m_admin_0_countries(), "application/geo+json");
                   // 31536000 seconds are 365 days. Clients may reuse their copy that long without
                   // asking again, so changed outlines under the same URL would reach them late.
                   r.set_header("Cache-Control", "public, max-age=31536000, immutable");
                   return r;
               }),
               RouteOptions().on_io_thread());
    router.get("/geo/places/search", blocking_handler(pool, [ctx](Request& req) {
                   auto q = ex::query_field<std::string>(req, "q");
                   if (!q) return q.error().response();
                   // Only a missing "q" is refused here; an empty one goes on to the search.
                   if (!*q)
                       return Response::text(400, "Failed to deserialize query string: missing field `q`");
                   auto limit = ex::query_field<std::uint64_t>(req, "limit");
                   if (!limit) return limit.error().response();
                   return Response::json(places_reply(ctx, **q, search_limit(*limit)));
               }),
               RouteOptions().light());
}

}  // namespace quillo_tauri::server::places
