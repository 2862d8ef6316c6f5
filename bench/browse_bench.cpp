// The photo grid on a large library, each figure beside its peer in the
// same run, on the same file:
//
//   first page   GET /browse-shots?limit=100&stats=0 (light rows ranked,
//                then the page's full rows, then JSON) beside DuckDB
//                running the 8-column select of the same filter bare
//                (goal: at most 1.5x);
//   full path    GET /browse-shots?limit=100 with the species count beside
//                DuckDB running the 36-column select bare (at most 2.5x).
//
//   build/bin/browse_bench [DB=~/.cache/quillo-fixtures/listing.duckdb] [rounds=10]
//
// The database comes from tools/gen_listing_db (200,000 photos, 500,000
// boxes); when it is absent one of that size is generated first.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/http/server.h"
#include "app/wiring/routes.h"
#include "app/wiring/state.h"
#include "bench/bench_support.h"
#include "bench/listing_fixture.h"
#include "bench/loopback.h"
#include "core/browse/browse_filter.h"
#include "core/browse/browse_query.h"
#include "core/migrations/migrations.h"

using namespace quillo_tauri::server;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace br = quillo_core::browse;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double p50(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path source = argc > 1 ? fs::path(argv[1]) : quillo_bench::default_listing_db();
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    auto home = quillo_bench::bench_home("browse-bench");
    if (!home) return 1;
    const fs::path file = *home / "quillo.duckdb";
    if (!quillo_bench::prepare_listing_db(source, file)) return 1;
    auto gate = db::DbGate::open(file.string());
    if (!gate) return 1;
    {
        auto w = gate->writer->lock();
        if (!quillo_core::database_migrations::run_migrations(*w)) return 1;
    }
    auto state = ServerState::build({*gate, *home, *home / "thumbnails", nullptr, nullptr});
    if (!state) return 1;
    const float threshold = 0.5f;
    state->mirrors->rtdetr_min_confidence.set(threshold);
    ServerOptions opt;
    opt.port = 0;
    HttpServer server(build_router(*state), {}, opt);
    auto port = server.start();
    if (!port) return 1;
    const int fd = quillo_bench::connect_to(*port);

    struct Case {
        const char* name;
        const char* query;
        br::Params params;
        const std::string* select;
        const char* goal;
    };
    const std::vector<Case> cases = {
        {"first page", "limit=100&stats=0", {{"limit", "100"}, {"stats", "0"}}, &br::kLightSelect, "1.5"},
        {"full path + species", "limit=100", {{"limit", "100"}}, &br::kFullDetectionSelect, "2.5"},
    };
    for (const auto& c : cases) {
        const std::string request =
            fmt::format("GET /browse-shots?{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", c.query, *port);
        const br::BoundQuery bare = br::with_animal_query(*c.select, br::build_browse_filter(c.params, threshold),
                                                          std::nullopt);
        std::string buf, body;
        std::vector<double> route_ms, peer_ms;
        std::size_t peer_rows = 0;
        for (int r = 0; r < rounds; ++r) {
            auto t0 = Clock::now();
            if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 1;
            if (!quillo_bench::read_response(fd, buf, &body)) return 1;
            route_ms.push_back(ms_since(t0));
            auto reader = gate->read_pool->lock();
            t0 = Clock::now();
            auto rows = reader->query(bare.sql, bare.binds);
            if (!rows) return 1;
            auto all = rows->rows();
            if (!all) return 1;
            peer_ms.push_back(ms_since(t0));
            peer_rows = all->size();
        }
        const double route = p50(route_ms), peer = p50(peer_ms);
        fmt::print("GET /browse-shots {:20} p50 {:8.1f} ms  ({} bytes)\n", c.name, route, body.size());
        fmt::print("DuckDB select bare (peer)            p50 {:8.1f} ms  ({} rows)\n", peer, peer_rows);
        fmt::print("ratio {:.2f}x (goal <= {}x)\n\n", route / peer, c.goal);
    }

    ::close(fd);
    server.stop();
    std::error_code ec;
    fs::remove_all(*home, ec);
    return 0;
}
