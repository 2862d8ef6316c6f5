// The species tree on a large library, each figure beside its peer in the
// same run:
//
//   GET /tree    the whole route on a local server (scan, aggregation, JSON)
//                beside DuckDB's own GROUP BY of the seven rank columns
//                read with json_extract_string, with the same conditions,
//                on the same file (goal: at most 2x), asked first in a new
//                data generation (moved by a write that changes no
//                answer), then repeated 20 times (goal: p99 under 50 ms);
//   per row      species_label_from plus group_for_detection_from over the
//                parsed candidates of every box beside parsing the
//                candidates text alone (goal: at most 1.3x).
//
//   build/bin/tree_bench [DB=~/.cache/quillo-fixtures/listing.duckdb] [rounds=10]
//
// The database comes from tools/gen_listing_db (200,000 photos, 500,000
// boxes); when it is absent one of that size is generated in a temporary
// folder first.
#include <sys/socket.h>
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
#include "bench/repeated_ask.h"
#include "core/migrations/migrations.h"
#include "core/review/collections/detection_taxonomy.h"

using namespace quillo_tauri::server;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace coll = quillo_core::collections;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double p50(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

struct Box {
    std::string state;
    std::optional<std::string> validated;
    std::string candidates;
    std::string animal_class;
    std::optional<std::string> taxonomy;
};

}  // namespace

int main(int argc, char** argv) {
    const fs::path source = argc > 1 ? fs::path(argv[1]) : quillo_bench::default_listing_db();
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    auto home = quillo_bench::bench_home("tree-bench");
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

    // GET /tree beside DuckDB's GROUP BY.
    const std::string request = fmt::format("GET /tree HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", *port);
    std::string buf, body;
    std::vector<double> route_ms, peer_ms;
    const std::string top = "COALESCE(NULLIF(d.candidates_geo, '[]'), d.candidates)";
    std::string cols;
    for (const char* rank : {"kingdom", "phylum", "class", "order", "family", "genus", "species"})
        cols += fmt::format("{}json_extract_string({}, '$[0].taxonomy.{}')", cols.empty() ? "" : ", ", top, rank);
    const std::string peer_sql = fmt::format(
        "SELECT {0}, count(*) FILTER (WHERE d.state IN ('validated','overridden')), "
        "count(*) FILTER (WHERE d.state NOT IN ('validated','overridden')) FROM detections d "
        "WHERE (d.rtdetr_confidence IS NULL OR d.rtdetr_confidence >= ?) AND COALESCE(d.state, '') <> 'rejected' "
        "GROUP BY {0}",
        cols);
    std::size_t peer_rows = 0;
    std::vector<double> repeated_ms;
    constexpr int kRepeats = 20;
    for (int r = 0; r < rounds; ++r) {
        // A first ask of a new generation, then the same ask repeated.
        if (!quillo_bench::move_generation(*gate->writer, *state->data_gen)) return 1;
        const double first = quillo_bench::timed_ask(fd, request, buf, &body);
        if (first < 0) return 1;
        route_ms.push_back(first);
        for (int k = 0; k < kRepeats; ++k) {
            std::string again;
            const double ms = quillo_bench::timed_ask(fd, request, buf, &again);
            if (ms < 0 || again != body) {
                std::fprintf(stderr, "/tree: the repeated ask answered otherwise\n");
                return 1;
            }
            repeated_ms.push_back(ms);
        }
        auto reader = gate->read_pool->lock();
        auto t0 = Clock::now();
        auto rows = reader->query(peer_sql, quillo_core::db::params(static_cast<double>(threshold)));
        if (!rows) return 1;
        auto all = rows->rows();
        if (!all) return 1;
        peer_ms.push_back(ms_since(t0));
        peer_rows = all->size();
    }
    const double route = p50(route_ms), peer = p50(peer_ms);
    fmt::print("GET /tree first ask       p50 {:8.1f} ms  ({} bytes)\n", route, body.size());
    fmt::print("    repeated ({} x {})     p50 {:8.2f} ms  p99 {:8.2f} ms (goal p99 < 50 ms)\n", rounds, kRepeats,
               quillo_bench::percentile(repeated_ms, 0.5), quillo_bench::percentile(repeated_ms, 0.99));
    fmt::print("DuckDB GROUP BY (peer)    p50 {:8.1f} ms  ({} chains)\n", peer, peer_rows);
    fmt::print("first ask ratio {:.2f}x (goal <= 2x)\n\n", route / peer);

    // Per row: the label and the group beside the parse alone.
    std::vector<Box> boxes;
    {
        auto reader = gate->read_pool->lock();
        auto rows = reader->query(
            "SELECT COALESCE(state, ''), validated_species, COALESCE(NULLIF(candidates_geo, '[]'), candidates, '[]'), "
            "COALESCE(animal_class, ''), validated_taxonomy FROM detections");
        if (!rows) return 1;
        if (!rows->for_each([&](const quillo_core::db::Row& r) {
                boxes.push_back({r.str(0), r.opt_str(1), r.str(2), r.str(3), r.opt_str(4)});
                return true;
            }))
            return 1;
    }
    std::vector<double> parse_ms, read_ms;
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        for (const auto& b : boxes) sink += coll::parse_candidates(b.candidates).size();
        parse_ms.push_back(ms_since(t0));
        t0 = Clock::now();
        for (const auto& b : boxes) {
            const auto list = coll::parse_candidates(b.candidates);
            auto named = coll::species_label_from(b.state, b.validated, list);
            auto group = coll::group_for_detection_from(b.state, b.validated, list, b.animal_class, b.taxonomy);
            sink += group.size() + (named.second ? named.second->size() : 0);
        }
        read_ms.push_back(ms_since(t0));
    }
    const double parse = p50(parse_ms), read = p50(read_ms);
    fmt::print("label + group per row     p50 {:8.1f} ms  ({} boxes)\n", read, boxes.size());
    fmt::print("parse alone (peer)        p50 {:8.1f} ms\n", parse);
    fmt::print("ratio {:.2f}x (goal <= 1.3x)   [{}]\n", read / parse, sink % 10);

    ::close(fd);
    server.stop();
    std::error_code ec;
    fs::remove_all(*home, ec);
    return 0;
}
