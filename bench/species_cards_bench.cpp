// The species page and the families summary on a large library, on both
// roads, in process: the home index answer, the SQL answer, and beside
// them DuckDB running the page's own card statement (the grouped read of
// the scoped rows, every card row fetched) on the same file in the same
// run. Prints p50 per case and each road's ratio to that peer. Then GET
// /analysis/recent over loopback beside DuckDB running the feed's
// statement in process (every row fetched), goal p50 at most 1.5x.
//
//   build/bin/species_cards_bench [DB=~/.cache/quillo-fixtures/listing.duckdb] [rounds=15]
//
// The database comes from tools/gen_listing_db (200,000 photos, 500,000
// boxes), copied to a temporary folder; when it is absent one of that
// shape is generated there, and the output says so. The folder is removed
// at the end.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/home_index/dashboard_routes.h"
#include "app/home_index/families_sql.h"
#include "app/home_index/response_cache.h"
#include "app/home_index/species_cards_sql.h"
#include "app/http/server.h"
#include "app/wiring/state.h"
#include "bench/listing_fixture.h"
#include "bench/loopback.h"
#include "core/db/open_database.h"
#include "core/home_index/families_agg.h"
#include "core/home_index/home_index.h"
#include "core/home_index/species_cards_agg.h"
#include "core/review/card_scope.h"

