// The dashboards on the generated library (200,000 photos, 500,000 boxes,
// tools/gen_listing_db): per figure the home index twin and the SQL twin
// beside DuckDB running the figure's main grouping alone, written here, on
// the same file in the same run (goal: index twin at most 0.2x DuckDB's
// time). Then GET /stats answered from the response cache over loopback
// beside a bare Beast server sending the same bytes (goal: p50 at most
// 1.5x).
//
//   build/bin/dashboard_bench [rounds=5] [requests=2000]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/home_index/dashboard_routes.h"
#include "app/home_index/gear_sql.h"
#include "app/home_index/home_index_slot.h"
#include "app/home_index/response_cache.h"
#include "app/home_index/stats_sql.h"
#include "app/home_index/timeline_sql.h"
#include "app/http/server.h"
#include "app/wiring/state.h"
#include "bench/listing_fixture.h"
#include "bench/loopback.h"
#include "bench/minimal_beast.h"
#include "core/home_index/gear_agg.h"
#include "core/home_index/home_index.h"
#include "core/home_index/stats_card.h"
#include "core/home_index/stats_facts.h"
#include "core/home_index/timeline_agg.h"

namespace {

namespace fs = std::filesystem;
namespace db = quillo_core::db;
namespace agg = quillo_core::home_index_agg;
namespace srv = quillo_tauri::server;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes its samples by value, since sorting would otherwise reorder the caller's vector. With an
// even count it returns the upper of the two middle values: four samples give v[2], the third
// smallest. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The median of `rounds` runs of `f`, after one run to warm DuckDB's caches.
double time_ms(int rounds, const std::function<bool(int)>& f) {
    // The warm-up run gets round -1 and is not timed. A failure here or in a later round returns
    // -1, which cannot be mistaken for a median because elapsed times on a steady clock are never
    // negative; main's table tests for that sign.
    if (!f(-1)) return -1;
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        if (!f(r)) return -1;
        t.push_back(ms_since(t0));
    }
    return median(t);
}

// The same 0.5 is written out in the three peer queries below, so a change here must be made there
// too. floor_of starts from it: the warm-up round -1 gives exactly 0.5, round 0 gives 0.500001 and
// round 4 gives 0.500005. A float near 0.5 resolves steps of about 6e-8, so neighbouring rounds
// stay distinct while hardly moving the set of boxes that pass.
constexpr float kFloor = 0.5f;
// The floor of round r: each round a new one, so the facts' memo of the
// card per floor never answers.
float floor_of(int r) { return kFloor + static_cast<float>(r + 1) * 1e-6f; }

// The figures' main groupings as one would write them straight in DuckDB.
constexpr const char* kStatsPeer =
    "SELECT COUNT(DISTINCT d.image_id), COUNT(*), COUNT(DISTINCT COALESCE(d.validated_species, "
    "TRY(json_extract_string(d.candidates, '$[0].label')))), COUNT(*) FILTER (WHERE d.state = 'validated') "
    "FROM detections d JOIN images i ON d.image_id = i.id WHERE (d.rtdetr_confidence IS NULL OR "
    "d.rtdetr_confidence >= 0.5) AND COALESCE(d.state, '') <> 'rejected'";
// EXISTS counts a photo once however many of its boxes pass the floor: a photo with three such
// boxes adds 1 to its day. A plain join would add 3.
constexpr const char* kTimelinePeer =
    "SELECT strftime(i.captured_at, '%Y-%m-%d') AS k, COUNT(*) FROM images i WHERE i.captured_at IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM detections d WHERE d.image_id = i.id AND (d.rtdetr_confidence IS NULL OR "
    "d.rtdetr_confidence >= 0.5) AND COALESCE(d.state, '') <> 'rejected') GROUP BY k";
