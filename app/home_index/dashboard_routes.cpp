/*
 * Answers the dashboard's GET routes with JSON. A handler reads what options it has from the query
 * and the floor from the context, then hands cached_read_json a path, the query pairs and a suffix
 * for the key, and a closure that computes the card from a connection. Where a card has an index
 * form, the closure tries it first and falls back to SQL. The recent feed, the map points and the
 * globe cells go their own way, taking the removal gate before a pooled reader. Whatever changes
 * an answer belongs in its key, or different requests would share one body.
 */
#include "app/home_index/cached_read.h"
#include "app/home_index/dashboard_routes.h"
#include "app/home_index/dashboard_options.h"
#include "app/home_index/families_sql.h"
#include "app/home_index/gear_sql.h"
#include "app/home_index/globe_cells.h"
#include "app/home_index/home_index_slot.h"
#include "app/home_index/iucn_sql.h"
#include "app/home_index/recent_feed.h"
#include "app/home_index/response_cache.h"
#include "app/home_index/species_cards_sql.h"
#include "app/home_index/stats_sql.h"
#include "app/home_index/timeline_sql.h"
#include "app/http/extract.h"
#include "app/http/map_query.h"
#include "app/runtime/gates.h"
#include "core/home_index/families_agg.h"
#include "core/home_index/gear_agg.h"
#include "core/home_index/iucn_agg.h"
#include "core/home_index/places_agg.h"
#include "core/home_index/species_cards_agg.h"
#include "core/home_index/stats_card.h"
#include "core/home_index/timeline_agg.h"
#include "core/share/card_facts.h"
#include "core/share/travel_stats.h"
#include "core/store/sessions.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::server::dashboard {

namespace agg = quillo_core::home_index_agg;
using quillo_core::collections::GearGroupMap;
using quillo_core::db::Connection;