namespace {

namespace db = quillo_core::db;
namespace agg = quillo_core::home_index_agg;
namespace srv = quillo_tauri::server;
using Clock = std::chrono::steady_clock;

double p50_ms(const std::function<bool()>& run, int rounds) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (!run()) return -1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// The card statement over the scoped rows, as the page's SQL road runs it
// after its working table, but straight over the retained rows.
std::string peer_cards_sql(const srv::CardScope& scope) {
    return srv::retained_cte(scope) +
           "\nSELECT r.sci AS ck,\nany_value(nm), any_value(fam),\nCOUNT(DISTINCT lr_id), COUNT(*),\n"
           "COUNT(*) FILTER (state IN ('validated','overridden')),\n"
           "MAX(rating), CAST(MAX(day) AS VARCHAR), MAX(aes), MAX(iucn),\n"
           "string_agg(DISTINCT breed, '|')\nFILTER (breed IS NOT NULL AND breed <> 'wolf'),\n"
           "any_value(ord),\nAVG(conf),\nany_value(sci)\nFROM r WHERE sci IS NOT NULL GROUP BY r.sci";
}

// The feed's statement as the route's own description gives it: each
// photo's first box after the cursor, oldest first.
constexpr const char* kRecentPeer =
    "SELECT i.lr_id, i.lat, i.lon, CAST(d.created_at AS VARCHAR), d.animal_class, d.validated_species, "
    "d.candidates FROM detections d JOIN images i ON i.id = d.image_id WHERE d.created_at > CAST(? AS TIMESTAMP) "
    "QUALIFY row_number() OVER (PARTITION BY d.image_id ORDER BY d.id) = 1 ORDER BY d.created_at ASC LIMIT ?";

std::string url_encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The p50 in ms of `n` GETs of `path` on one keep-alive connection, after
// five to warm up.
double loopback_p50_ms(std::uint16_t port, const std::string& path, int n) {
    const int fd = quillo_bench::connect_to(port);
    const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
    std::string buf;
    std::vector<double> ms;
    for (int i = 0; i < n + 5; ++i) {
        const auto t0 = Clock::now();
        if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::exit(1);
        if (!quillo_bench::read_response(fd, buf)) std::exit(1);
        if (i >= 5) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    ::close(fd);
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// GET /analysis/recent through the dashboard routes beside the statement in
// process, for a cursor a few hundred boxes before the newest and one
// mid-library.
int recent_feed(const std::filesystem::path& home, const std::filesystem::path& file, int rounds) {
    auto gate = db::DbGate::open(file.string());
    if (!gate) {
        std::fprintf(stderr, "database: %s\n", gate.error().to_string().c_str());
        return 1;
    }
    std::vector<std::pair<std::string, std::string>> cursors;
    {
        auto reader = gate->read_pool->lock();
        auto late = reader->query_str(
            "SELECT CAST(created_at AS VARCHAR) FROM detections ORDER BY created_at DESC LIMIT 1 OFFSET 300");
        if (!late || !*late) return 1;
        cursors = {{"near the newest", **late}, {"mid-library", "2024-05-01 00:00:00"}};
    }
    auto state = srv::ServerState::build({*gate, home, home / "thumbnails", nullptr, nullptr});
    if (!state) {
        std::fprintf(stderr, "state: %s\n", state.error().to_string().c_str());
        return 1;
    }
    srv::HomeIndexContext ctx(*state);
    ctx.dashboard_cache = std::make_shared<srv::ResponseCache>();
    srv::Router router;
    srv::dashboard::register_routes(router, ctx);
    srv::ServerOptions opt;
    opt.port = 0;
    srv::HttpServer server(std::move(router), {}, opt);
    auto port = server.start();
    if (!port) return 1;
    const int requests = std::max(rounds, 25);
    for (const auto& [name, since] : cursors) {
        const double peer = p50_ms(
            [&] {
                auto reader = gate->read_pool->lock();
                auto rows = reader->query(kRecentPeer, db::params(since, std::int64_t{24}));
                if (!rows) return false;
                std::size_t n = 0;
                return rows->for_each([&](const db::Row&) { return ++n, true; }).has_value() && n > 0;
            },
            requests);
        const double ours =
            loopback_p50_ms(*port, "/analysis/recent?limit=24&since=" + url_encoded(since), requests);
        fmt::print("recent feed, {:<16} peer DuckDB statement {:>8.2f}   GET over loopback {:>8.2f} ({:.2f}x, goal "
                   "<= 1.5x)\n",
                   name, peer, ours, ours / peer);
    }
    return 0;
}

int cards_and_families(const std::filesystem::path& file, int rounds) {
    auto database = db::open_database(file.string());
    if (!database) return 1;
    auto conn = db::Connection::open(*database);
    if (!conn) return 1;

    const auto t0 = Clock::now();
    auto ix = quillo_core::home_index::HomeIndex::build(*conn, 1);
    if (!ix) {
        std::fprintf(stderr, "index: %s\n", ix.error().to_string().c_str());
        return 1;
    }
    fmt::print("home index built in {:.0f} ms ({} photos, {} boxes)\n",
               std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), ix->photo_count(), ix->det_count());

    const auto groups =
        quillo_core::collections::GearGroupMap::from_json(R"({"cls":{"aves":"bird","mammalia":"mammal"}})");
    const float floor = 0.5f;
    struct Scope {
        const char* name;
        srv::CardScope scope;
    };
    std::vector<Scope> scopes(3);
    scopes[0].name = "whole library";
    scopes[1].name = "one catalog";
    scopes[1].scope.catalog = "Main";
    scopes[2].name = "families bird";
    scopes[2].scope.fams = {"bird"};
    fmt::print("p50 in ms over {} rounds, floor {}\n", rounds, floor);
    for (const auto& s : scopes) {
        const double peer = p50_ms(
            [&] {
                ::srv::ScopeBinds binds = s.scope.binds(floor);
                srv::append_binds(binds, s.scope.det_binds());
                auto rows = conn->query(peer_cards_sql(s.scope), srv::to_params(binds));
                if (!rows) return false;
                std::size_t n = 0;
                return rows->for_each([&](const db::Row&) { return ++n, true; }).has_value();
            },
            rounds);
        const double sql = p50_ms([&] { return species_cards_value(*conn, s.scope, groups, floor).has_value(); },
                                  rounds);
        const double mem = p50_ms([&] { return agg::species_cards_value(*ix, s.scope, groups, floor).has_value(); },
                                  rounds);
        fmt::print("species cards, {:<14}  peer DuckDB card statement {:>8.1f}   sql road {:>8.1f} ({:.2f}x)   "
                   "index {:>7.1f} ({:.3f}x, goal <= 0.2x)\n",
                   s.name, peer, sql, sql / peer, mem, mem / peer);
    }
    for (const auto& s : scopes) {
        if (!s.scope.fams.empty()) continue;
        const double sql = p50_ms(
            [&] { return !srv::families_summary_value_with(*conn, s.scope, groups, std::nullopt, floor).failed; },
            rounds);
        const double mem = p50_ms(
            [&] { return agg::families_summary_value(*ix, s.scope, groups, std::nullopt, floor).has_value(); }, rounds);
        fmt::print("families summary, {:<14}  sql road {:>8.1f}   index {:>7.1f} ({:.3f}x of the sql road)\n", s.name,
                   sql, mem, mem / sql);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path source = argc > 1 ? std::filesystem::path(argv[1]) : quillo_bench::default_listing_db();
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    auto home = quillo_bench::bench_home("species-cards");
    if (!home) return 1;
    const auto file = *home / "listing.duckdb";
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{*home};
    if (!quillo_bench::prepare_listing_db(source, file)) return 1;
    if (int rc = cards_and_families(file, rounds)) return rc;
    return recent_feed(*home, file, rounds);
}
