#include "app/home_index/dashboard_routes.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/home_index/cached_read.h"
#include "app/home_index/families_sql.h"
#include "app/home_index/gear_sql.h"
#include "app/home_index/globe_cells.h"
#include "app/home_index/home_index_slot.h"
#include "app/home_index/iucn_sql.h"
#include "app/home_index/recent_feed.h"
#include "app/home_index/species_cards_sql.h"
#include "app/http/extract.h"
#include "app/runtime/gates.h"
#include "core/support/applog.h"
#include "app/home_index/stats_sql.h"
#include "core/home_index/families_agg.h"
#include "core/home_index/gear_agg.h"
#include "core/home_index/iucn_agg.h"
#include "core/home_index/stats_card.h"

namespace quillo_tauri::server::dashboard {

namespace agg = quillo_core::home_index_agg;
using quillo_core::collections::GearGroupMap;
using quillo_core::db::Connection;

namespace {

IxHandle index_handle(const HomeIndexContext& ctx) { return IxHandle{ctx.home_index, ctx.data_gen}; }

// An unreadable grouping counts as none.
GearGroupMap groups_of(const Request& req) {
    if (auto text = req.query_value("groups")) return GearGroupMap::from_json(*text);
    return {};
}

// Only the two fixed column texts ever reach the SQL; an unknown axis is the lens.
bool by_camera(const Request& req) { return req.query_value("axis") == std::optional<std::string_view>("cameraModel"); }

// The statistics card with the program's version, whether the detector is
// loaded and the number of analysis sessions.
quillo_core::Result<DashValue> stats_card(const HomeIndexContext& ctx, Connection& conn) {
    const float floor = dashboard_floor(ctx);
    const bool ready = detector_loaded(ctx);
    DashValue out;
    if (auto facts = index_handle(ctx).stats(conn)) {
        out.value = agg::stats_value(*facts, floor);
    } else {
        auto card = stats_value(conn, floor);
        out.value = std::move(card.value);
        out.failed = card.failed;
    }
    std::int64_t sessions = 0;
    if (auto n = conn.query_i64("SELECT COUNT(*) FROM sessions"); n && *n) {
        sessions = **n;
    } else {
        out.failed = true;
    }
    out.value["version"] = "1.0.1";
    out.value["modelReady"] = ready;
    out.value["sessions"] = sessions;
    std::fprintf(stderr, "[quillo] stats: images=%s detections=%s sessions=%lld model_ready=%s\n",
                 out.value.value("images", nlohmann::json(0)).dump().c_str(),
                 out.value.value("detections", nlohmann::json(0)).dump().c_str(), static_cast<long long>(sessions),
                 ready ? "true" : "false");
    return out;
}

void handle_stats(const HomeIndexContext& ctx, const Responder& res) {
    // The key follows the floor and the detector as they are when the request arrives.
    const std::string suffix =
        fmt::format("{}|{}", floor_text(dashboard_floor(ctx)), detector_loaded(ctx) ? "true" : "false");
    cached_read_json(ctx, "/stats", {}, suffix, [ctx](Connection& conn) { return stats_card(ctx, conn); }, res);
}

void handle_iucn_summary(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const CardScope scope = CardScope::from_params(req.query);
    const GearGroupMap groups = groups_of(req);
    const float floor = dashboard_floor(ctx);
    cached_read_json(
        ctx, "/iucn/summary", req.query, floor_text(floor),
        [ctx, scope, groups, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            if (auto ix = index_handle(ctx).get(conn))
                if (auto v = agg::iucn_summary_value(*ix, scope, groups, floor)) return DashValue{std::move(*v), false};
            return iucn_summary_value(conn, scope, groups, floor);
        },
        res);
}

void handle_gear_rows(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const CardScope scope = CardScope::from_params(req.query);
    const bool camera = by_camera(req);
    const bool cells = req.query_value("shape") == std::optional<std::string_view>("cells");
    const GearGroupMap groups = groups_of(req);
    const float floor = dashboard_floor(ctx);
    cached_read_json(
        ctx, "/gear/rows", req.query, floor_text(floor),
        [ctx, scope, camera, cells, groups, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            if (auto ix = index_handle(ctx).get(conn)) {
                auto v = cells ? agg::gear_cells_value(*ix, scope, camera, groups, floor)
                               : agg::gear_rows_value(*ix, scope, camera, groups, floor);
                if (v) return DashValue{std::move(*v), false};
            }
            DashValue rows = gear_rows_value(conn, scope, camera ? kCameraColumn : kLensColumn, groups, floor);
            if (cells) rows.value = agg::gear_cells_from_rows(rows.value);
            return rows;
        },
        res);
}

void handle_gear_summary(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const CardScope scope = CardScope::from_params(req.query);
    const bool camera = by_camera(req);
    const GearGroupMap groups = groups_of(req);
    const float floor = dashboard_floor(ctx);
    cached_read_json(
        ctx, "/gear/summary", req.query, floor_text(floor),
        [ctx, scope, camera, groups, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            if (auto ix = index_handle(ctx).get(conn))
                if (auto v = agg::gear_summary_value(*ix, scope, camera, groups, floor))
                    return DashValue{std::move(*v), false};
            return gear_summary_value(conn, scope, camera ? kCameraColumn : kLensColumn, groups, floor);
        },
        res);
}

// The typed keys of the species page: each at most once (the query reader
// refuses a repeated key), "min_conf" a number.
struct SpeciesCardsQuery {
    std::optional<float> min_conf;
    std::optional<std::string> catalog, from, to, places, lens, camera;
};

extract::Extracted<SpeciesCardsQuery> species_cards_query(const Request& req) {
    SpeciesCardsQuery q;
    auto min_conf = extract::query_field<float>(req, "min_conf");
    if (!min_conf) return std::unexpected(min_conf.error());
    q.min_conf = *min_conf;
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        if (auto v = req.query_value(key)) return std::string(*v);
        return std::nullopt;
    };
    q.catalog = text("catalog");
    q.from = text("from");
    q.to = text("to");
    q.places = text("places");
    q.lens = text("lens");
    q.camera = text("camera");
    return q;
}

void handle_species_cards(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    auto typed = species_cards_query(req);
    if (!typed) {
        res.send(typed.error().response());
        return;
    }
    auto view = [](const std::optional<std::string>& v) {
        return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    const CardScope window = CardScope::from_parts(view(typed->catalog), view(typed->from), view(typed->to),
                                                   view(typed->places), view(typed->lens), view(typed->camera));
    CardScope scope = CardScope::with_window(window, CardScope::from_params(req.query));
    const float floor = typed->min_conf ? *typed->min_conf : dashboard_floor(ctx);
    const bool breeds = ctx.breed_loaded && ctx.breed_loaded();
    scope.breed_cards = breeds;
    const GearGroupMap groups = groups_of(req);
    const std::string suffix = fmt::format("{}|{}", floor_text(floor), breeds ? "true" : "false");
    cached_read_json(
        ctx, "/species-cards", req.query, suffix,
        [scope, groups, floor](Connection& conn) -> quillo_core::Result<DashValue> {
            auto v = species_cards_value(conn, scope, groups, floor);
            if (!v) return std::unexpected(std::move(v).error());
            return DashValue{std::move(*v), false};
        },
        res);
}

void handle_families_summary(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const CardScope scope = CardScope::from_params(req.query);
    const GearGroupMap groups = groups_of(req);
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
    const std::string since(req.query_value("since").value_or(""));
    const std::int64_t limit = recent_limit(req.query_value("limit"));
    const GearGroupMap groups = groups_of(req);
    std::string fault;
    try {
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

// Uncached, on the route's blocking lane. The gate and the reader are
// given back before the taxonomy's lock is taken.
void handle_globe_cells(const HomeIndexContext& ctx, const Request& req, const Responder& res) {
    const CardScope scope = CardScope::from_params(req.query);
    const GearGroupMap groups = groups_of(req);
    const float floor = dashboard_floor(ctx);
    std::vector<std::string> names;
    {
        auto gate = ctx.gates->removal_gate.read();
        auto reader = ctx.read_pool->lock();
        names = globe_species(reader.conn(), scope, groups, floor);
    }
    if (!ctx.taxonomy) {
        res.send(Response::json(
            {{"cells", nlohmann::json::array()}, {"classes", nlohmann::json::array()}, {"error", "taxonomy not loaded"}}));
        return;
    }
    res.send(Response::json(globe_reply(*ctx.taxonomy, names)));
}

}  // namespace

void register_routes(Router& router, const HomeIndexContext& ctx) {
    router.get("/stats", [ctx](Request&, Responder res) { handle_stats(ctx, res); });
    router.get("/iucn/summary", [ctx](Request& req, Responder res) { handle_iucn_summary(ctx, req, res); });
    router.get("/gear/rows", [ctx](Request& req, Responder res) { handle_gear_rows(ctx, req, res); });
    router.get("/gear/summary", [ctx](Request& req, Responder res) { handle_gear_summary(ctx, req, res); });
    router.get("/families/summary", [ctx](Request& req, Responder res) { handle_families_summary(ctx, req, res); });
    router.get("/analysis/recent", [ctx](Request& req, Responder res) { handle_analysis_recent(ctx, req, res); });
    router.get("/species-cards", [ctx](Request& req, Responder res) { handle_species_cards(ctx, req, res); });
    router.get("/globe/cells", [ctx](Request& req, Responder res) { handle_globe_cells(ctx, req, res); });
}

}  // namespace quillo_tauri::server::dashboard
