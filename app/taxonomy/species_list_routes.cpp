/*
 * Serves the stored species lists and proposes new ones for a map rectangle. Requests with a body
 * are decoded first and then run on the blocking pool through json_work; the others go there
 * directly. The list functions take the writer and turn the store's answer into a reply: an error
 * becomes a 400 or 500, a list that was not found a 404. The generation alternates between GBIF
 * requests made without a lock and short holds of the taxonomy's mutex, and turns to the
 * taxonomy's own data when GBIF gives no answer.
 */
#include "app/taxonomy/species_list_routes.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/http/extract.h"
#include "app/runtime/blocking_pool.h"
#include "app/taxonomy/gbif.h"
#include "app/taxonomy/replies.h"
#include "app/taxonomy/species_lists.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/species_lists/proposals.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::species_list_routes {

namespace ex = extract;
namespace sl = quillo_core::species_lists;
using nlohmann::json;
using quillo_core::fail;
using quillo_core::Result;

namespace {

constexpr std::string_view kNoSuchList = "no such list";

json id_or_null(const std::optional<std::int64_t>& id) { return id ? json(*id) : json(nullptr); }

json proposals_json(const std::vector<sl::Proposal>& proposals) {
    json list = json::array();
    for (const auto& p : proposals) list.push_back(sl::to_json(p));
    return list;
}

// The validation message alone ("area out of range", "empty or inverted
// area"), for a 400.
Response area_refusal(const quillo_core::Error& e) { return species_list_error(400, e.message()); }

}  // namespace

// Serves both create and update, so a missing field is left unset rather than filled in: create
// puts its defaults there, update leaves the stored value alone. The area is only parsed here;
// create checks it with Area::validated.
Result<ListBody> decode_list_body(const json& body) {
    ListBody b;
    b.name = TRY(ex::optional_field<std::string>(body, "name"));
    b.origin = TRY(ex::optional_field<std::string>(body, "origin"));
    if (auto area = body.find("area"); area != body.end() && !area->is_null())
        b.area = TRY_CTX("area", sl::area_from_json(*area));
    // A null counts as missing, but an empty array is kept as a list with no items, so an update
    // can tell "leave the items" from "no items". One item that does not parse refuses the whole
    // body.
    if (auto items = body.find("items"); items != body.end() && !items->is_null()) {
        if (!items->is_array()) return fail("items: invalid type: {}, expected a sequence", ex::detail::json_kind(*items));
        std::vector<sl::ListItem> list;
        list.reserve(items->size());
        for (const auto& item : *items) list.push_back(TRY_CTX("items", sl::list_item_from_json(item)));
        b.items = std::move(list);
    }
    return b;
}

Result<GenerateBody> decode_generate_body(const json& body) {
    GenerateBody b;
    // The area is required here, unlike in a list body; a missing "offline" means GBIF is asked.
    auto area = TRY(ex::field<json>(body, "area"));
    b.area = TRY_CTX("area", sl::area_from_json(area));
    b.offline = TRY(ex::optional_field<bool>(body, "offline")).value_or(false);
    return b;
}

Response list_all(const TaxonomyContext& ctx) {
    // Both reads happen under one hold of the writer, so a change made through it cannot fall
    // between them and leave activeId out of step with the lists.
    auto w = ctx.writer->lock();
    auto lists = sl::list_lists(*w);
    if (!lists) return species_list_error(500, lists.error());
    const auto active = sl::active_list_id(*w);
    json out = json::array();
    for (const auto& s : *lists) out.push_back(sl::to_json(s));
    return Response::json(json{{"lists", std::move(out)}, {"activeId", id_or_null(active)}});
}

Response create(const TaxonomyContext& ctx, const ListBody& body) {
    std::optional<sl::Area> area;
    // Checked before the writer is taken, so a refused area never waits for it.
    if (body.area) {
        auto valid = sl::Area::validated(*body.area);
        if (!valid) return area_refusal(valid.error());
        area = *valid;
    }
    // Const like the body's items, so the conditional below yields a reference and the items are
    // not copied.
    const std::vector<sl::ListItem> none;
    auto w = ctx.writer->lock();
    // A missing name goes on as an empty string, and create_list decides whether to take it.
    auto id = sl::create_list(*w, body.name.value_or(""), body.items ? *body.items : none,
                              body.origin.value_or("manual"), area);
    if (!id) return species_list_error(400, id.error());
    return Response::json(json{{"id", *id}});
}

Response get_one(const TaxonomyContext& ctx, std::int64_t id) {
    auto w = ctx.writer->lock();
    auto list = sl::get_list(*w, id);
    // Two levels are told apart: a failed read is a 500, a read that worked but found no such list
    // is a 404.
    if (!list) return species_list_error(500, list.error());
    if (!*list) return species_list_error(404, std::string(kNoSuchList));
    return Response::json(sl::to_json(**list));
}

