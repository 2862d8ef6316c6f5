/*
 * Answers the GET routes for the list of collections, the shots of one collection and one species
 * within it. Each handler copies what it needs out of the request and hands run_read a callback,
 * which runs on the blocking pool with a pooled connection and a read permit of the removal gate.
 * The callback queries through the core functions and returns the response that run_read sends.
 * Shots are rendered while the species numbers are locked, so that they can carry them.
 */
#include "app/browse/collection_routes.h"

#include <cmath>

#include <fmt/format.h>

#include "app/browse/shot_json.h"
#include "app/review/species_numbers.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/gates.h"
#include "core/browse/collection_species.h"
#include "core/browse/collections.h"

namespace quillo_tauri::server::browse {

namespace br = quillo_core::browse;
using nlohmann::json;

namespace {

// The collection tables change only through a plug-in's sync, one
// transaction: a pooled reader sees a whole sync without holding every
// write of the program behind one query per collection.
void run_read(const BrowseContext& state, Responder res, std::string what,
              std::function<Response(quillo_core::db::Connection&)> fn) {
    // The job owns copies of the context, the responder and the callback, because the handler's
    // locals may be gone by the time it runs.
    state.blocking->spawn(res, [state, res, what = std::move(what), fn = std::move(fn)] {
        try {
            // Taken before the reader and so given back after it, since locals are destroyed in
            // reverse order. Both are held while the callback runs and the response is sent.
            auto permit = state.gates->removal_gate.read();
            auto reader = state.read_pool->lock();
            res.send(fn(*reader));
        } catch (const std::exception& ex) {
            // Only thrown errors arrive here; a failed query comes back as a value, and the
            // callbacks turn that into their own 500.
            res.send(Response::json({{"error", fmt::format("{} failed: {}", what, ex.what())}}, 500));
        }
    });
}

// Returns a reference to one function-local static, so the setter and the handlers work on the
// same hook. While it is empty, the species route skips the call.
std::function<void(std::size_t)>& listing_hook() {
    static std::function<void(std::size_t)> hook;
    return hook;
}

// Locks the species numbers once for the whole list, so all shots of one answer are numbered from
// the same map.
json shots_json(const BrowseContext& state, const std::vector<br::ShotRow>& shots) {
    json out = json::array();
    auto numbers = state.species_numbers->lock(*state.species);
    for (const auto& s : shots) out.push_back(shot_json(state.thumbnails_dir, numbers.map(), s, false));
    return out;
}

}  // namespace

void set_collections_listing_hook_for_tests(std::function<void(std::size_t)> hook) { listing_hook() = std::move(hook); }

void handle_collections(const BrowseContext& state, Request& req, Responder res) {
    std::optional<std::string> catalog;
    // An empty "catalog=" is treated as if the parameter were absent: both pass nullopt to the
    // listing.
    if (auto c = req.query_value("catalog"); c && !c->empty()) catalog = std::string(*c);
    run_read(state, res, "collections", [catalog](quillo_core::db::Connection& conn) {
        auto got = br::list_collections(conn, catalog, listing_hook());
        if (!got) return Response::json({{"error", got.error().to_string()}}, 500);
        json list = json::array();
        for (const auto& c : *got) list.push_back(br::collection_row_json(c));
        // Counted before the list is moved into the response, because a moved-from json value no
        // longer holds the rows.
        const std::size_t count = list.size();
        return Response::json({{"collections", std::move(list)}, {"count", count}});
    });
}

void handle_collection_shots(const BrowseContext& state, Request& req, Responder res) {
    // Copied into a string the callback can capture, since it must not reach back into the request
    // from the pool.
    std::string id(req.param("id"));
    run_read(state, res, "collection shots", [state, id](quillo_core::db::Connection& conn) {
        auto got = br::collection_shots(conn, id);
        if (!got) return Response::json({{"error", got.error().to_string()}}, 500);
        json shots = shots_json(state, *got);
        const std::size_t count = shots.size();
        return Response::json({{"shots", std::move(shots)}, {"count", count}});
    });
}

void handle_collection_species(const BrowseContext& state, Request& req, Responder res) {
    std::string id(req.param("id"));
    std::string name(req.param("name"));
    run_read(state, res, "collection species", [state, id, name](quillo_core::db::Connection& conn) {
        auto got = br::species_entry(conn, id, name, [] {
            if (const auto& hook = listing_hook()) hook(1);
        });
        // The result has two layers: an error means the query failed and gives 500, while a
        // successful but empty optional means the species is not there and gives 404.
        if (!got) return Response::json({{"error", got.error().to_string()}}, 500);
        if (!*got) return Response::json({{"error", "species not found in collection"}}, 404);
        const br::SpeciesEntry& e = **got;
        json dex = nullptr;
        json sightings = json::array();
        {
            // The number and the sightings are read under one lock, which the inner block releases
            // before the response is put together. The loop renders the shots itself because
            // shots_json would lock the numbers a second time. A scientific name without an entry
            // leaves dexNum null.
            auto numbers = state.species_numbers->lock(*state.species);
            if (auto it = numbers.map().find(e.sci); it != numbers.map().end()) dex = it->second;
            for (const auto& s : e.sightings)
                sightings.push_back(shot_json(state.thumbnails_dir, numbers.map(), s, false));
        }
        auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
        // JSON has no NaN or infinity, so a best confidence that is not finite is sent as null, as
        // are absent first and last dates.
        return Response::json({{"dexNum", std::move(dex)},
                               {"group", e.group},
                               {"name", e.name},
                               {"sci", e.sci},
                               {"captures", e.captures},
                               {"places", e.places},
                               {"bestConf", std::isfinite(e.best_confidence) ? json(e.best_confidence) : json(nullptr)},
                               {"firstSeen", opt(e.first_seen)},
                               {"lastSeen", opt(e.last_seen)},
                               {"sightings", std::move(sightings)}});
    });
}

// Each route captures its own copy of the context, whose shared pointers keep the pools and gates
// alive as long as the route exists.
void register_collection_routes(Router& router, const BrowseContext& state) {
    router.get("/collections", [state](Request& req, Responder res) { handle_collections(state, req, res); });
    router.get("/collection/{id}/shots",
               [state](Request& req, Responder res) { handle_collection_shots(state, req, res); });
    router.get("/collection/{id}/species/{name}",
               [state](Request& req, Responder res) { handle_collection_species(state, req, res); });
}

}  // namespace quillo_tauri::server::browse
