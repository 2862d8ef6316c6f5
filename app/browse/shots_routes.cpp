#include "app/browse/shots_routes.h"

#include <variant>

#include <fmt/format.h>

#include "app/browse/answer_cache.h"
#include "app/browse/shot_json.h"
#include "app/http/extract.h"
#include "app/review/species_numbers.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/gates.h"
#include "app/runtime/settings_mirrors.h"
#include "core/browse/browse_query.h"
#include "core/review/card_scope.h"
#include "core/review/collections/scope_sections.h"
#include "core/review/collections/species_key.h"
#include "core/text/text.h"

namespace quillo_tauri::server::browse {

namespace br = quillo_core::browse;
using nlohmann::json;

namespace {

// An "ids" parameter that names no photo at all.
bool ids_without_any(const br::Params& p) {
    auto it = p.find("ids");
    if (it == p.end()) return false;
    std::string_view rest = it->second;
    for (;;) {
        const std::size_t comma = rest.find(',');
        if (!quillo_core::taxonomy::trim_unicode(rest.substr(0, comma)).empty()) return false;
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}

bool stats_of(const br::Params& p) {
    auto it = p.find("stats");
    return it == p.end() || !(it->second == "false" || it->second == "0");
}

bool lean_of(const br::Params& p) {
    auto it = p.find("lean");
    return it != p.end() && (it->second == "1" || it->second == "true");
}

// Short id lists and narrowed browses answer fast: the interactive pool.
bool interactive(const br::BrowseFilter& f) {
    if (!f.ids.empty()) return f.ids.size() <= 8;
    return f.species || !f.classes.empty() || f.catalog || f.session || f.dir || f.country || f.place ||
           f.country_code || f.from || f.to || f.lens || f.camera || f.since_days || !f.families.empty() ||
           !f.scope_clause.empty() || !f.det_clause.empty();
}

// Both the card scope's bounds and the grid's own, as the database reads
// them: a bound it cannot read is the caller's mistake, not a failed query.
quillo_core::Result<> check_bounds(quillo_core::db::Connection& conn, const CardScope& scope,
                                   const br::BrowseFilter& f) {
    TRY(check_date_bounds(conn, scope));
    CardScope own;
    own.from = f.from;
    own.to = f.to;
    return check_date_bounds(conn, own);
}

// The keys of one ask: of its whole answer, and of its species count (the
// ask without the parameters that only order, cut or shape the page).
struct AskKeys {
    std::string answer;
    std::string species;
};

// The grid's answer read on a pooled reader; an error reply when it fails.
std::variant<br::BrowseAnswer, Response> read_answer(const BrowseContext& state, const br::Params& params,
                                                     br::BrowseFilter filter, bool stats,
                                                     std::optional<std::uint64_t> known_species) {
    auto& pool = interactive(filter) && state.interactive_pool ? *state.interactive_pool : *state.read_pool;
    auto reader = pool.lock();
    const CardScope scope = CardScope::from_params(params);
    if (auto ok = check_bounds(*reader, scope, filter); !ok) {
        if (ok.error().code() == "bad_date") return Response::json({{"error", "bad_date"}}, 400);
        return Response::json({{"error", ok.error().to_string()}}, 500);
    }
    if (!filter.families.empty()) {
        bool failed = false;
        filter.section_map =
            quillo_core::collections::scope_section_map(*reader, scope, filter.groups, *filter.threshold, &failed);
        if (failed) return Response::json({{"error", "the families filter could not be read"}}, 500);
    }
    auto got = br::browse_shots_and_species(*reader, filter, stats, known_species);
    if (!got) return Response::json({{"error", got.error().to_string()}}, 500);
    return std::move(*got);
}

// The answer kept for this generation when there is one, else read and
// kept. The shots are rendered on every ask: their thumbnail versions come
// from the files of the thumbnail cache and their numbers from the species
// model, neither of which moves the data generation.
Response answer(const BrowseContext& state, const br::Params& params, br::BrowseFilter filter, bool stats, bool lean,
                const AskKeys& keys) {
    auto permit = state.gates->removal_gate.read();
    const bool keep = state.answers && state.data_gen;
    const std::uint64_t generation = keep ? state.data_gen->generation() : 0;
    std::shared_ptr<const br::BrowseAnswer> got = keep ? state.answers->shots.get(keys.answer, generation) : nullptr;
    if (!got) {
        std::optional<std::uint64_t> known_species;
        if (keep && stats)
            if (auto n = state.answers->species.get(keys.species, generation)) known_species = *n;
        auto read = read_answer(state, params, std::move(filter), stats, known_species);
        if (auto* failed = std::get_if<Response>(&read)) return std::move(*failed);
        got = std::make_shared<const br::BrowseAnswer>(std::move(std::get<br::BrowseAnswer>(read)));
        if (keep) {
            state.answers->shots.put(keys.answer, generation, got, answer_bytes(*got));
            if (got->species && !known_species)
                state.answers->species.put(keys.species, generation,
                                           std::make_shared<const std::uint64_t>(*got->species), 64);
        }
    }

    json shots = json::array();
    {
        auto numbers = state.species_numbers->lock(*state.species);
        for (const auto& s : got->shots) shots.push_back(shot_json(state.thumbnails_dir, numbers.map(), s, lean));
    }
    const std::size_t count = shots.size();
    return Response::json({{"shots", std::move(shots)},
                           {"count", count},
                           {"total", got->total},
                           {"species", got->species ? json(*got->species) : json(nullptr)}});
}

// A JSON object whose every value is a string.
quillo_core::Result<br::Params> string_map(const json& body) {
    if (!body.is_object()) return quillo_core::fail("invalid type: expected a map");
    br::Params out;
    for (const auto& [k, v] : body.items()) {
        if (!v.is_string()) return quillo_core::fail("invalid type: expected a string for `{}`", k);
        out.emplace(k, v.get<std::string>());
    }
    return out;
}

}  // namespace

void browse_shots_impl(const BrowseContext& state, br::Params params, Responder res) {
    if (ids_without_any(params)) {
        res.send(Response::json({{"shots", json::array()}, {"total", 0}, {"species", 0}}));
        return;
    }
    const float threshold = state.mirrors->rtdetr_min_confidence.get();
    br::BrowseFilter filter = br::build_browse_filter(params, threshold);
    const bool stats = stats_of(params);
    const bool lean = lean_of(params);
    // "lean" only shapes how the shots are written: both forms share one
    // kept answer.
    br::Params asked = params;
    asked.erase("lean");
    AskKeys keys;
    keys.answer = answer_key("/browse-shots", asked, threshold);
    for (const char* page_only : {"limit", "order", "stats"}) asked.erase(page_only);
    keys.species = answer_key("/browse-shots species", asked, threshold);
    state.blocking->spawn(res, [state, params = std::move(params), filter = std::move(filter), stats, lean,
                                keys = std::move(keys), res]() mutable {
        try {
            res.send(answer(state, params, std::move(filter), stats, lean, keys));
        } catch (const std::exception& ex) {
            res.send(Response::json({{"error", fmt::format("browse task failed: {}", ex.what())}}, 500));
        }
    });
}

void handle_browse_shots(const BrowseContext& state, Request& req, Responder res) {
    browse_shots_impl(state, req.query, std::move(res));
}

void handle_browse_shots_post(const BrowseContext& state, Request&, br::Params body, Responder res) {
    browse_shots_impl(state, std::move(body), std::move(res));
}

void register_shot_routes(Router& router, const BrowseContext& state) {
    router.get("/browse-shots", [state](Request& req, Responder res) { handle_browse_shots(state, req, res); });
    router.post("/browse-shots",
                extract::with_json<br::Params>(string_map,
                                               [state](Request& req, br::Params body, Responder res) {
                                                   handle_browse_shots_post(state, req, std::move(body),
                                                                            std::move(res));
                                               }),
                RouteOptions().json());
}

}  // namespace quillo_tauri::server::browse