Response update(const TaxonomyContext& ctx, std::int64_t id, const ListBody& body) {
    auto w = ctx.writer->lock();
    // Only the name and the items are passed on. A body that also carries an origin or an area is
    // accepted, and those two have no effect.
    auto found = sl::update_list(*w, id, body.name, body.items);
    if (!found) return species_list_error(400, found.error());
    if (!*found) return species_list_error(404, std::string(kNoSuchList));
    return Response::json(json{{"ok", true}});
}

Response remove(const TaxonomyContext& ctx, std::int64_t id) {
    auto w = ctx.writer->lock();
    auto found = sl::delete_list(*w, id);
    if (!found) return species_list_error(500, found.error());
    if (!*found) return species_list_error(404, std::string(kNoSuchList));
    return Response::json(json{{"ok", true}});
}

Response set_active(const TaxonomyContext& ctx, std::optional<std::int64_t> id) {
    auto w = ctx.writer->lock();
    auto found = sl::set_active(*w, id);
    if (!found) return species_list_error(500, found.error());
    if (!*found) return species_list_error(404, std::string(kNoSuchList));
    // The id is read back from the store under the same lock instead of echoing the request, so
    // the reply shows what is really active, or null after clearing.
    return Response::json(json{{"activeId", id_or_null(sl::active_list_id(*w))}});
}

// Runs in up to four steps: ask GBIF for the species in the area, map its keys through the
// taxonomy, ask GBIF for the names of keys left over, and map those names. If the first step is
// skipped or fails, the taxonomy alone makes the proposals.
Response generate(const TaxonomyContext& ctx, const GenerateBody& body, const GbifEndpoint& gbif_at) {
    auto area = sl::Area::validated(body.area);
    if (!area) return area_refusal(area.error());
    // One bound for the whole generation: the facet request and every name
    // look-up after it.
    const auto deadline = std::chrono::steady_clock::now() + gbif_at.timeout;

    // From here on, pairs being set means that GBIF answered. The error stays unset for an offline
    // request, so a null gbifError in a local reply tells "not asked" from "failed". The client is
    // declared out here because the name look-ups use it again.
    std::optional<std::string> gbif_error;
    std::optional<std::vector<sl::FacetPair>> pairs;
    std::optional<HttpClient> client;
    if (!body.offline) {
        auto built = gbif::gbif_client(gbif_at.base);
        if (!built) {
            gbif_error = built.error().message();
        } else {
            client = std::move(*built);
            // No lock is held here, so a slow answer does not block users of the taxonomy.
            auto found = gbif::gbif_species_in_area(*client, *area, deadline);
            if (found)
                pairs = std::move(*found);
            else
                gbif_error = found.error().message();
        }
    }

    // Tests whether there was an answer, not whether it holds anything: an area for which GBIF
    // reports no species stays on the GBIF path and does not fall back.
    if (!pairs) {
        std::lock_guard lock(ctx.taxonomy->mu);
        if (!ctx.taxonomy->db) return species_list_error(503, std::string(kTaxonomyNotLoaded));
        auto local = ctx.taxonomy->db->species_list_proposals_in_area(*area);
        if (!local) return species_list_error(500, local.error());
        return Response::json(json{{"source", "local"},
                                   {"proposals", proposals_json(*local)},
                                   {"gbifError", gbif_error ? json(*gbif_error) : json(nullptr)}});
    }

    std::vector<sl::Proposal> proposals;
    std::vector<sl::FacetPair> unmatched;
    {
        // The block ends this hold before the name requests below go out to the network.
        std::lock_guard lock(ctx.taxonomy->mu);
        if (!ctx.taxonomy->db) return species_list_error(503, std::string(kTaxonomyNotLoaded));
        auto mapped = ctx.taxonomy->db->species_list_proposals_for_gbif(*pairs);
        if (!mapped) {
            // The interface shows why the keys could not be mapped, so the
            // reply keeps the error's own text.
            const auto& e = mapped.error();
            // The log gets the whole chain of causes, the reply only the outermost context, or the
            // message if there is none.
            quillo_core::applog::durable("species lists: GBIF keys not mapped: " + e.to_string());
            return species_list_error(503, e.contexts().empty() ? e.message() : e.contexts().back());
        }
        proposals = std::move(mapped->first);
        unmatched = std::move(mapped->second);
    }

    // Only the first keys the taxonomy does not know are asked by name; the
    // others stay unmatched.
    const auto asked = std::span(unmatched).first(std::min(unmatched.size(), gbif::kMaxNameLookups));
    // The client is set whenever pairs is, so it can be dereferenced here. The deadline is the one
    // the first request has already used part of.
    const auto names = gbif::gbif_names(*client, asked, deadline);

    std::vector<sl::Proposal> by_name;
    if (!names.empty()) {
        std::lock_guard lock(ctx.taxonomy->mu);
        // The lock was released in between, so the handle is tested again. If it is gone, the keys
        // simply stay unmatched and the proposals made so far are still returned.
        if (ctx.taxonomy->db) by_name = ctx.taxonomy->db->species_list_proposals_by_names(names);
    }
    // The sizes are unsigned, so the comparison keeps the difference from wrapping: 5 unmatched
    // keys and 3 proposals by name leave 2, while 3 and 4 give 0.
    const std::size_t still_unmatched = unmatched.size() > by_name.size() ? unmatched.size() - by_name.size() : 0;
    proposals.insert(proposals.end(), by_name.begin(), by_name.end());
    // Proposals from keys and from names are merged as one set. gbifSpecies counts what GBIF
    // returned before any mapping, and truncated turns true as soon as that count reaches the
    // facet limit, so an exact fit reports it too.
    return Response::json(json{{"source", "gbif"},
                               {"proposals", proposals_json(sl::merge_proposals(std::move(proposals)))},
                               {"gbifSpecies", pairs->size()},
                               {"unmatched", still_unmatched},
                               {"truncated", pairs->size() >= sl::kGbifFacetLimit}});
}