namespace {

// Built at the point of use from the context's index and data generation, so the closures below
// carry the context and not a handle.
IxHandle index_handle(const HomeIndexContext& ctx) { return IxHandle{ctx.home_index, ctx.data_gen}; }

// An unreadable grouping counts as none.
GearGroupMap groups_of(const Request& req) {
    // An absent key gives a default-built map, so the cards that take a GearGroupMap need no null
    // check.
    if (auto text = req.query_value("groups")) return GearGroupMap::from_json(*text);
    return {};
}

// The grouping of the places and the timeline: none when absent or unreadable.
std::optional<GearGroupMap> optional_groups_of(const Request& req) {
    // The optional is handed on as it is, so places_value and timeline_value can tell no grouping
    // from an empty one.
    if (auto text = req.query_value("groups")) return GearGroupMap::parse(*text);
    return std::nullopt;
}

// The qualified call is needed: this function hides the two-argument one of the options header
// from an unqualified name.
std::vector<std::string> split_kept(const Request& req, std::string_view name, char sep) {
    return dashboard::split_kept(req.query_value(name), sep);
}

// The statistics card with the program's version, whether the detector is
// loaded and the number of analysis sessions.
quillo_core::Result<DashValue> stats_card(const HomeIndexContext& ctx, Connection& conn) {
    const float floor = dashboard_floor(ctx);
    const bool ready = detector_loaded(ctx);
    DashValue out;
    // The SQL card hands over a failed flag of its own; the index facts leave the one in out
    // untouched.
    if (auto facts = index_handle(ctx).stats(conn)) {
        out.value = agg::stats_value(*facts, floor);
    } else {
        auto card = stats_value(conn, floor);
        out.value = std::move(card.value);
        out.failed = card.failed;
    }
    std::int64_t sessions = 0;
    // There are two layers to test: n is false when the statement failed, and *n is empty when it
    // gave no value. Either leaves sessions at 0 and marks the card failed.
    if (auto n = conn.query_i64("SELECT COUNT(*) FROM sessions"); n && *n) {
        sessions = **n;
    } else {
        out.failed = true;
    }
    // These keys are set last because both branches above assign the whole of out.value and would
    // wipe them.
    out.value["version"] = "1.0.1";
    out.value["modelReady"] = ready;
    out.value["sessions"] = sessions;
    // With a default, value() prints 0 for a count the card lacks instead of throwing.
    std::fprintf(stderr, "[quillo] stats: images=%s detections=%s sessions=%lld model_ready=%s\n",
                 out.value.value("images", nlohmann::json(0)).dump().c_str(),
                 out.value.value("detections", nlohmann::json(0)).dump().c_str(), static_cast<long long>(sessions),
                 ready ? "true" : "false");
    return out;
}

// The query is not passed on, so "/stats" and "/stats?x=1" share one key.
void handle_stats(const HomeIndexContext& ctx, const Responder& res) {
    // The key follows the floor and the detector as they are when the request arrives.
    const std::string suffix =
        fmt::format("{}|{}", floor_text(dashboard_floor(ctx)), detector_loaded(ctx) ? "true" : "false");
    // Since modelReady is part of the card, the suffix has to carry the detector's state: a card
    // computed with "false" has another key than one asked for after loading.
    cached_read_json(ctx, "/stats", {}, suffix, [ctx](Connection& conn) { return stats_card(ctx, conn); }, res);
}

// The scope and the groups come from the query, so req.query in the key covers them; the floor
// comes from the context and needs the suffix. The closure holds copies of the three, so it
// computes from the same values the key was built from and does not lean on req.
void handle_iucn_summary(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const CardScope scope = CardScope::from_params(req.query);
    const GearGroupMap groups = groups_of(req);
    const float floor = dashboard_floor(ctx);
    cached_read_json(
        ctx, "/iucn/summary", req.query, floor_text(floor),
        [ctx, scope, groups, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            // Two things can be missing, the index itself or a value from it. Either way control
            // falls through to the SQL form, which is given the same scope, groups and floor.
            if (auto ix = index_handle(ctx).get(conn))
                if (auto v = agg::iucn_summary_value(*ix, scope, groups, floor)) return DashValue{std::move(*v), false};
            return iucn_summary_value(conn, scope, groups, floor);
        },
        res);
}

void handle_gear_rows(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const CardScope scope = CardScope::from_params(req.query);
    // The text of "axis" picks one of two fixed column constants further down. This matters
    // because the SQL form splices that column into its statement.
    const bool camera = by_camera(req.query_value("axis"));
    const bool cells = as_cells(req.query_value("shape"));
    const GearGroupMap groups = groups_of(req);
    const float floor = dashboard_floor(ctx);
    cached_read_json(
        ctx, "/gear/rows", req.query, floor_text(floor),
        [ctx, scope, camera, cells, groups, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            if (auto ix = index_handle(ctx).get(conn)) {
                // Both shapes have an index form; an empty v means the index gave no value for
                // this request, and the SQL below takes over.
                auto v = cells ? agg::gear_cells_value(*ix, scope, camera, groups, floor)
                               : agg::gear_rows_value(*ix, scope, camera, groups, floor);
                if (v) return DashValue{std::move(*v), false};
            }
            // The database form yields plain rows, and cells are laid out from them afterwards, so
            // one statement serves both shapes. Replacing rows.value alone keeps the failed flag:
            // a failed read stays marked whichever shape was asked for.
            DashValue rows = gear_rows_value(conn, scope, camera ? kCameraColumn : kLensColumn, groups, floor);
            if (cells) rows.value = agg::gear_cells_from_rows(rows.value);
            return rows;
        },
        res);
}

void handle_gear_summary(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const CardScope scope = CardScope::from_params(req.query);
    const bool camera = by_camera(req.query_value("axis"));
    const GearGroupMap groups = groups_of(req);
    const float floor = dashboard_floor(ctx);
    cached_read_json(
        ctx, "/gear/summary", req.query, floor_text(floor),
        [ctx, scope, camera, groups, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            // The index form takes the axis as a flag, the SQL form as a column expression; both
            // have to be derived from the same camera value.
            if (auto ix = index_handle(ctx).get(conn))
                if (auto v = agg::gear_summary_value(*ix, scope, camera, groups, floor))
                    return DashValue{std::move(*v), false};
            return gear_summary_value(conn, scope, camera ? kCameraColumn : kLensColumn, groups, floor);
        },
        res);
}

void handle_species_cards(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    // Read before anything else, so a "min_conf" that is not a number is answered here and no key
    // is built for it.
    auto typed = species_cards_query(req);
    if (!typed) {
        res.send(typed.error().response());
        return;
    }
    // The view points into the string of its argument, which is taken by reference. It stays valid
    // because typed lives to the end of this function.
    auto view = [](const std::optional<std::string>& v) {
        return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    const CardScope window = CardScope::from_parts(view(typed->catalog), view(typed->from), view(typed->to),
                                                   view(typed->places), view(typed->lens), view(typed->camera));
    // The typed keys form the window, and the scope read from the raw query supplies the other
    // argument; the order of the two matters.
    CardScope scope = CardScope::with_window(window, CardScope::from_params(req.query));
    // A "min_conf" in the query replaces the dashboard's floor for this request. The suffix
    // carries the floor so resolved: with min_conf=0.5 it is built from 0.5, and without it the
    // key changes when the dashboard's floor does.
    const float floor = typed->min_conf ? *typed->min_conf : dashboard_floor(ctx);
    // An unset callback counts as not loaded and must not be called, hence the order of the test.
    // The flag is read once and given to both the scope and the key, so the two agree.
    const bool breeds = ctx.breed_loaded && ctx.breed_loaded();
    scope.breed_cards = breeds;
    const GearGroupMap groups = groups_of(req);
    const std::string suffix = fmt::format("{}|{}", floor_text(floor), breeds ? "true" : "false");
    cached_read_json(
        ctx, "/species-cards", req.query, suffix,
        [ctx, scope, groups, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            if (auto ix = index_handle(ctx).get(conn))
                if (auto v = agg::species_cards_value(*ix, scope, groups, floor)) return DashValue{std::move(*v), false};
            // Unlike gear_rows_value, this returns a result that may hold an error, so a failure
            // leaves the closure as an error and not as a DashValue marked failed.
            auto v = species_cards_value(conn, scope, groups, floor);
            if (!v) return std::unexpected(std::move(v).error());
            return DashValue{std::move(*v), false};
        },
        res);
}

void handle_families_summary(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const CardScope scope = CardScope::from_params(req.query);
    const GearGroupMap groups = groups_of(req);
    // This set narrows the totals; the SQL form still lists the other groups in its per-group
    // objects. The text "a,,b" gives the two names a and b.
    const TotalGroups totals = total_groups_of(req.query_value("tot_groups"));
    const float floor = dashboard_floor(ctx);
    cached_read_json(
        ctx, "/families/summary", req.query, floor_text(floor),
        [ctx, scope, groups, totals, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            if (auto ix = index_handle(ctx).get(conn))
                if (auto v = agg::families_summary_value(*ix, scope, groups, totals, floor))
                    return DashValue{std::move(*v), false};
            return families_summary_value_with(conn, scope, groups, totals, floor);
        },
        res);
}

// Uncached, on the route's blocking lane: the shared side of the removal
// gate, then one pooled reader. A failure answers the cursor it was given
// with no photos, and leaves one line in the durable log.
void handle_analysis_recent(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    // A copy, with the empty text for an absent cursor. It has to outlive the try block because
    // the failure reply sends it back, so a client that repeats it starts from the same point.
    const std::string since(req.query_value("since").value_or(""));
    // A limit of 500 becomes 60, 0 becomes 1, and a text that is no number gives 24.
    const std::int64_t limit = recent_limit(req.query_value("limit"));
    const GearGroupMap groups = groups_of(req);
    // Both ways of failing, an error result and a thrown exception, end in this text, so one log
    // line and one reply after the try block serve them both.
    std::string fault;
    try {
        // The gate comes before the reader: taken the other way round, a pooled reader would be
        // held while waiting for the gate. Locals end in reverse order, so the reader also goes
        // back before the gate is released.
        auto gate = ctx.gates->removal_gate.read();
        auto reader = ctx.read_pool->lock();
        auto v = recent_value(reader.conn(), since, limit, groups);
        if (v) {
            res.send(Response::json(std::move(*v)));
            return;
        }
        fault = v.error().to_string();
    } catch (const std::exception& e) {
        fault = e.what();
    }
    quillo_core::applog::durable_only("[analysis/recent] lecture impossible : " + fault);
    res.send(Response::json({{"cursor", since}, {"photos", nlohmann::json::array()}}));
}

// On the route's blocking lane. The answer is kept in the dashboards' cache
// for the data generation its species were listed in, as the other cards'
// are, but computed here rather than through cached_read_json: the gate
// and the reader are given back before the taxonomy's lock is taken. An
// error reply, or one whose species listing met a failed statement, is
// never kept, so a taxonomy installed later is asked then.
void handle_globe_cells(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const CardScope scope = CardScope::from_params(req.query);
    const GearGroupMap groups = groups_of(req);
    const float floor = dashboard_floor(ctx);
    // The cache may be absent. The lookup and the store each test for it, and without one the
    // answer is computed anew for the request.
    ResponseCache* cache = ctx.dashboard_cache.get();
    const std::string key = cache_key("/globe/cells", req.query, floor_text(floor));
    std::vector<std::string> names;
    std::uint64_t listed_in = 0;
    bool unread = false;  // a statement of the listing failed: the answer is not kept
    // Started before the gate, so the duration given to put_marked counts the waiting for the gate
    // and the reader as well as the work.
    const auto start = std::chrono::steady_clock::now();
    {
        auto gate = ctx.gates->removal_gate.read();
        // A hit is sent with its own stale mark before a reader is taken from the pool.
        if (cache)
            if (auto hit = cache->get_marked(key, dashboard_generation(ctx), dashboard_stale_allowed(ctx))) {
                res.send(json_response(hit->body, hit->stale));
                return;
            }
        // Read before the listing starts. If the data moves from generation 7 to 8 while the
        // species are being listed, the answer is filed under 7 and does not pass for one of
        // generation 8.
        listed_in = dashboard_generation(ctx);
        auto reader = ctx.read_pool->lock();
        names = globe_species(reader.conn(), scope, groups, floor, &unread);
    }
    // Tested after the lookup, so a kept answer can be served even when there is no taxonomy.
    if (!ctx.taxonomy) {
        res.send(Response::json(
            {{"cells", nlohmann::json::array()}, {"classes", nlohmann::json::array()}, {"error", "taxonomy not loaded"}}));
        return;
    }
    const nlohmann::json reply = globe_reply(*ctx.taxonomy, names);
    // Text that is not valid UTF-8 is written with replacement characters; the strict handler that
    // dump uses by default would throw and lose the reply. The finished body is const because the
    // cache entry and the response share it.
    auto body = std::make_shared<const std::string>(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (cache && !unread && !reply.contains("error"))
        cache->put_marked(key, listed_in, body, std::chrono::steady_clock::now() - start, false);
    res.send(json_response(body, false));
}

// The zero card of a missing or empty catalog, answered without the cache.
nlohmann::json zero_catalog_stats() {
    // Written out by hand, so a key added to the computed catalog card has to be added here too if
    // clients are to find it in both.
    return {{"catalog", ""},        {"sessions", 0},       {"images", 0},          {"imagesToReview", 0},
            {"analyzed", 0},        {"withoutAnimals", 0}, {"speciesFound", 0},    {"detections", 0},
            {"validated", 0},       {"validatedPhotos", 0}, {"classCounts", nlohmann::json::object()}};
}

void handle_catalog_stats(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    // Here no catalog means a card of zeros, while for the sessions and the travel card it means
    // every catalog.
    const auto given = req.query_value("catalog");
    if (!given || given->empty()) {
        res.send(Response::json(zero_catalog_stats()));
        return;
    }
    const std::string catalog(*given);
    const float floor = dashboard_floor(ctx);
    // The key is made of the catalog pair alone, so "?catalog=A" and "?catalog=A&x=1" share an
    // entry. Another option read here would have to join the pairs.
    cached_read_json(
        ctx, "/catalog-stats", QueryMap{{"catalog", catalog}}, floor_text(floor),
        [ctx, catalog, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            std::int64_t sessions = 0;
            bool sessions_failed = false;
            if (auto n = conn.query_i64("SELECT COUNT(*) FROM sessions WHERE catalog = ?",
                                        quillo_core::db::params(catalog));
                n && *n)
                sessions = **n;
            else
                sessions_failed = true;
            DashValue out;
            if (auto facts = index_handle(ctx).stats(conn)) {
                out.value = agg::catalog_stats_value(*facts, catalog, floor);
            } else {
                auto card = catalog_stats_value(conn, catalog, floor);
                out.value = std::move(card.value);
                // This assigns the flag and does not merge it, which is why a failed sessions
                // count waits in a local until the branch is over; set on out earlier, it would be
                // overwritten here.
                out.failed = card.failed;
            }
            // Set after the branch, since both sides replace the whole value.
            out.value["sessions"] = sessions;
            // A count that could not be read is no 0 to keep.
            if (sessions_failed) out.failed = true;
            return out;
        },
        res);
}

void handle_sessions(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const std::optional<std::string> catalog = catalog_option(req.query_value("catalog"));
    // An absent and an empty catalog select the same rows and leave the pairs empty, so they share
    // one entry; other query pairs do not change the key.
    QueryMap pairs;
    if (catalog) pairs.emplace("catalog", *catalog);
    const float floor = dashboard_floor(ctx);
    cached_read_json(
        ctx, "/sessions", pairs, floor_text(floor),
        [catalog, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            auto rows = quillo_core::store::session_rows(conn, catalog, floor);
            // A failed read leaves as an error, so it cannot be mistaken for an empty list of
            // sessions.
            if (!rows) return std::unexpected(std::move(rows.error()));
            return DashValue{{{"sessions", std::move(*rows)}}, false};
        },
        res);
}

void handle_share_card_facts(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    // Empty pieces stay in place: "4,,9" gives three texts, the second one empty. The names below
    // are split at a bar, so a comma inside a name stays part of it.
    auto ids = split_kept(req, "ids", ',');
    auto sci = split_kept(req, "sci", '|');
    const float floor = dashboard_floor(ctx);
    // The two lists are moved into the closure and must not be read in this function afterwards.
    cached_read_json(
        ctx, "/share/card-facts", req.query, floor_text(floor),
        [ids = std::move(ids), sci = std::move(sci), floor](Connection& conn) -> quillo_core::Result<DashValue> {
            return DashValue{quillo_core::share::card_facts_value(conn, ids, sci, floor), false};
        },
        res);
}

void handle_share_first_seen(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const CardScope scope = CardScope::from_params(req.query);
    const float floor = dashboard_floor(ctx);
    // No grouping is read here, yet a "groups" pair in the query still makes a key of its own, as
    // the whole query goes into it.
    cached_read_json(
        ctx, "/share/first-seen", req.query, floor_text(floor),
        [scope, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            return DashValue{quillo_core::share::first_seen_value(conn, scope, floor), false};
        },
        res);
}

// The countries photographed, over one catalog when "catalog" names one
// (as written, not trimmed). Only "catalog" is read, yet every pair of the
// query keys the answer.
void handle_travel(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const std::optional<std::string> catalog = catalog_option(req.query_value("catalog"));
    const float floor = dashboard_floor(ctx);
    // The closure copies the owning pointer of the geo index, which keeps the index alive for as
    // long as the closure may run.
    cached_read_json(
        ctx, "/travel", req.query, floor_text(floor),
        [geo = ctx.geo_index, catalog, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            auto stats = quillo_core::share::travel_stats(conn, geo.get(), catalog, floor);
            if (!stats) return std::unexpected(std::move(stats.error()));
            return DashValue{quillo_core::share::travel_json(*stats), false};
        },
        res);
}

void handle_places(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const CardScope scope = CardScope::from_params(req.query);
    const auto groups = optional_groups_of(req);
    const float floor = dashboard_floor(ctx);
    cached_read_json(
        ctx, "/places", req.query, floor_text(floor),
        [ctx, scope, groups, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            if (auto ix = index_handle(ctx).get(conn))
                if (auto v = agg::places_value(*ix, scope, groups, floor)) return DashValue{std::move(*v), false};
            return places_value(conn, scope, groups, floor);
        },
        res);
}

void handle_timeline_days(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const CardScope scope = CardScope::from_params(req.query);
    const auto groups = optional_groups_of(req);
    // The local hides the function of the same name, hence the qualified call.
    const bool hourly = dashboard::hourly(req.query_value("res"));
    const float floor = dashboard_floor(ctx);
    cached_read_json(
        ctx, "/timeline/days", req.query, floor_text(floor),
        [ctx, scope, groups, hourly, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            // The index form also needs the current time, read through the connection. A missing
            // index, time or value each leads to the SQL below, which takes a bucket format in
            // place of the hourly flag.
            if (auto ix = index_handle(ctx).get(conn))
                if (auto now = now_ms(conn))
                    if (auto v = agg::timeline_value(*ix, scope, groups, hourly, *now, floor))
                        return DashValue{std::move(*v), false};
            return timeline_value(conn, scope, groups, hourly ? kHourFormat : kDayFormat, floor);
        },
        res);
}

// The map points of the chosen places: computed on every request, outside
// the cache, under the shared side of the removal gate.
void handle_places_photos(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    // Gate first, then reader, as in the other two uncached handlers. Both are held until the
    // reply has been sent.
    auto gate = ctx.gates->removal_gate.read();
    auto reader = ctx.read_pool->lock();
    const CardScope scope = CardScope::from_params(req.query);
    const float floor = dashboard_floor(ctx);
    std::optional<std::string> limit_text;
    // An absent limit stays empty and gives 20000, as does "abc"; 90000 is cut to 50000, and 0 is
    // raised to 1.
    if (auto given = req.query_value("limit")) limit_text = std::string(*given);
    auto out = places_photos_value(reader.conn(), scope, places_photos_limit(limit_text), floor);
    res.send(Response::json(out.value));
}

}  // namespace

// Each lambda holds its own copy of the context, so the routes do not depend on the reference
// passed in. The cache, the gates and the reader pool sit behind pointers and stay shared between
// the copies.
void register_routes(Router& router, const HomeIndexContext& ctx) {
    // The routes that read their query as a map keep the last value of a
    // repeated key ("/species-cards" refuses its typed keys twice itself).
    using extract::map_query;
    router.get("/stats", [ctx](Request&, Responder res) { handle_stats(ctx, res); });
    router.get("/iucn/summary", [ctx](Request& req, Responder res) { handle_iucn_summary(ctx, req, res); });
    router.get("/gear/rows", [ctx](Request& req, Responder res) { handle_gear_rows(ctx, req, res); });
    router.get("/gear/summary", [ctx](Request& req, Responder res) { handle_gear_summary(ctx, req, res); });
    router.get("/catalog-stats", [ctx](Request& req, Responder res) { handle_catalog_stats(ctx, req, res); });
    router.get("/sessions", [ctx](Request& req, Responder res) { handle_sessions(ctx, req, res); });
    router.get("/share/card-facts", [ctx](Request& req, Responder res) { handle_share_card_facts(ctx, req, res); });
    router.get("/share/first-seen",
               map_query([ctx](Request& req, Responder res) { handle_share_first_seen(ctx, req, res); }));
    router.get("/places", map_query([ctx](Request& req, Responder res) { handle_places(ctx, req, res); }));
    router.get("/travel", map_query([ctx](Request& req, Responder res) { handle_travel(ctx, req, res); }));
    router.get("/timeline/days",
               map_query([ctx](Request& req, Responder res) { handle_timeline_days(ctx, req, res); }));
    router.get("/places/photos", [ctx](Request& req, Responder res) { handle_places_photos(ctx, req, res); });
    router.get("/families/summary",
               map_query([ctx](Request& req, Responder res) { handle_families_summary(ctx, req, res); }));
    router.get("/analysis/recent", [ctx](Request& req, Responder res) { handle_analysis_recent(ctx, req, res); });
    router.get("/species-cards",
               map_query([ctx](Request& req, Responder res) { handle_species_cards(ctx, req, res); }));
    router.get("/globe/cells", [ctx](Request& req, Responder res) { handle_globe_cells(ctx, req, res); });
}

}  // namespace quillo_tauri::server::dashboard