// The join yields one row per box, so photos need COUNT(DISTINCT i.id), while MIN and MAX are
// unaffected by the repeats. TRY turns a candidates text that cannot be parsed into NULL, which
// COUNT(DISTINCT ...) leaves out instead of failing the whole query.
constexpr const char* kGearPeer =
    "SELECT i.lens, COUNT(DISTINCT i.id), COUNT(DISTINCT COALESCE(d.validated_species, "
    "TRY(json_extract_string(d.candidates, '$[0].label')))), MIN(i.captured_at), MAX(i.captured_at), "
    "MIN(i.focal_mm), MAX(i.focal_mm) FROM images i JOIN detections d ON d.image_id = i.id "
    "WHERE (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= 0.5) AND COALESCE(d.state, '') <> 'rejected' "
    "AND i.lens IS NOT NULL GROUP BY i.lens";

// The p50 in microseconds of `n` GETs of `path` on one keep-alive connection.
double p50_us(std::uint16_t port, const std::string& path, int n, std::string* body) {
    // One connection serves the whole run, so the cost of connecting is in no sample.
    const int fd = quillo_bench::connect_to(port);
    const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
    std::string buf;
    std::vector<double> t;
    // The first 50 exchanges are sent but not sampled. With n = 2000 the loop makes 2050 requests
    // and keeps 2000 times; with n = 1 it makes 51 and keeps one.
    for (int i = 0; i < n + 50; ++i) {
        const auto t0 = Clock::now();
        // The request must go out in a single write; a short write counts as a failure and ends
        // the process, since there is no partial figure worth reporting.
        if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::exit(1);
        // The answer is read before the next request is written, so requests never overlap on the
        // connection and each sample is one full round trip. The body pointer is null in the timed
        // calls, where nobody needs the bytes.
        if (!quillo_bench::read_response(fd, buf, body)) std::exit(1);
        if (i >= 50) t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(fd);
    return median(t);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
    auto home = quillo_bench::bench_home("dashboard");
    if (!home) return 1;
    const fs::path file = *home / "dashboard.duckdb";
    if (!quillo_bench::prepare_listing_db(quillo_bench::default_listing_db(), file)) return 1;

    auto gate = db::DbGate::open(file.string());
    if (!gate) {
        std::fprintf(stderr, "database: %s\n", gate.error().to_string().c_str());
        return 1;
    }
    // Turns to 1 only when a figure's computation fails. The goals are not enforced: a ratio above
    // its goal is printed and the exit code stays 0.
    int rc = 0;
    {
        // The connection is held only within this block. It goes back to the pool before the
        // server below is built on the same gate, so the requests do not have to do without it.
        auto reader = gate->read_pool->lock();
        db::Connection& c = *reader;
        fmt::print("{} photos, {} boxes\n", c.query_i64("SELECT count(*) FROM images")->value_or(0),
                   c.query_i64("SELECT count(*) FROM detections")->value_or(0));
        auto t0 = Clock::now();
        auto ix = quillo_core::home_index::HomeIndex::build(c, 1);
        if (!ix) {
            std::fprintf(stderr, "index: %s\n", ix.error().to_string().c_str());
            return 1;
        }
        fmt::print("home index built in {:.0f} ms\n", ms_since(t0));
        t0 = Clock::now();
        auto facts = quillo_core::home_index::StatsFacts::build(c, 1);
        if (!facts) {
            std::fprintf(stderr, "facts: %s\n", facts.error().to_string().c_str());
            return 1;
        }
        fmt::print("statistics facts built in {:.0f} ms\n", ms_since(t0));
        // Read once, so that every timeline round works with the same present time.
        const auto now = srv::now_ms(c);
        if (!now) return 1;
        const srv::CardScope all;
        const quillo_core::collections::GearGroupMap groups;
        // Makes a callable for time_ms that ignores the round number, so DuckDB repeats the
        // identical query each time. It captures the connection by reference and must not outlive
        // this block. Success needs the rows as well as the query, which keeps fetching the result
        // inside the measured time.
        auto peer = [&](const char* sql) {
            return [&c, sql](int) {
                auto res = c.query(sql);
                return res && res->rows().has_value();
            };
        };

        // The three times are medians in milliseconds, or -1 when that computation failed.
        struct Row {
            const char* figure;
            double index, sql, duckdb;
        };
        // A braced list is evaluated from left to right, so each figure's index twin, SQL twin and
        // peer run one after another on the same connection, never at once. Only the stats card
        // takes floor_of(r); the timeline and the gear summary use the fixed floor in all rounds.
        std::vector<Row> rows = {
            {"stats card", time_ms(rounds, [&](int r) { return !agg::stats_parts(*facts, std::nullopt, floor_of(r)).is_null(); }),
             time_ms(rounds, [&](int r) { return !srv::stats_value(c, floor_of(r)).failed; }),
             time_ms(rounds, peer(kStatsPeer))},
            {"timeline by day",
             time_ms(rounds, [&](int) { return agg::timeline_value(*ix, all, std::nullopt, false, *now, kFloor).has_value(); }),
             time_ms(rounds, [&](int) { return !srv::timeline_value(c, all, std::nullopt, "%Y-%m-%d", kFloor).failed; }),
             time_ms(rounds, peer(kTimelinePeer))},
            {"gear summary by lens",
             time_ms(rounds, [&](int) { return agg::gear_summary_value(*ix, all, false, groups, kFloor).has_value(); }),
             time_ms(rounds, [&](int) { return !srv::gear_summary_value(c, all, "i.lens", groups, kFloor).failed; }),
             time_ms(rounds, peer(kGearPeer))},
        };
        fmt::print("\nmedian of {} rounds, ms\n{:<22} {:>12} {:>12} {:>14} {:>16}\n", rounds, "figure", "index twin",
                   "SQL twin", "DuckDB alone", "index / DuckDB");
        for (const auto& r : rows) {
            // This test comes before the division below, which would make a plausible ratio out of
            // two failures: -1 / -1 is 1. One failed figure does not keep the others from being
            // printed.
            if (r.index < 0 || r.sql < 0 || r.duckdb < 0) {
                std::fprintf(stderr, "%s: a computation failed\n", r.figure);
                rc = 1;
                continue;
            }
            // The last column is index time over DuckDB time: 1.5 ms beside 10 ms prints 0.150x,
            // within the goal of 0.2.
            fmt::print("{:<22} {:>12.2f} {:>12.2f} {:>14.2f} {:>15.3f}x\n", r.figure, r.index, r.sql, r.duckdb,
                       r.index / r.duckdb);
        }
    }

    // GET /stats from the response cache, beside the same bytes from a bare server.
    auto state = srv::ServerState::build({*gate, *home, *home / "thumbnails", nullptr, nullptr});
    if (!state) return 1;
    srv::HomeIndexContext ctx(*state);
    // The cache has to be in the context before the routes are registered with it.
    ctx.dashboard_cache = std::make_shared<srv::ResponseCache>();
    srv::Router router;
    srv::dashboard::register_routes(router, ctx);
    srv::ServerOptions opt;
    // Port 0 lets the system choose a free port, so the run does not collide with a server already
    // listening. The number to connect to is the one start() returns.
    opt.port = 0;
    srv::HttpServer server(std::move(router), {}, opt);
    auto port = server.start();
    if (!port) return 1;
    std::string body;
    // This call must come before both the bare server, which is built from the body it leaves
    // behind, and the timed run, whose requests should find the answer already stored.
    p50_us(*port, "/stats", 1, &body);  // computes and stores the answer
    quillo_bench::MinimalBeastServer beast(body);
    const double ours = p50_us(*port, "/stats", requests, nullptr);
    const double bare = p50_us(beast.port(), "/", requests, nullptr);
    fmt::print("\nGET /stats from the cache ({} bytes), {} requests on one connection\n", body.size(), requests);
    fmt::print("ours p50 {:.1f} us, minimal Beast server p50 {:.1f} us: {:.2f}x\n", ours, bare, ours / bare);
    // With an error code, a failed cleanup neither throws nor changes the result of the run.
    std::error_code ec;
    fs::remove_all(*home, ec);
    return rc;
}