namespace {

// A JSON-body route whose work runs in its lane of the blocking pool.
template <class T, class Decode, class Fn>
Handler json_work(BlockingPool& pool, Decode decode, Fn fn) {
    return ex::with_json<T>(std::move(decode), [&pool, fn](Request& req, T body, Responder res) {
        // The work may run after this callback has returned, so the body moves into shared
        // ownership and lives as long as the handler that reads it. The pool is held by reference
        // and must outlive the routes.
        auto shared = std::make_shared<T>(std::move(body));
        blocking_handler(pool, [fn, shared](Request& r) { return fn(r, *shared); })(req, std::move(res));
    });
}

Result<std::optional<std::int64_t>> decode_active_body(const json& body) {
    // A body without an id decodes to an empty optional, which set_active takes as the order to
    // clear the active list.
    return ex::optional_field<std::int64_t>(body, "id");
}

}  // namespace

void register_routes(Router& router, const TaxonomyContext& ctx, GbifEndpoint gbif_at) {
    auto& pool = *ctx.blocking;
    // Reads the id from the path and calls the function only if it parses; otherwise the
    // extractor's own error is the reply.
    auto with_id = [](const TaxonomyContext& c, Request& req, auto&& fn) {
        auto id = ex::path_param<std::int64_t>(req, "id");
        if (!id) return id.error().response();
        return fn(c, *id);
    };
    router.get("/species-lists", blocking_handler(pool, [ctx](Request&) { return list_all(ctx); }));
    router.post("/species-lists",
                json_work<ListBody>(pool, decode_list_body,
                                    [ctx](Request&, const ListBody& body) { return create(ctx, body); }),
                RouteOptions().json());
    router.get("/species-lists/{id}", blocking_handler(pool, [ctx, with_id](Request& req) {
                   return with_id(ctx, req, [](const TaxonomyContext& c, std::int64_t id) { return get_one(c, id); });
               }));
    router.put("/species-lists/{id}",
               json_work<ListBody>(pool, decode_list_body, [ctx](Request& req, const ListBody& body) {
                   // The id is read only after the body has been decoded, so when both are bad the
                   // body's error is the one reported.
                   auto id = ex::path_param<std::int64_t>(req, "id");
                   if (!id) return id.error().response();
                   return update(ctx, *id, body);
               }),
               RouteOptions().json());
    router.del("/species-lists/{id}", blocking_handler(pool, [ctx, with_id](Request& req) {
                   return with_id(ctx, req, [](const TaxonomyContext& c, std::int64_t id) { return remove(c, id); });
               }));
    // This path also has the shape of /species-lists/{id}, but that pattern is registered for GET,
    // PUT and DELETE only, so a POST to "active" is not taken for an id.
    router.post("/species-lists/active",
                json_work<std::optional<std::int64_t>>(
                    pool, decode_active_body,
                    [ctx](Request&, const std::optional<std::int64_t>& id) { return set_active(ctx, id); }),
                RouteOptions().json());
    router.post("/species-lists/generate",
                json_work<GenerateBody>(pool, decode_generate_body,
                                        [ctx, gbif_at = std::move(gbif_at)](Request&, const GenerateBody& body) {
                                            return generate(ctx, body, gbif_at);
                                        }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::species_list_routes
